// The queue between the walk and its readers, driven directly: requests
// prepared from a small tree, readers run on threads of the test.
#include "scanner/read/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "scanner/read/compose.h"
#include "scanner/read/dirtree.h"
#include "scanner/read/readahead.h"
#include "support/fake_fs.h"
#include "support/gate.h"

namespace vorn {
namespace {

using testing::FakeFileSystem;
using testing::FakeOp;
using testing::Gate;

// On a cached tree a reader leaves the earliest request to the walk, but
// starts no more past it than there are readers: a reader gone for want
// of memory no longer counts. With one of two readers gone, the other
// starts c past the front b, then takes b, before it comes to d or e.
TEST(ReadQueue, AReaderGoneNoLongerCounts) {
  FakeFileSystem fs{"/lib/m/t/a/", "/lib/m/t/b/", "/lib/m/t/c/", "/lib/m/t/d/", "/lib/m/t/e/"};
  fs.FailAllocation("/lib/m/t/a");
  Gate& later = fs.Hold(FakeOp::Read, "/lib/m/t/d");
  fs.Hold(FakeOp::Read, "/lib/m/t/e", later);
  std::vector<char> walkBuffer(scanner::ReadBufferSize);
  scanner::DirTree tree(fs, "/lib/", "m", false, 16, scanner::BuildFormats());
  scanner::Request walking;
  scanner::Dir& start = tree.Start();
  tree.ReadHere(start, walking, walkBuffer);
  scanner::Dir* t = tree.NewChild(start, 0);
  tree.ReadHere(*t, walking, walkBuffer);
  ASSERT_EQ(t->Subdirs.Size(), 5u);
  scanner::Request requests[5];
  for (size_t k = 0; k < 5; ++k) tree.Prepare(*tree.NewChild(*t, k), requests[k], true);

  scanner::ReadQueue queue(size_t{1} << 20);
  queue.Reserve(8, 2);
  queue.CountReaders(2);
  auto work = [&] {
    std::vector<char> buffer(scanner::ReadBufferSize);
    queue.Work(tree.Setup(), buffer);
  };
  // The first reader takes a, the one request queued, and is gone.
  std::thread gone(work);
  scanner::Request* first[] = {&requests[0]};
  ASSERT_EQ(queue.Queue(first, false, false), 1u);
  gone.join();
  scanner::Request* rest[] = {&requests[1], &requests[2], &requests[3], &requests[4]};
  ASSERT_EQ(queue.Queue(rest, false, false), 4u);
  std::thread reader(work);
  // A gate holds a read once its directory is opened (readdir).
  later.WaitUntilHeld(1);
  std::map<std::string, int> opened;
  for (const std::string& call : fs.Calls()) {
    if (call.starts_with("readdir")) ++opened[call.substr(call.find(' ') + 1)];
  }
  EXPECT_EQ(opened["/lib/m/t/c"], 1);
  EXPECT_EQ(opened["/lib/m/t/b"], 1) << "the reader went on past the front as if two read";
  fs.OpenGates();
  queue.Stop();
  reader.join();

  // What was handed back is taken in, and what the reader, stopped, left
  // queued is withdrawn.
  std::vector<scanner::Request*> handed;
  std::vector<scanner::Request*> unstarted;
  handed.reserve(8);
  unstarted.reserve(8);
  queue.Settle(nullptr, 0, handed, std::chrono::seconds(1));
  queue.CutAfter(start, unstarted);
  EXPECT_EQ(handed.size() + unstarted.size(), 5u);
  for (scanner::Request* r : handed) tree.Absorb(*r);
  for (scanner::Request* r : unstarted) tree.Withdraw(*r);
}

}  // namespace
}  // namespace vorn
