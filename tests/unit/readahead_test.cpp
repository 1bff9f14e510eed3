// The walk with readers working ahead of it must write exactly what the
// walk alone writes, report the first failure in walk order whatever the
// readers met first, read nothing the walk skips and stay within its
// descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "scanner/dir.h"
#include "scanner/walk.h"
#include "style/style.h"
#include "support/capture.h"
#include "support/fake_fs.h"
#include "unit/switches_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::FakeFileSystem;
using testing::FakeOp;

struct Outcome {
  std::string Out;
  std::string Err;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "error: " << o.Err << "\noutput:\n" << o.Out;
}

scanner::WalkOptions serial() {
  scanner::WalkOptions options;
  options.Readers = 0;
  return options;
}

scanner::WalkOptions ahead(unsigned readers) {
  scanner::WalkOptions options;
  options.Readers = readers;
  options.StartAfter = 0;
  // A small window, so that readers also wait for the walk.
  options.Ahead.Dirs = 4;
  options.Ahead.Bytes = 4096;
  return options;
}

Outcome scan(FakeFileSystem& fs, const scanner::WalkOptions& options,
             std::string_view start = "m") {
  testing::Capture capture;
  Result r = scanner::Scan(Context{}, fs, "/lib", start, options);
  std::string out = capture.Stop();
  EXPECT_EQ(fs.OpenNow(), 0u) << "a directory was left open";
  return {out, r ? r->Text : "ok"};
}

// A library of twelve titles with extras, one hidden and one linked
// directory that must never be read, and entries whose kind only a status
// lookup tells.
void library(FakeFileSystem& fs) {
  for (int i = 0; i < 12; ++i) {
    std::string title = "/lib/m/t" + std::to_string(10 + i);
    fs.AddLine(title + "/movie.mkv");
    fs.AddLine("?" + title + "/movie.srt");
    fs.AddLine(title + "/extras/a/clip.mkv");
    fs.AddLine(title + "/extras/b/");
    fs.AddLine(title + "/.thumbs/x.jpg");
  }
  fs.AddLine("/lib/m/.snapshot/old/t10/movie.mkv");
  fs.AddLine("/lib/m/latest -> t12");
  fs.AddLine("/lib/m/notes.txt");
}

// Every directory a call was made on, with how many opens it saw.
std::map<std::string, int> opens(const FakeFileSystem& fs) {
  std::map<std::string, int> out;
  for (const std::string& call : fs.Calls()) {
    if (call.starts_with("readdir")) ++out[call.substr(call.find(' ') + 1)];
  }
  return out;
}

// A library of sixty titles with extras, every directory read after delay:
// the walk reads the start and the first title's directories itself,
// before readers get going, and then nearly nothing.
void slowLibrary(FakeFileSystem& fs, std::chrono::microseconds delay) {
  fs.Delay(FakeOp::Read, "/lib/m", delay);
  for (int i = 0; i < 60; ++i) {
    std::string title = "/lib/m/t" + std::to_string(10 + i);
    fs.AddLine(title + "/movie.mkv");
    fs.AddLine(title + "/extras/a/clip.mkv");
    fs.AddLine(title + "/extras/b/");
    for (const char* sub : {"", "/extras", "/extras/a", "/extras/b"}) {
      fs.Delay(FakeOp::Read, title + sub, delay);
    }
  }
}

class ReadAheadTest : public unit::SwitchesTest {};

TEST_F(ReadAheadTest, WritesWhatTheWalkAloneWrites) {
  for (int flags = 0; flags < 8; ++flags) {
    log::IsVerbose = (flags & 1) != 0;
    log::IsSilent = (flags & 2) != 0;
    style::IsStyled = (flags & 4) != 0;
    FakeFileSystem alone;
    library(alone);
    Outcome want = scan(alone, serial());
    ASSERT_EQ(want.Err, "ok");
    for (unsigned readers : {1u, 3u, 8u}) {
      SCOPED_TRACE(::testing::Message() << "flags " << flags << ", readers " << readers);
      FakeFileSystem fs;
      library(fs);
      // Early titles slow, so that readers run ahead of the walk.
      fs.Delay(FakeOp::Read, "/lib/m/t10", 2ms);
      fs.Delay(FakeOp::Open, "/lib/m/t11/extras", 1ms);
      EXPECT_EQ(scan(fs, ahead(readers)), want);
      for (const auto& [dir, count] : opens(fs)) {
        EXPECT_EQ(count, 1) << dir << " read more than once";
        EXPECT_EQ(dir.find(".snapshot"), std::string::npos) << dir;
        EXPECT_EQ(dir.find(".thumbs"), std::string::npos) << dir;
        EXPECT_EQ(dir.find("latest"), std::string::npos) << dir;
      }
      EXPECT_EQ(opens(fs), opens(alone));
    }
  }
}

