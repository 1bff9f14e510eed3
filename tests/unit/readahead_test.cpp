// The walk with readers working ahead of it must write exactly what the
// walk alone writes, report the first failure in walk order whatever the
// readers met first, read nothing the walk skips and stay within its
// descriptors. Every test of what readers do makes sure that they did
// read: gates hold the walk, at a directory or at its output, until a
// reader has come to a given call, so that none passes on the walk reading
// alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "scanner/read/dirtree.h"
#include "scanner/read/readahead.h"
#include "scanner/walk.h"
#include "style/style.h"
#include "support/fake_fs.h"
#include "support/gate.h"
#include "support/layout.h"
#include "unit/switches_fixture.h"
#include "unit/walk_thread.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::FakeFileSystem;
using testing::FakeOp;
using testing::Gate;
using testing::Layout;
using testing::Titles;
using testing::Under;
using unit::Outcome;
using unit::WalkThread;

scanner::WalkOptions serial() {
  scanner::WalkOptions options;
  options.Readers = 0;
  return options;
}

// Readers start at the first directory with subdirectories, as in the test
// build; a small window, so that readers also wait for the walk.
scanner::WalkOptions ahead(unsigned readers) {
  scanner::WalkOptions options;
  options.Readers = readers;
  options.Forced = true;
  options.Ahead.Dirs = 4;
  options.Ahead.Bytes = 4096;
  return options;
}

// Room for readers to get far ahead of a walk that is held.
scanner::WalkOptions farAhead(unsigned readers) {
  scanner::WalkOptions options = ahead(readers);
  options.Ahead.Dirs = 256;
  options.Ahead.Bytes = size_t{1} << 20;
  return options;
}

Outcome scan(FakeFileSystem& fs, const scanner::WalkOptions& options,
             std::string_view start = "m") {
  return WalkThread(fs, options, {.At = std::string(start)}).Wait();
}

// A library of twelve titles with extras, one hidden and one linked
// directory that must never be read, and entries whose kind only a status
// lookup tells.
Layout library() {
  return Under("/lib/m", Titles(12, {"movie.mkv", "?movie.srt", "extras/a/clip.mkv", "extras/b/",
                                     ".thumbs/x.jpg"}) +
                             Layout{".snapshot/old/t10/movie.mkv", "latest -> t12", "notes.txt"});
}

// Sixty titles with extras, four directories each.
Layout sixtyTitles() {
  return Under("/lib/m", Titles(60, {"movie.mkv", "extras/a/clip.mkv", "extras/b/"}));
}

// Files at the start that come before every directory in walk order,
// enough that what the walk writes for them fills its pipe: with its
// output held, the walk stops there and readers go on alone.
Layout index() {
  Layout files;
  for (int i = 0; i < 200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/lib/m/a%03d.mkv", i);
    files.emplace_back(name);
  }
  return files;
}

// Holds the reads of the titles from Title(from) up to Title(to) at one gate.
Gate& holdTitles(FakeFileSystem& fs, int from, int to) {
  Gate& gate = fs.Hold(FakeOp::Read, "/lib/m/" + testing::Title(from));
  for (int i = from + 1; i < to; ++i) fs.Hold(FakeOp::Read, "/lib/m/" + testing::Title(i), gate);
  return gate;
}

// Every directory a call was made on, with how many opens it saw.
std::map<std::string, int> opens(const FakeFileSystem& fs) {
  std::map<std::string, int> out;
  for (const std::string& call : fs.Calls()) {
    if (call.starts_with("readdir")) ++out[call.substr(call.find(' ') + 1)];
  }
  return out;
}

// The directories opened on thread, and the other threads that opened any.
size_t opensBy(const FakeFileSystem& fs, std::thread::id thread, size_t& others) {
  std::vector<std::string> calls = fs.Calls();
  std::vector<std::thread::id> who = fs.CallThreads();
  std::vector<std::thread::id> seen;
  size_t by = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].starts_with("readdir")) continue;
    if (who[i] == thread) {
      ++by;
    } else if (std::find(seen.begin(), seen.end(), who[i]) == seen.end()) {
      seen.push_back(who[i]);
    }
  }
  others = seen.size();
  return by;
}

class ReadAheadTest : public unit::SwitchesTest {};

