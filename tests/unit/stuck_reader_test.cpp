// A reader caught in a call that never returns (a hung network mount), in a
// directory the walk will not get to, while the walk ends at a failure: the
// walk must return without waiting for that reader, only for the
// directories it needs itself. And readers caught in calls that last, while
// the walk waits for another reader, are made up for by readers added to
// read on meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"
#include "scanner/walk.h"
#include "support/fake_fs.h"
#include "support/gate.h"
#include "support/layout.h"
#include "unit/switches_fixture.h"
#include "unit/walk_thread.h"

namespace vorn {
namespace {

using testing::FakeFileSystem;
using testing::FakeOp;
using testing::Gate;
using testing::Layout;
using testing::Title;
using unit::Outcome;
using unit::WalkThread;

class StuckReaderTest : public unit::SwitchesTest {};

// The failure's call is held until a reader is caught in the stuck call,
// later in walk order; the stuck call is let go only once the walk has
// returned, and the file system outlives every reader. A walk that waited
// for the stuck reader would never return: the test's time limit ends it.
TEST_F(StuckReaderTest, WalkReturnsWithoutWaitingForIt) {
  const Layout titles = testing::Under(
      "/lib/m", testing::Titles(12, {"movie.mkv", "extras/a/clip.mkv", "extras/b/"}));
  const Layout small = {"/lib/m/a/x/f.mkv", "/lib/m/a/y/", "/lib/m/b/g.mkv", "/lib/m/c/"};
  const struct {
    const char* what;
    const Layout& tree;
    const char* failing;  // the directory whose open fails
    int errnum;
    FakeOp stuckOp;
    const char* stuck;
    const char* want;
  } cases[] = {
      {"open refused; a reader stuck reading, its directory open", titles, "/lib/m/t11/extras",
       EACCES, FakeOp::Read, "/lib/m/t12", "open m/t11/extras: permission denied"},
      // Out of descriptors, the walk gives back those nobody uses and
      // tries once more; the stuck reader's is not one it may wait for.
      {"out of descriptors; a reader stuck reading, its directory open", titles,
       "/lib/m/t11/extras", EMFILE, FakeOp::Read, "/lib/m/t12",
       "open m/t11/extras: too many open files"},
      {"out of descriptors; a reader stuck opening", small, "/lib/m/a/x", EMFILE, FakeOp::Open,
       "/lib/m/b", "open m/a/x: too many open files"},
  };
  log::IsSilent = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFileSystem alone(c.tree);
    alone.Fail(FakeOp::Open, c.failing, c.errnum);
    scanner::WalkOptions serial;
    Outcome want = WalkThread(alone, serial).Wait();
    ASSERT_EQ(want.Err, c.want);

    FakeFileSystem fs(c.tree);
    fs.Fail(FakeOp::Open, c.failing, c.errnum);
    Gate& failing = fs.Hold(FakeOp::Open, c.failing);
    Gate& stuck = fs.Hold(c.stuckOp, c.stuck);
    scanner::WalkOptions options;
    // Two readers: whichever thread holds the failing open, one reader is
    // left to go on to the stuck call.
    options.Readers = 2;
    options.Forced = true;
    options.Ahead.Dirs = 4;
    options.WaitForReaders = false;
    WalkThread walk(fs, options);
    stuck.WaitUntilHeld(1, walk.Id());
    failing.Open();
    EXPECT_EQ(walk.Wait(), want);
    stuck.Open();
    fs.Release();
    EXPECT_EQ(fs.OpenNow(), 0u) << "the stuck reader's directory was never closed";
  }
}

// Files enough that what the walk writes for them fills its pipe: with its
// output held, the walk stops there.
Layout files(std::string_view dir) {
  Layout out;
  for (int i = 0; i < 200; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/a%03d.mkv", i);
    out.push_back(std::string(dir) + name);
  }
  return out;
}

// Holds the reads of the directories at one gate.
Gate& holdReads(FakeFileSystem& fs, const std::vector<std::string>& dirs) {
  Gate& gate = fs.Hold(FakeOp::Read, dirs.front());
  for (size_t i = 1; i < dirs.size(); ++i) fs.Hold(FakeOp::Read, dirs[i], gate);
  return gate;
}

// The threads other than the walk's that made a call.
size_t readersSeen(const FakeFileSystem& fs, std::thread::id walk) {
  std::vector<std::thread::id> who = fs.CallThreads();
  std::erase(who, walk);
  std::sort(who.begin(), who.end());
  return static_cast<size_t>(std::unique(who.begin(), who.end()) - who.begin());
}

// Readers caught in reads of other directories, while the walk waits for a
// reader, get one reader added for each, up to MostAddedForStuck, to read
// on with what is queued. With the walk held at its output, every reader
// takes a directory of its own and is held there; the walk then waits for
// the reader of the directory it wants next, while the others' reads last:
// those are stuck. Readers that come to a later title can only be added
// ones; held there, they count as stuck in turn. Where none is added,
// nothing more is read while the gates are shut: the test's time limit
// ends it.
//
// Where reads come from the cache, readers start at the start, issued every
// title; they leave the first to the walk, which reads it itself, and take
// the next ones in order. Where reads wait for storage (each sleeps a
// millisecond), readers start once the walk has read the start and the
// first three titles, the last of which holds a subdirectory, s, that the
// walk wants next; every reader there may be starts, and they leave
// nothing to the walk.
TEST_F(StuckReaderTest, ReadersAreAddedForReadersStuckElsewhere) {
  // Readers are woken one for every eight requests queued: enough for
  // every reader of each row.
  constexpr int titles = 88;
  const Layout library = testing::Under("/lib/m", testing::Titles(titles, {"movie.mkv"}));
  const struct {
    const char* what;
    bool waits;  // reads wait for storage
    unsigned readers;
    unsigned maxReaders;
  } cases[] = {
      {"one stuck at first: added one by one, as those added are stuck too", false, 2, 0},
      {"more stuck than may be added: as many as may be, at once", false, 10, 0},
      {"reads wait: one more than every reader there may be for each stuck", true, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Layout tree = c.waits ? library + files("/lib/m/t12") + Layout{"/lib/m/t12/s/"}
                                : files("/lib/m") + library;
    FakeFileSystem alone(tree);
    Outcome want = WalkThread(alone, scanner::WalkOptions{}).Wait();
    ASSERT_EQ(want.Err, "ok");

    const unsigned running = c.waits ? c.maxReaders : c.readers;
    std::vector<std::string> taken;  // by the readers that start
    if (c.waits) taken.emplace_back("/lib/m/t12/s");
    int title = c.waits ? 3 : 1;  // the first title past those the walk reads
    while (taken.size() < running) taken.push_back("/lib/m/" + Title(title++));
    std::vector<std::string> later;
    while (title < titles) later.push_back("/lib/m/" + Title(title++));
    FakeFileSystem fs(tree);
    Gate& started = holdReads(fs, taken);
    Gate& added = holdReads(fs, later);
    scanner::WalkOptions options;
    options.Readers = c.readers;
    options.MaxReaders = c.maxReaders;
    options.Ahead.Dirs = 256;
    options.Ahead.Bytes = size_t{1} << 20;
    if (c.waits) {
      fs.Slow(FakeOp::Read, "", std::chrono::milliseconds(1));
      options.StartAfter = 2 * titles;  // they start for the reads that waited
    } else {
      options.Forced = true;
    }
    // Not a second: only whether readers are added is looked at, not when.
    options.StuckAfter = std::chrono::milliseconds(1);
    WalkThread walk(fs, options, {.HoldOutput = true});
    started.WaitUntilHeld(running, walk.Id());
    walk.ReleaseOutput();
    added.WaitUntilHeld(scanner::MostAddedForStuck, walk.Id());
    fs.OpenGates();
    EXPECT_EQ(walk.Wait(), want);
    // Every reader made a call: those held, and none past the bound, which
    // would have found plenty queued.
    EXPECT_EQ(readersSeen(fs, walk.Id()), running + scanner::MostAddedForStuck);
  }
}

}  // namespace
}  // namespace vorn