// Readers reach a failure far ahead while the walk is held up early on: the
// walk still writes everything before the failure, then the failure, and
// nothing after; a failure behind an earlier one is never reported.
TEST_F(ReadAheadTest, ReportsTheFirstFailureInWalkOrder) {
  log::IsVerbose = true;
  const struct {
    FakeOp op;
    const char* path;
    int errnum;
    const char* second;  // a later failure, or null
    const char* want;
  } cases[] = {
      {FakeOp::Open, "/lib/m/t20", EACCES, nullptr, "open m/t20: permission denied"},
      {FakeOp::Read, "/lib/m/t21/extras/a", EIO, nullptr,
       "readdirent m/t21/extras/a: input/output error"},
      {FakeOp::Lstat, "/lib/m/t19/movie.srt", EIO, nullptr, "lstat m/t19: input/output error"},
      {FakeOp::Open, "/lib/m/t12/extras", ELOOP, "/lib/m/t21",
       "open m/t12/extras: too many levels of symbolic links"},
      {FakeOp::Read, "/lib/m/t11", ENOENT, "/lib/m/t20/extras/b",
       "readdirent m/t11: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto build = [&](FakeFileSystem& fs) {
      library(fs);
      fs.Fail(c.op, c.path, c.errnum);
      if (c.second != nullptr) fs.Fail(FakeOp::Open, c.second, EACCES);
    };
    FakeFileSystem alone;
    build(alone);
    Outcome want = scan(alone, serial());
    ASSERT_EQ(want.Err, c.want);
    for (unsigned readers : {1u, 4u}) {
      FakeFileSystem fs;
      build(fs);
      fs.Delay(FakeOp::Read, "/lib/m/t10", 3ms);
      fs.Delay(FakeOp::Read, "/lib/m/t10/extras/a", 2ms);
      EXPECT_EQ(scan(fs, ahead(readers)), want) << readers << " readers";
    }
  }
}

// A failure that a reader meets far ahead ends the walk there: no reader
// goes on past it into a directory that might hang, as the walk alone
// never would.
TEST_F(ReadAheadTest, NoReaderGoesPastAFailureItMet) {
  FakeFileSystem fs;
  library(fs);
  // The walk is held up at the start while readers run ahead to t12.
  fs.Delay(FakeOp::Read, "/lib/m/t10", 20ms);
  fs.Fail(FakeOp::Open, "/lib/m/t12", EIO);
  // Slow enough that readers meet t12's failure before they claim much.
  fs.Delay(FakeOp::Read, "/lib/m/t11/extras/a", 5ms);
  scanner::WalkOptions options = ahead(2);
  options.Ahead.Dirs = 64;
  Outcome got = scan(fs, options);
  EXPECT_EQ(got.Err, "open m/t12: input/output error");
  for (const auto& [dir, count] : opens(fs)) {
    EXPECT_LT(dir, "/lib/m/t13") << "a reader went past the failure";
  }
}

