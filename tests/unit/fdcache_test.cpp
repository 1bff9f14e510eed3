// The descriptor cache keeps within its budget, gives back the least
// recently held descriptor first, never closes a pinned one, and closes a
// directory's once all its subdirectories are opened; when descriptors run
// out, the walk takes back what nobody uses and tries again at once, a
// reader leaves its directory to the walk. Descriptors come from the fake
// file system, which counts those open and aborts on one closed twice.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scanner/read/dirtree.h"
#include "scanner/read/fdcache.h"
#include "support/fake_fs.h"

namespace vorn {
namespace {

using scanner::Dir;
using scanner::FdCache;
using testing::FakeFileSystem;

// A cache, four directories for it to hold, and the file system their
// descriptors come from; every descriptor must be closed by the end.
struct Cache {
  explicit Cache(size_t budget) : Fds(Fs, budget) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache() {
    for (Dir& d : Dirs) Fds.Drop(d);
    EXPECT_EQ(Fs.OpenNow(), 0u) << "a descriptor was left open";
  }

  // Holds a new descriptor for directory i, which has subdirs still to open.
  void Hold(size_t i, size_t subdirs = 1) {
    int fd = -1;
    ASSERT_EQ(Fs.Open(AT_FDCWD, "/", false, fd), 0);
    Fds.Hold(Dirs[i], fd, subdirs);
  }

  // Which directories hold a descriptor, "+" for each that does, "-" for
  // each that does not; checked against the descriptors open.
  std::string Held() {
    std::string out;
    for (const Dir& d : Dirs) out.push_back(d.Fd >= 0 ? '+' : '-');
    EXPECT_EQ(Fs.OpenNow(), static_cast<size_t>(std::count(out.begin(), out.end(), '+')));
    return out;
  }

