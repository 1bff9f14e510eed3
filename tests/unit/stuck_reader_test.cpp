// A reader caught in a call that never returns (a hung network mount), in a
// directory the walk will not get to, while the walk ends at a failure: the
// walk must return without waiting for that reader, only for the
// directories it needs itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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

}  // namespace
}  // namespace vorn