TEST_F(ReadAheadTest, WritesWhatTheWalkAloneWrites) {
  for (int flags = 0; flags < 8; ++flags) {
    log::IsVerbose = (flags & 1) != 0;
    log::IsSilent = (flags & 2) != 0;
    style::IsStyled = (flags & 4) != 0;
    FakeFileSystem alone(library());
    Outcome want = scan(alone, serial());
    ASSERT_EQ(want.Err, "ok");
    for (unsigned readers : {1u, 3u, 8u}) {
      SCOPED_TRACE(::testing::Message() << "flags " << flags << ", readers " << readers);
      FakeFileSystem fs(library());
      // The first title is held, whether the walk reads it or a reader
      // does, until a reader has made a call.
      fs.Hold(FakeOp::Read, "/lib/m/t10");
      WalkThread walk(fs, ahead(readers));
      fs.WaitForCallsBeside(walk.Id());
      fs.OpenGates();
      EXPECT_EQ(walk.Wait(), want);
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

// Readers come to a failure far ahead while the walk is held before the
// first title: the walk still writes everything before the failure, then
// the failure, and nothing after; a failure behind an earlier one is never
// reported.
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
      {FakeOp::Read, "/lib/m/t13", ENOENT, "/lib/m/t20/extras/b",
       "readdirent m/t13: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto build = [&](FakeFileSystem& fs) {
      fs.Add(index() + library());
      fs.Fail(c.op, c.path, c.errnum);
      if (c.second != nullptr) fs.Fail(FakeOp::Open, c.second, EACCES);
    };
    FakeFileSystem alone;
    build(alone);
    Outcome want = scan(alone, serial());
    ASSERT_EQ(want.Err, c.want);
    for (unsigned readers : {3u, 4u}) {
      SCOPED_TRACE(::testing::Message() << readers << " readers");
      FakeFileSystem fs;
      build(fs);
      Gate& failure = fs.Hold(c.op, c.path);
      // A reader that met the later failure first would keep the others
      // from coming to this one.
      if (c.second != nullptr) fs.Hold(FakeOp::Open, c.second);
      // The walk, held at its output until a reader holds the second title
      // (the first is left to the walk), then waits for that title; the
      // other readers go on meanwhile with what the walk issues as results
      // come in.
      Gate& first = fs.Hold(FakeOp::Read, "/lib/m/t11");
      WalkThread walk(fs, farAhead(readers), {.HoldOutput = true});
      first.WaitUntilHeld(1, walk.Id());
      walk.ReleaseOutput();
      failure.WaitUntilHeld(1, walk.Id());
      fs.OpenGates();
      EXPECT_EQ(walk.Wait(), want);
    }
  }
}

// A failure that a reader meets ends the walk there: once it has met it,
// no reader goes on into a directory that might hang, where the walk alone
// would never go. Before, a reader starts at most one request (one per
// reader) past the earliest queued, which it leaves to the walk: past the
// failure too, when that is the earliest (the first title). One reader,
// with the walk held before the first title.
TEST_F(ReadAheadTest, NoReaderGoesPastAFailureItMet) {
  const struct {
    FakeOp op;
    const char* path;
    const char* past;  // what lies past the failure
    const char* want;
  } cases[] = {
      {FakeOp::Open, "/lib/m/t10", "/lib/m/t11", "open m/t10: input/output error"},
      {FakeOp::Read, "/lib/m/t10", "/lib/m/t11", "readdirent m/t10: input/output error"},
      {FakeOp::Open, "/lib/m/t12", "/lib/m/t13", "open m/t12: input/output error"},
      {FakeOp::Read, "/lib/m/t12", "/lib/m/t13", "readdirent m/t12: input/output error"},
      {FakeOp::Lstat, "/lib/m/t12/movie.srt", "/lib/m/t13", "lstat m/t12: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeFileSystem fs(index() + library());
    fs.Fail(c.op, c.path, EIO);
    Gate& failure = fs.Hold(c.op, c.path);
    WalkThread walk(fs, farAhead(1), {.HoldOutput = true});
    failure.WaitUntilHeld(1, walk.Id());
    std::map<std::string, int> before = opens(fs);
    size_t past = 0;
    for (const auto& [dir, count] : before) {
      if (dir >= c.past) ++past;
    }
    fs.OpenGates();
    // Checked once the walk has given standard output back.
    EXPECT_EQ(walk.Wait().Err, c.want);
    EXPECT_LE(past, 1u) << "the reader went more than one request past the one left to the walk";
    for (const auto& [dir, count] : opens(fs)) {
      if (dir >= c.past) {
        EXPECT_TRUE(before.contains(dir)) << dir << ": opened past the failure";
      }
    }
  }
}

// Readers read side by side: all three hold a title at once (a lost
// wake-up would leave some asleep), and each reads its share.
TEST_F(ReadAheadTest, ReadersReadSideBySide) {
  FakeFileSystem alone(index() + sixtyTitles());
  Outcome want = scan(alone, serial());
  FakeFileSystem fs(index() + sixtyTitles());
  Gate& titles = holdTitles(fs, 0, 3);
  scanner::WalkOptions options = ahead(3);
  options.Ahead = scanner::Window{};
  WalkThread walk(fs, options, {.HoldOutput = true});
  titles.WaitUntilHeld(3, walk.Id());
  fs.OpenGates();
  EXPECT_EQ(walk.Wait(), want);
  size_t readers = 0;
  opensBy(fs, walk.Id(), readers);
  EXPECT_EQ(readers, 3u);
}

// Readers leave the earliest request queued to the walk, which needs it
// next: it reads that one itself when it gets there rather than wait for a
// reader. Held at its output, the walk has the first four titles issued;
// the one reader takes the second, and is held there while the walk reads
// the first.
TEST_F(ReadAheadTest, TheWalkReadsTheRequestItNeedsNextItself) {
  FakeFileSystem alone(index() + sixtyTitles());
  Outcome want = scan(alone, serial());
  FakeFileSystem fs(index() + sixtyTitles());
  const std::string first = "/lib/m/" + testing::Title(0);
  const std::string second = "/lib/m/" + testing::Title(1);
  Gate& gate = fs.Hold(FakeOp::Open, first);
  fs.Hold(FakeOp::Read, second, gate);
  WalkThread walk(fs, ahead(1), {.HoldOutput = true});
  gate.WaitUntilHeld(1, walk.Id());
  // A gate holds a call before it is counted: the reader held in the
  // second title has opened it, one held at the first has opened nothing.
  std::map<std::string, int> opened = opens(fs);
  bool leftFirst = opened[second] == 1;
  EXPECT_TRUE(leftFirst) << "the reader took the request the walk needs next";
  walk.ReleaseOutput();
  if (leftFirst) gate.WaitUntilHeld(2);
  fs.OpenGates();
  EXPECT_EQ(walk.Wait(), want);
  std::vector<std::string> calls = fs.Calls();
  std::vector<std::thread::id> who = fs.CallThreads();
  auto at = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) {
    return c.starts_with("readdir") && c.ends_with(" " + first);
  });
  ASSERT_NE(at, calls.end());
  EXPECT_EQ(who[static_cast<size_t>(at - calls.begin())], walk.Id());
  size_t readers = 0;
  opensBy(fs, walk.Id(), readers);
  EXPECT_EQ(readers, 1u);
}

