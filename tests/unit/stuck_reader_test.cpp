// The walk out of descriptors while a reader is caught in a call that never
// returns, in a directory the walk will not get to: the walk must not wait
// for that reader, only for the directory it needs next.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "scanner/walk.h"
#include "support/fake_fs.h"
#include "unit/switches_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::FakeFileSystem;
using testing::FakeOp;

// Twelve titles, t10 to t21, each with extras holding two directories.
void titles(FakeFileSystem& fs) {
  for (int i = 0; i < 12; ++i) {
    std::string title = "/lib/m/t" + std::to_string(10 + i);
    fs.AddLine(title + "/movie.mkv");
    fs.AddLine(title + "/extras/a/clip.mkv");
    fs.AddLine(title + "/extras/b/");
  }
}

// t11/extras cannot be opened for lack of descriptors, and a reader that
// got to t12 first never comes back from reading it.
void faults(FakeFileSystem& fs, bool hang) {
  fs.Fail(FakeOp::Open, "/lib/m/t11/extras", EMFILE);
  if (!hang) return;
  fs.Delay(FakeOp::Read, "/lib/m/t12", std::chrono::hours(24));
  // Time for readers to get to t12 before the walk gets to t11/extras.
  fs.Delay(FakeOp::Open, "/lib/m/t11/extras", 300ms);
}

class StuckReaderTest : public unit::SwitchesTest {};

TEST_F(StuckReaderTest, WalkOutOfDescriptorsDoesNotWaitForIt) {
  log::IsSilent = true;
  FakeFileSystem alone;
  titles(alone);
  faults(alone, false);
  Result want = scanner::Scan(Context{}, alone, "/lib", "m", scanner::WalkOptions{});
  ASSERT_TRUE(want);
  ASSERT_EQ(want->Text, "open m/t11/extras: too many open files");

  // The reader never returns: the file system, and the walk if it is
  // caught waiting, are left behind for good.
  static auto* kept = new std::vector<std::unique_ptr<FakeFileSystem>>;
  FakeFileSystem* fs = kept->emplace_back(std::make_unique<FakeFileSystem>()).get();
  titles(*fs);
  faults(*fs, true);
  scanner::WalkOptions options;
  options.Readers = 2;
  options.StartAfter = 0;
  options.Ahead.Dirs = 4;
  options.WaitForReaders = false;
  auto result = std::make_shared<std::promise<Result>>();
  std::future<Result> got = result->get_future();
  std::thread([fs, options, result] {
    result->set_value(scanner::Scan(Context{}, *fs, "/lib", "m", options));
  }).detach();

  ASSERT_EQ(got.wait_for(5s), std::future_status::ready)
      << "the walk waited for the reader caught in t12";
  Result r = got.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text, want->Text);
  std::vector<std::string> calls = fs->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "readdir-nofollow /lib/m/t12"), calls.end())
      << "no reader got to t12";
}

}  // namespace
}  // namespace vorn