// Who reads the directories: readers, ahead of a walk that would otherwise
// wait for each read, and more of them once reads are seen to wait for the
// disk. A lost wake-up would leave the walk reading alone.
TEST_F(ReadAheadTest, ReadersReadAheadAndMoreWhenReadsWait) {
  auto readsBy = [](const FakeFileSystem& fs, std::thread::id walk, size_t& byWalk,
                    size_t& threads) {
    std::vector<std::string> calls = fs.Calls();
    std::vector<std::thread::id> who = fs.CallThreads();
    std::vector<std::thread::id> readers;
    size_t all = 0;
    byWalk = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (!calls[i].starts_with("readdir")) continue;
      ++all;
      if (who[i] == walk) {
        ++byWalk;
      } else if (std::find(readers.begin(), readers.end(), who[i]) == readers.end()) {
        readers.push_back(who[i]);
      }
    }
    threads = readers.size();
    return all;
  };
  FakeFileSystem alone;
  slowLibrary(alone, 0us);
  Outcome want = scan(alone, serial());

  // Cached reads: readers claim the directories before the walk needs them.
  FakeFileSystem fs;
  slowLibrary(fs, 100us);
  scanner::WalkOptions options = ahead(3);
  options.Ahead = scanner::Window{};
  EXPECT_EQ(scan(fs, options), want);
  size_t byWalk = 0;
  size_t threads = 0;
  size_t all = readsBy(fs, std::this_thread::get_id(), byWalk, threads);
  EXPECT_LE(byWalk * 10, all) << byWalk << " of " << all << " directories read by the walk";
  // A lost wake-up leaves readers asleep: the reads would come one by one.
  EXPECT_GE(fs.DelayedPeak(), 3u) << "readers did not read side by side";

  // Reads that wait for the disk: one reader to begin with, four once two
  // of the walk's own first reads were slow.
  FakeFileSystem cold;
  slowLibrary(cold, 1ms);
  options = ahead(1);
  options.MaxReaders = 4;
  options.StartAfter = 16;
  options.Ahead = scanner::Window{};
  EXPECT_EQ(scan(cold, options), want);
  all = readsBy(cold, std::this_thread::get_id(), byWalk, threads);
  EXPECT_GT(threads, 1u) << "no reader was added when reads waited";
  EXPECT_GE(cold.DelayedPeak(), 3u) << "the added readers did not read side by side";
}

// However few descriptors there are to hold, or to open at all, the walk
// completes as the walk holding one directory at a time does.
TEST_F(ReadAheadTest, WorksWithinFewDescriptors) {
  FakeFileSystem alone;
  library(alone);
  Outcome want = scan(alone, serial());
  for (size_t budget : {1u, 2u, 5u, 8u, 12u}) {
    for (unsigned readers : {0u, 3u, 12u}) {
      SCOPED_TRACE(::testing::Message() << "budget " << budget << ", readers " << readers);
      FakeFileSystem fs;
      library(fs);
      fs.Delay(FakeOp::Read, "/lib/m/t10", 2ms);
      scanner::WalkOptions options = ahead(readers);
      options.Ahead.Dirs = 64;
      options.FdBudget = budget;
      EXPECT_EQ(scan(fs, options), want);
      // The budget covers what readers hold and open; beyond it only the
      // walk's own open, and the directory it read last.
      EXPECT_LE(fs.OpenPeak(), budget + 1 + scanner::OpenDescriptors);
      if (budget >= 8 && readers > 0) {
        EXPECT_GT(fs.CallsOn(std::this_thread::get_id(), true), 0u) << "no reader read";
      }
    }
  }
  // A limit on what may be open at all, with the budget the walk takes
  // from it: the walk keeps what its own open needs (the directory it opens
  // from and two more) out of the readers' reach, so that it never fails
  // for what readers hold nor waits for them. Two open at once is what a
  // walk that holds a parent needs; one is what a walk by full names needs.
  for (size_t limit : {1u, 2u, 3u, 11u, 12u, 16u}) {
    for (unsigned readers : {0u, 3u, 12u}) {
      SCOPED_TRACE(::testing::Message() << "limit " << limit << ", readers " << readers);
      FakeFileSystem fs;
      library(fs);
      fs.LimitOpen(limit);
      // Readers sit on open directories while the walk needs one.
      for (const char* slow : {"/lib/m/t12", "/lib/m/t13/extras", "/lib/m/t15"}) {
        fs.Delay(FakeOp::Read, slow, 1ms);
      }
      scanner::WalkOptions options = ahead(readers);
      options.FdBudget =
          limit > 1 + scanner::OpenDescriptors ? limit - 1 - scanner::OpenDescriptors : 1;
      EXPECT_EQ(scan(fs, options), want);
    }
  }
}