// A reader that has filled the window waits for the walk, and goes on once
// the walk has entered what it read: a lost wake-up would leave the walk
// reading alone from there on, and no reader would come to a later title.
TEST_F(ReadAheadTest, ReaderGoesOnOnceTheWalkHasTakenHalfTheWindow) {
  FakeFileSystem alone(index() + sixtyTitles());
  Outcome want = scan(alone, serial());
  FakeFileSystem fs(index() + sixtyTitles());
  // One listing fills the window: the reader reads the second title (the
  // first is left to the walk), then waits for the walk, which is held at
  // its output.
  Gate& first = fs.Hold(FakeOp::Read, "/lib/m/" + testing::Title(1));
  Gate& later = holdTitles(fs, 2, 60);
  scanner::WalkOptions options = ahead(1);
  options.Ahead.Bytes = 1;
  WalkThread walk(fs, options, {.HoldOutput = true});
  first.WaitUntilHeld(1, walk.Id());
  first.Open();
  walk.ReleaseOutput();
  later.WaitUntilHeld(1, walk.Id());
  fs.OpenGates();
  EXPECT_EQ(walk.Wait(), want);
}

// Reads that wait for storage: one reader asked for, and four at once when
// the walk's own first reads slept, as every read of the "asleep" row
// does for a millisecond. Reads as slow that never give up their
// processor (as where other programs keep it busy) waited for no storage,
// however long they took: the one reader asked for is all there is, as
// for quick reads.
TEST_F(ReadAheadTest, HowManyReadersStart) {
  const struct {
    const char* Name;
    bool Slow;
    bool Asleep;
    size_t StartAfter;
    size_t Readers;
  } cases[] = {
      {"reads wait for storage, asleep", true, true, 16, 4},
      // Readers start before the walk gets to the titles held.
      {"reads as slow, busy on the processor", true, false, 4, 1},
      {"quick reads", false, false, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeFileSystem alone(sixtyTitles());
    Outcome want = scan(alone, serial());
    FakeFileSystem fs(sixtyTitles());
    if (c.Slow && c.Asleep) fs.Slow(FakeOp::Read, "", 1ms);
    if (c.Slow && !c.Asleep) fs.Busy(FakeOp::Read, "", 1ms);
    // Readers go on to the titles after the walk's first few; each of them
    // ends up held at one, until the test has seen them all there.
    Gate& titles = holdTitles(fs, 2, 60);
    scanner::WalkOptions options;
    options.Readers = 1;
    options.MaxReaders = 4;
    options.StartAfter = c.StartAfter;
    WalkThread walk(fs, options);
    if (c.Readers > 0) titles.WaitUntilHeld(c.Readers, walk.Id());
    fs.OpenGates();
    EXPECT_EQ(walk.Wait(), want);
    size_t readers = 0;
    opensBy(fs, walk.Id(), readers);
    EXPECT_EQ(readers, c.Readers);
  }
}

// A planned walk starts the readers that PlanReaders gives for the facts
// of the process and what its reads showed, once the tree has shown some
// size: none on one processor while reads are quick, all of ColdReaders
// there once they sleep, none under a memory limit however they read. The
// walk reads its first sixteen directories itself (the first four titles),
// so the readers are held from the ninth title on.
TEST_F(ReadAheadTest, PlannedReadersStart) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  const struct {
    const char* Name;
    scanner::ProcessFacts Facts;
    bool Silent;
    bool Asleep;  // every read sleeps a millisecond
    size_t Readers;
  } cases[] = {
      {"four processors", {4, 0, 0, scanner::OutputKind::File}, false, false, 2},
      {"four processors, silent", {4, 0, 0, scanner::OutputKind::DevNull}, true, false, 3},
      {"two processors: none of their own, until reads wait",
       {2, 0, 0, scanner::OutputKind::File},
       false,
       false,
       0},
      {"two processors, reads wait",
       {2, 0, 0, scanner::OutputKind::File},
       false,
       true,
       scanner::ColdReaders},
      {"one processor", {1, 0, 0, scanner::OutputKind::Pipe}, false, false, 0},
      {"one processor, reads wait",
       {1, 0, 0, scanner::OutputKind::Pipe},
       false,
       true,
       scanner::ColdReaders},
      {"a memory limit of 4 MiB, reads wait",
       {4, 4 * MiB, 0, scanner::OutputKind::File},
       false,
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    log::IsSilent = c.Silent;
    FakeFileSystem alone(sixtyTitles());
    Outcome want = scan(alone, serial());
    FakeFileSystem fs(sixtyTitles());
    if (c.Asleep) fs.Slow(FakeOp::Read, "", 1ms);
    Gate& titles = holdTitles(fs, 8, 60);
    scanner::WalkOptions options;
    options.Planned = true;
    options.Facts = c.Facts;
    WalkThread walk(fs, options);
    if (c.Readers > 0) titles.WaitUntilHeld(c.Readers, walk.Id());
    fs.OpenGates();
    EXPECT_EQ(walk.Wait(), want);
    size_t readers = 0;
    opensBy(fs, walk.Id(), readers);
    EXPECT_EQ(readers, c.Readers);
  }
}

// However few descriptors there are to hold, or to open at all, the walk
// completes as the walk holding one directory at a time does.
TEST_F(ReadAheadTest, WorksWithinFewDescriptors) {
  FakeFileSystem alone(library());
  Outcome want = scan(alone, serial());
  // Readers start only where eight descriptors or more can be held; below
  // that the walk reads alone.
  for (size_t budget : {1u, 2u, 5u, 8u, 12u}) {
    for (unsigned readers : {0u, 3u, 12u}) {
      SCOPED_TRACE(::testing::Message() << "budget " << budget << ", readers " << readers);
      const bool read = readers > 0 && budget >= 8;
      FakeFileSystem fs(library());
      if (read) fs.Hold(FakeOp::Read, "/lib/m/t10");
      scanner::WalkOptions options = ahead(readers);
      options.Ahead.Dirs = 64;
      options.FdBudget = budget;
      WalkThread walk(fs, options);
      if (read) fs.WaitForCallsBeside(walk.Id());
      fs.OpenGates();
      EXPECT_EQ(walk.Wait(), want);
      // The budget covers what readers hold and open; beyond it only the
      // walk's own open, and the directory it read last.
      EXPECT_LE(fs.OpenPeak(), budget + 1 + scanner::OpenDescriptors);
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
      FakeFileSystem fs(library());
      fs.LimitOpen(limit);
      scanner::WalkOptions options = ahead(readers);
      options.FdBudget =
          limit > 1 + scanner::OpenDescriptors ? limit - 1 - scanner::OpenDescriptors : 1;
      const bool read = readers > 0 && options.FdBudget >= 8;
      if (read) fs.Hold(FakeOp::Read, "/lib/m/t10");
      WalkThread walk(fs, options);
      if (read) fs.WaitForCallsBeside(walk.Id());
      fs.OpenGates();
      EXPECT_EQ(walk.Wait(), want);
    }
  }
}

// A full file name of PATH_MAX bytes or more fails as the system would
// fail it, although the walk never hands the system a full name: at the
// open of a directory and at the status lookup of an entry of unknown kind,
// with readers or without: the walk reads a chain's next directory itself
// rather than wait, and issues nothing past the limit.
TEST_F(ReadAheadTest, KeepsThePathLimit) {
  // "/lib/m" is 6 bytes; each level of 200 bytes adds 201.
  std::string deep = "/lib/m";
  for (int i = 0; i < 19; ++i) deep += "/" + std::string(200, 'a' + i % 26);
  ASSERT_EQ(deep.size(), 3825u);
  auto at = [&](size_t length) { return deep + "/" + std::string(length - deep.size() - 1, 'x'); };
  const struct {
    std::string line;
    std::string last;  // the deepest directory opened
    const char* want;  // the failure's operation, or "ok"
  } cases[] = {
      {at(4095) + "/", at(4095), "ok"},
      {at(4096) + "/", deep, "open"},
      {"?" + at(4093) + "/y", at(4093), "ok"},
      {"?" + at(4094) + "/y", at(4094), "lstat"},
  };
  for (const auto& c : cases) {
    for (unsigned readers : {0u, 2u}) {
      SCOPED_TRACE(::testing::Message() << c.line.size() << ", readers " << readers);
      FakeFileSystem fs(index() + Layout{c.line});
      Gate& last = fs.Hold(FakeOp::Open, c.last);
      WalkThread walk(fs, farAhead(readers));
      last.WaitUntilHeld(1);
      fs.OpenGates();
      Outcome got = walk.Wait();
      std::string want = c.want;
      if (want != "ok") {
        std::string dir = c.line.substr(c.line.starts_with('?') ? 6 : 5);
        if (want == "lstat") dir.resize(dir.rfind('/'));
        if (dir.ends_with('/')) dir.pop_back();
        want += " " + dir + ": file name too long";
      }
      EXPECT_EQ(got.Err, want);
    }
  }
  // Below the start ".", a full name is the root's and the entry's own,
  // "/lib/" and 4090 or 4091 bytes: an entry of unknown kind keeps the
  // limit where a directory of the same name does.
  for (size_t length : {4095U, 4096U}) {
    for (unsigned readers : {0U, 2U}) {
      SCOPED_TRACE(::testing::Message() << length << ", readers " << readers);
      FakeFileSystem fs{"?/lib/" + std::string(length - 5, 'y'), "/lib/z/x.mkv"};
      Outcome got = scan(fs, farAhead(readers), ".");
      EXPECT_EQ(got.Err, length < 4096 ? "ok" : "lstat .: file name too long");
    }
  }
}

// A directory swapped for a symbolic link while the walk holds no
// descriptor above the next directory it opens: the walk never lists what
// the link points to, whichever way the system lets it open that
// directory; the start alone may be reached through a link. With one
// descriptor to hold, the walk reads alone. A directory on the way moved
// out from under the start while the one call resolves the path (the
// system's EXDEV) reads as the link does.
TEST_F(ReadAheadTest, NeverFollowsALinkSwappedIn) {
  const struct {
    int refusal;  // what the one-call open gives, 0 for none
    const char* start;
    bool movedOut = false;  // a moved out directory instead of the link
  } cases[] = {{0, "m"},   {ENOSYS, "m"},   {EPERM, "m"},   {E2BIG, "m"},
               {0, "via"}, {ENOSYS, "via"}, {0, "m", true}, {0, "via", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "refusal " << c.refusal << ", start " << c.start
                                      << (c.movedOut ? ", moved out" : ""));
    FakeFileSystem fs{"/lib/m/a/b0/c/x.mkv", "/lib/m/a/b1/c/real.mkv", "/lib/decoy/b1/c/DECOY.mkv",
                      "/lib/via -> m"};
    fs.RefuseBeneath(c.refusal);
    const std::string b1 = std::string("/lib/") + c.start + "/a/b1";
    if (c.movedOut) {
      fs.Fail(FakeOp::Open, b1, EXDEV);
    } else {
      // Swapped in just before the walk opens b1, once nothing below the
      // start is held.
      fs.OnCall(FakeOp::Open, b1, [](FakeFileSystem& f) {
        f.Add("/lib/m/a", testing::FakeKind::Symlink, "/lib/decoy");
      });
    }
    scanner::WalkOptions options = serial();
    options.FdBudget = 1;
    Outcome got = scan(fs, options, c.start);
    EXPECT_EQ(got.Err, std::string("open ") + c.start + "/a/b1: not a directory");
    EXPECT_NE(got.Out.find("x.mkv"), std::string::npos) << got.Out;
    EXPECT_EQ(got.Out.find("DECOY"), std::string::npos) << got.Out;
    // The open that failed is the one call from the start.
    if (c.movedOut) {
      EXPECT_EQ(fs.Calls().back(), "readdir-beneath " + b1);
    }
  }
}

// Memory that runs out in a reader costs only read-ahead: the walk reads
// that directory itself and writes what the walk alone writes. Where the
// walk itself cannot allocate, the scan ends with an open failure at that
// directory, as the walk alone does.
TEST_F(ReadAheadTest, SurvivesAllocationFailures) {
  log::IsVerbose = true;
  FakeFileSystem alone(index() + library());
  Outcome want = scan(alone, serial());
  const struct {
    const char* path;   // where readers fail, every directory when empty
    const char* first;  // the first read a reader fails at
  } readersFail[] = {{"/lib/m/t12", "/lib/m/t12"}, {"", "/lib/m/t11"}};
  for (const auto& c : readersFail) {
    SCOPED_TRACE(::testing::Message() << "readers fail on '" << c.path << "'");
    FakeFileSystem fs(index() + library());
    Gate& first = fs.Hold(FakeOp::Read, c.first);
    WalkThread walk(fs, farAhead(4), {.HoldOutput = true, .Paused = true});
    fs.FailAllocation(c.path, walk.Id());
    walk.Begin();
    first.WaitUntilHeld(1, walk.Id());
    fs.OpenGates();
    EXPECT_EQ(walk.Wait(), want);
  }

  FakeFileSystem failing(index() + library());
  failing.FailAllocation("/lib/m/t12/extras");
  Outcome stopped = scan(failing, serial());
  EXPECT_EQ(stopped.Err, "open m/t12/extras: cannot allocate memory");
  for (unsigned readers : {2u, 4u}) {
    SCOPED_TRACE(::testing::Message() << readers << " readers");
    FakeFileSystem fs(index() + library());
    fs.FailAllocation("/lib/m/t12/extras");
    Gate& first = fs.Hold(FakeOp::Read, "/lib/m/t12/extras");
    Gate& title = fs.Hold(FakeOp::Read, "/lib/m/t11");
    WalkThread walk(fs, farAhead(readers), {.HoldOutput = true});
    title.WaitUntilHeld(1, walk.Id());
    walk.ReleaseOutput();
    first.WaitUntilHeld(1, walk.Id());
    fs.OpenGates();
    EXPECT_EQ(walk.Wait(), stopped);
  }
}

// A reader that runs out of descriptors leaves its directory to the walk
// and reads on within a smaller budget: read-ahead does not end there.
TEST_F(ReadAheadTest, ReadsOnAfterAReaderRunsOutOfDescriptors) {
  FakeFileSystem alone(index() + sixtyTitles());
  Outcome want = scan(alone, serial());
  FakeFileSystem fs(index() + sixtyTitles());
  // With the walk held before the first title, a reader is refused an
  // open a few titles on, with several descriptors open, as at the
  // process's limit.
  fs.Fail(FakeOp::Open, "/lib/m/t15/extras/a", EMFILE, 1);
  Gate& refused = fs.Hold(FakeOp::Open, "/lib/m/t15/extras/a");
  Gate& last = fs.Hold(FakeOp::Open, "/lib/m/t69/extras/b");
  scanner::WalkOptions options = farAhead(3);
  options.FdBudget = 64;
  Gate& first = fs.Hold(FakeOp::Read, "/lib/m/t10");
  WalkThread walk(fs, options, {.HoldOutput = true});
  first.WaitUntilHeld(1, walk.Id());
  walk.ReleaseOutput();
  refused.WaitUntilHeld(1, walk.Id());
  refused.Open();
  // Readers claim in walk order: one comes to the last directory.
  last.WaitUntilHeld(1, walk.Id());
  fs.OpenGates();
  EXPECT_EQ(walk.Wait(), want);
}

// When the walk's open runs out of descriptors, it gives back what nobody
// uses and tries once more; the directory it opens from counts that
// subdirectory once, so its descriptor stays for the rest.
TEST_F(ReadAheadTest, RetryCountsASubdirectoryOnce) {
  FakeFileSystem fs{"/lib/m/t/a/", "/lib/m/t/b/", "/lib/m/t/c/"};
  fs.Fail(FakeOp::Open, "/lib/m/t/a", EMFILE, 1);
  Gate& opening = fs.Hold(FakeOp::Open, "/lib/m/t/b");
  std::vector<char> walkBuffer(scanner::ReadBufferSize);
  std::vector<char> readerBuffer(scanner::ReadBufferSize);
  {
    scanner::DirTree tree(fs, "/lib/", "m", false, 16, scanner::BuildFormats());
    scanner::Request walking;
    scanner::Request reading;
    scanner::Dir& start = tree.Start();
    tree.ReadHere(start, walking, walkBuffer);
    scanner::Dir* t = tree.NewChild(start, 0);
    tree.ReadHere(*t, walking, walkBuffer);
    ASSERT_EQ(t->Subdirs.Size(), 3u);
    // A reader opens b from t and is held there, t pinned for it, so t
    // stays open through the walk's retry.
    scanner::Dir* b = tree.NewChild(*t, 1);
    tree.Prepare(*b, reading, true);
    std::thread reader([&] { scanner::Run(tree.Setup(), reading, true, readerBuffer); });
    opening.WaitUntilHeld(1);
    scanner::Dir* a = tree.NewChild(*t, 0);
    tree.ReadHere(*a, walking, walkBuffer);
    EXPECT_EQ(a->Errno, 0);
    opening.Open();
    reader.join();
    tree.Absorb(reading);
    scanner::Dir* c = tree.NewChild(*t, 2);
    tree.ReadHere(*c, walking, walkBuffer);
    EXPECT_EQ(c->Errno, 0);
    EXPECT_EQ(fs.Calls().back(), "readdir-nofollow /lib/m/t/c") << "t was given back early";
  }
  EXPECT_EQ(fs.OpenNow(), 0u);
}

}  // namespace
}  // namespace vorn