  FakeFileSystem Fs;
  FdCache Fds;
  std::array<Dir, 4> Dirs;
};

TEST(FdCacheTest, KeepsWithinItsBudgetLeastRecentFirst) {
  struct Case {
    const char* Name;
    size_t Budget;
    size_t InFlight;  // descriptors claimed by readers' opens under way
    size_t Holds;     // directories held, 0 first
    const char* Want;
  };
  const Case cases[] = {
      {"within the budget", 4, 0, 3, "+++-"},
      {"least recently held go first", 2, 0, 4, "--++"},
      {"readers' opens count", 4, 2, 4, "--++"},
      {"a budget of none is one", 0, 0, 2, "-+--"},
      {"the one just held stays", 1, 2, 2, "-+--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Cache cache(c.Budget);
    cache.Fds.Claim(c.InFlight);
    for (size_t i = 0; i < c.Holds; ++i) cache.Hold(i);
    EXPECT_EQ(cache.Held(), c.Want);
    cache.Fds.Unclaim(c.InFlight);
  }
}

// Budget 6 with four held and a reader's open in flight: what each way of
// making room gives back, and what a reader's look for room then leaves.
TEST(FdCacheTest, MakesRoomAsEachCallerNeeds) {
  enum class Way : std::uint8_t { RoomToOpen, Shrink, GiveBackUnused };
  struct Case {
    const char* Name;
    Way Call;
    const char* Want;
    const char* WantAfter;
  };
  const Case cases[] = {
      {"room for a reader's open", Way::RoomToOpen, "--++", "--++"},
      {"a reader out of descriptors shrinks the budget, to room for one more open", Way::Shrink,
       "-+++", "---+"},
      {"the walk out of descriptors takes back all", Way::GiveBackUnused, "----", "----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Cache cache(6);
    cache.Fds.Claim(scanner::OpenDescriptors);
    for (size_t i = 0; i < 4; ++i) cache.Hold(i);
    ASSERT_EQ(cache.Held(), "++++");
    switch (c.Call) {
      case Way::RoomToOpen: EXPECT_TRUE(cache.Fds.RoomToOpen()); break;
      case Way::Shrink: cache.Fds.Shrink(); break;
      case Way::GiveBackUnused: cache.Fds.GiveBackUnused(); break;
    }
    EXPECT_EQ(cache.Held(), c.Want);
    EXPECT_TRUE(cache.Fds.RoomToOpen());
    EXPECT_EQ(cache.Held(), c.WantAfter);
  }
}

// A descriptor with an open relative to it under way stays, whatever the
// budget and whoever makes room; the walk's taking back does not wait for
// it. Unpinned with all its subdirectories opened, it goes.
TEST(FdCacheTest, NeverClosesAPinnedDescriptor) {
  Cache cache(2);
  cache.Hold(0);
  cache.Hold(1);
  {
    cache.Fds.Pin(cache.Dirs[0]);
    cache.Hold(2);
    EXPECT_EQ(cache.Held(), "+-+-");
    cache.Fds.GiveBackUnused();
    EXPECT_EQ(cache.Held(), "+---");
    // Shrunk, the budget stays within the one given: no room for an open
    // beside the pinned, which stays.
    cache.Fds.Shrink();
    EXPECT_FALSE(cache.Fds.RoomToOpen());
    EXPECT_EQ(cache.Held(), "+---");
    cache.Fds.Opened(cache.Dirs[0]);
    EXPECT_EQ(cache.Held(), "+---") << "closed under an open";
    cache.Fds.Unpin(cache.Dirs[0]);
  }
  EXPECT_EQ(cache.Held(), "----");
}

// A reader out of descriptors shrinks the budget to room for one open
// beside those claimed, but never raises it: past the budget given lies
// the walk's own reserve. Eight, with three readers' opens claimed.
TEST(FdCacheTest, ShrinkingNeverRaisesTheBudget) {
  Cache cache(8);
  cache.Fds.Claim(3 * scanner::OpenDescriptors);
  cache.Fds.Shrink();
  EXPECT_TRUE(cache.Fds.RoomToOpen());
  cache.Fds.Claim(1);
  EXPECT_FALSE(cache.Fds.RoomToOpen()) << "the budget rose past the one given";
  cache.Fds.Unclaim(3 * scanner::OpenDescriptors + 1);
}

// Once every subdirectory has been opened from it (or failed to open), a
// directory's descriptor is of no more use; one given back already is not
// closed again.
TEST(FdCacheTest, ClosesOnceEverySubdirectoryIsOpened) {
  Cache cache(2);
  cache.Hold(0, 2);
  cache.Hold(1, 1);
  cache.Fds.Opened(cache.Dirs[0]);
  EXPECT_EQ(cache.Held(), "++--");
  cache.Fds.Opened(cache.Dirs[0]);
  EXPECT_EQ(cache.Held(), "-+--");
  cache.Hold(2, 2);
  cache.Hold(3, 1);
  EXPECT_EQ(cache.Held(), "--++");
  cache.Fds.Opened(cache.Dirs[1]);
  cache.Fds.Opened(cache.Dirs[1]);
  cache.Fds.Opened(cache.Dirs[3]);
  EXPECT_EQ(cache.Held(), "--+-");
}

// The process runs out of descriptors at the open of /lib/m/a/x, with m and
// a held for subdirectories still to open: the walk takes both back and
// opens x from the start at once; a reader leaves x to the walk, within a
// smaller budget.
TEST(FdCacheTest, OutOfDescriptorsTheWalkTriesAgainAReaderLeaves) {
  struct Case {
    bool Ahead;
    scanner::ReadOutcome Want;
    std::vector<std::string> WantCalls;
  };
  const Case cases[] = {
      {false,
       scanner::ReadOutcome::Read,
       {"readdir-nofollow /lib/m/a/x", "readdir /lib/m", "readdir-beneath /lib/m/a/x"}},
      {true, scanner::ReadOutcome::NoDescriptors, {"readdir-nofollow /lib/m/a/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Ahead ? "a reader" : "the walk");
    FakeFileSystem fs{"/lib/m/a/x/", "/lib/m/b/"};
    fs.LimitOpen(2);
    std::vector<char> buffer(4096);
    {
      scanner::DirTree tree(fs, "/lib/", "m", false, 16, scanner::BuildFormats());
      scanner::Request r;
      Dir& m = tree.Start();
      tree.ReadHere(m, r, buffer);
      Dir* a = tree.NewChild(m, 0);
      tree.ReadHere(*a, r, buffer);
      ASSERT_EQ(fs.OpenNow(), 2u);
      Dir* x = tree.NewChild(*a, 0);
      size_t before = fs.Calls().size();
      if (c.Ahead) {
        tree.Prepare(*x, r, true);
        scanner::Run(tree.Setup(), r, true, buffer);
        EXPECT_EQ(r.Outcome, c.Want);
        tree.Absorb(r);
        EXPECT_EQ(x->State, scanner::DirState::Left);
      } else {
        tree.ReadHere(*x, r, buffer);
        EXPECT_EQ(r.Outcome, c.Want);
        EXPECT_EQ(x->Errno, 0);
      }
      std::vector<std::string> calls = fs.Calls();
      calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
      EXPECT_EQ(calls, c.WantCalls);
      if (c.Ahead) {
        // The smaller budget still has room for one open beside m and a;
        // the walk then reads x itself.
        EXPECT_EQ(fs.OpenNow(), 2u);
        tree.ReadHere(*x, r, buffer);
        EXPECT_EQ(x->Errno, 0);
      } else {
        EXPECT_EQ(fs.OpenNow(), 0u) << "m and a were not given back";
      }
    }
    EXPECT_EQ(fs.OpenNow(), 0u);
  }
}

}  // namespace
}  // namespace vorn