// A full file name of PATH_MAX bytes or more fails as the system would
// fail it, although the walk never hands the system a full name: at the
// open of a directory and at the status lookup of an entry of unknown kind.
TEST_F(ReadAheadTest, KeepsThePathLimit) {
  // "/lib/m" is 6 bytes; each level of 200 bytes adds 201.
  std::string deep = "/lib/m";
  for (int i = 0; i < 19; ++i) deep += "/" + std::string(200, 'a' + i % 26);
  ASSERT_EQ(deep.size(), 3825u);
  auto at = [&](size_t length) { return deep + "/" + std::string(length - deep.size() - 1, 'x'); };
  const struct {
    std::vector<std::string> lines;
    const char* want;  // the failure's operation, or "ok"
  } cases[] = {
      {{at(4095) + "/"}, "ok"},
      {{at(4096) + "/"}, "open"},
      {{"?" + at(4093) + "/y"}, "ok"},
      {{"?" + at(4094) + "/y"}, "lstat"},
  };
  for (const auto& c : cases) {
    for (unsigned readers : {0u, 2u}) {
      SCOPED_TRACE(::testing::Message() << c.lines[0].size() << ", readers " << readers);
      FakeFileSystem fs;
      for (const std::string& line : c.lines) fs.AddLine(line);
      Outcome got = scan(fs, ahead(readers));
      std::string want = c.want;
      if (want != "ok") {
        std::string dir = c.lines[0].substr(c.lines[0].starts_with('?') ? 6 : 5);
        if (want == "lstat") dir.resize(dir.rfind('/'));
        if (dir.ends_with('/')) dir.pop_back();
        want += " " + dir + ": file name too long";
      }
      EXPECT_EQ(got.Err, want);
    }
  }
}

// A directory swapped for a symbolic link while the walk holds no
// descriptor above the next directory it opens: the walk never lists what
// the link points to, whichever way the system lets it open that
// directory; the start alone may be reached through a link.
TEST_F(ReadAheadTest, NeverFollowsALinkSwappedIn) {
  const struct {
    int refusal;  // what the one-call open gives, 0 for none
    const char* start;
  } cases[] = {{0, "m"}, {ENOSYS, "m"}, {EPERM, "m"}, {E2BIG, "m"}, {0, "via"}, {ENOSYS, "via"}};
  for (const auto& c : cases) {
    for (unsigned readers : {0u, 3u}) {
      SCOPED_TRACE(::testing::Message()
                   << "refusal " << c.refusal << ", start " << c.start << ", readers " << readers);
      FakeFileSystem fs{"/lib/m/a/b0/c/x.mkv", "/lib/m/a/b1/c/real.mkv",
                        "/lib/decoy/b1/c/DECOY.mkv", "/lib/via -> m"};
      fs.RefuseBeneath(c.refusal);
      // Swapped in just before the walk opens b1, once nothing below the
      // start is held.
      fs.OnCall(FakeOp::Open, std::string("/lib/") + c.start + "/a/b1", [](FakeFileSystem& f) {
        f.Add("/lib/m/a", testing::FakeKind::Symlink, "/lib/decoy");
      });
      scanner::WalkOptions options = ahead(readers);
      options.FdBudget = 1;
      Outcome got = scan(fs, options, c.start);
      EXPECT_EQ(got.Err, std::string("open ") + c.start + "/a/b1: not a directory");
      EXPECT_NE(got.Out.find("x.mkv"), std::string::npos) << got.Out;
      EXPECT_EQ(got.Out.find("DECOY"), std::string::npos) << got.Out;
    }
  }
}

// Memory that runs out in a reader costs only read-ahead: the walk reads
// that directory itself and writes what the walk alone writes. Where the
// walk itself cannot allocate, the scan ends with an open failure at that
// directory, as the walk alone does.
TEST_F(ReadAheadTest, SurvivesAllocationFailures) {
  log::IsVerbose = true;
  FakeFileSystem alone;
  library(alone);
  Outcome want = scan(alone, serial());
  for (const char* path : {"/lib/m/t12", ""}) {
    SCOPED_TRACE(::testing::Message() << "readers fail on '" << path << "'");
    FakeFileSystem fs;
    library(fs);
    fs.Delay(FakeOp::Read, "/lib/m/t10", 3ms);
    fs.FailAllocation(path, std::this_thread::get_id());
    EXPECT_EQ(scan(fs, ahead(4)), want);
    EXPECT_GT(fs.CallsOn(std::this_thread::get_id(), true), 0u) << "no reader got that far";
  }

  FakeFileSystem failing;
  library(failing);
  failing.FailAllocation("/lib/m/t12/extras");
  Outcome stopped = scan(failing, serial());
  EXPECT_EQ(stopped.Err, "open m/t12/extras: cannot allocate memory");
  for (unsigned readers : {1u, 4u}) {
    FakeFileSystem fs;
    library(fs);
    fs.Delay(FakeOp::Read, "/lib/m/t10", 3ms);
    fs.FailAllocation("/lib/m/t12/extras");
    EXPECT_EQ(scan(fs, ahead(readers)), stopped) << readers << " readers";
  }
}

// A reader that runs out of descriptors leaves its directory to the walk
// and reads on within a smaller budget: read-ahead does not end there.
TEST_F(ReadAheadTest, ReadsOnAfterAReaderRunsOutOfDescriptors) {
  FakeFileSystem alone;
  slowLibrary(alone, 0us);
  Outcome want = scan(alone, serial());
  FakeFileSystem fs;
  slowLibrary(fs, 0us);
  // The walk is held up at the first title while readers go on; one of
  // them is refused an open a few titles on, with several descriptors
  // open, as at the process's limit.
  fs.Delay(FakeOp::Read, "/lib/m/t10", 50ms);
  fs.Fail(FakeOp::Open, "/lib/m/t15/extras/a", EMFILE, 1);
  scanner::WalkOptions options = ahead(3);
  options.Ahead.Dirs = 256;
  options.Ahead.Bytes = size_t{1} << 20;
  options.FdBudget = 64;
  EXPECT_EQ(scan(fs, options), want);
  // Readers still read many of the titles from t30 on, far past where
  // one met the limit.
  std::vector<std::string> calls = fs.Calls();
  std::vector<std::thread::id> who = fs.CallThreads();
  size_t later = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].starts_with("readdir") && calls[i] > "readdir-nofollow /lib/m/t30" &&
        who[i] != std::this_thread::get_id()) {
      ++later;
    }
  }
  EXPECT_GE(later, 20u) << "readers stopped after running out of descriptors";
}

// When the walk's open runs out of descriptors, it gives back what nobody
// uses and tries once more; the directory it opens from counts that
// subdirectory once, so its descriptor stays for the rest.
TEST_F(ReadAheadTest, RetryCountsASubdirectoryOnce) {
  FakeFileSystem fs{"/lib/m/t/a/", "/lib/m/t/b/", "/lib/m/t/c/"};
  fs.Fail(FakeOp::Open, "/lib/m/t/a", EMFILE, 1);
  fs.Hang(FakeOp::Open, "/lib/m/t/b");
  std::vector<char> walkBuffer(scanner::ReadBufferSize);
  std::vector<char> readerBuffer(scanner::ReadBufferSize);
  {
    scanner::DirTree tree(fs, "/lib/", "m", false, 16);
    scanner::TreeLock lock(tree.Mutex());
    scanner::Dir& start = tree.Start();
    tree.Read(start, false, walkBuffer);
    scanner::Dir* t = tree.NewChild(start, 0);
    tree.Read(*t, false, walkBuffer);
    ASSERT_EQ(t->Subdirs.Size(), 3u);
    // A reader opens b from t and is held there, so t stays open through
    // the walk's retry.
    scanner::Dir* b = tree.NewChild(*t, 1);
    std::thread reader([&] {
      scanner::TreeLock readerLock(tree.Mutex());
      tree.Read(*b, true, readerBuffer);
    });
    lock.unlock();
    for (;;) {
      lock.lock();
      if (t->FdUsers > 0) break;
      lock.unlock();
      std::this_thread::sleep_for(1ms);
    }
    scanner::Dir* a = tree.NewChild(*t, 0);
    tree.Read(*a, false, walkBuffer);
    EXPECT_EQ(a->Errno, 0);
    lock.unlock();
    fs.ReleaseHangs();
    reader.join();
    lock.lock();
    scanner::Dir* c = tree.NewChild(*t, 2);
    tree.Read(*c, false, walkBuffer);
    EXPECT_EQ(c->Errno, 0);
    EXPECT_EQ(fs.Calls().back(), "readdir-nofollow /lib/m/t/c") << "t was given back early";
  }
  EXPECT_EQ(fs.OpenNow(), 0u);
}

}  // namespace
}  // namespace vorn
