// Walk order between directory records, which decides what is issued to
// readers first and what a failure cuts, and the walk paths that requests
// carry: both read only the records' places in the tree.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "scanner/read/compose.h"
#include "scanner/read/dirtree.h"
#include "support/fake_fs.h"

namespace vorn {
namespace {

using scanner::Dir;
using testing::FakeFileSystem;

// /lib/m with a/x/deep, a/y and b, read by the walk: the start, a, x, deep,
// y and b, each made in its slot.
struct Tree {
  Tree() : Dirs(Fs, "/lib/", "m", false, 16, scanner::BuildFormats()) {
    Dir& m = Dirs.Start();
    Dirs.ReadHere(m, R, Buffer);
    A = read(m, 0);
    X = read(*A, 0);
    Deep = read(*X, 0);
    Y = read(*A, 1);
    B = read(m, 1);
  }

  Dir* read(Dir& parent, size_t k) {
    Dir* d = Dirs.NewChild(parent, k);
    Dirs.ReadHere(*d, R, Buffer);
    return d;
  }

  FakeFileSystem Fs{"/lib/m/a/x/deep/", "/lib/m/a/y/", "/lib/m/b/"};
  std::vector<char> Buffer = std::vector<char>(4096);
  scanner::DirTree Dirs;
  scanner::Request R;
  Dir* A = nullptr;
  Dir* X = nullptr;
  Dir* Deep = nullptr;
  Dir* Y = nullptr;
  Dir* B = nullptr;
};

TEST(DirTreeTest, PrecedesInWalkOrder) {
  Tree t;
  Dir* m = &t.Dirs.Start();
  // The walk goes m, a, a/x, a/x/deep, a/y, b.
  const std::vector<Dir*> order = {m, t.A, t.X, t.Deep, t.Y, t.B};
  for (size_t i = 0; i < order.size(); ++i) {
    for (size_t j = 0; j < order.size(); ++j) {
      SCOPED_TRACE(::testing::Message() << i << " against " << j);
      EXPECT_EQ(scanner::Precedes(*order[i], *order[j]), i < j);
    }
  }
}

TEST(DirTreeTest, WalkPaths) {
  Tree t;
  const struct {
    Dir* D;
    const char* Start;
    const char* Want;
  } cases[] = {
      {&t.Dirs.Start(), "m", "m"}, {t.Deep, "m", "m/a/x/deep"}, {t.B, "m", "m/b"},
      {&t.Dirs.Start(), ".", "."}, {t.Deep, ".", "a/x/deep"},   {t.B, ".", "b"},
  };
  for (const auto& c : cases) {
    std::string path = "left over";
    scanner::AssignWalkPath(path, *c.D, c.Start);
    EXPECT_EQ(path, c.Want);
  }
  // Requests carry the same, formed from the parent's where that was one
  // of the last formed: in and out of walk order, siblings and a chain.
  for (Dir* d : {t.Deep, t.Y, t.B, t.X, t.Deep, &t.Dirs.Start(), t.A, t.Y}) {
    t.Dirs.Prepare(*d, t.R, false);
    EXPECT_EQ(t.R.Walk, scanner::WalkPath(*d, "m"));
    t.Dirs.Withdraw(t.R);
  }
}

// A request issued to readers and taken back unstarted runs on the walking
// thread as it was prepared; out of descriptors there, the walk gives back
// what nobody uses and opens again, as for its own reads.
TEST(DirTreeTest, RunsATakenBackRequestHere) {
  FakeFileSystem fs{"/lib/m/a/x/", "/lib/m/a/y/", "/lib/m/b/"};
  fs.Fail(testing::FakeOp::Open, "/lib/m/a", EMFILE, 1);
  scanner::DirTree tree(fs, "/lib/", "m", false, 16, scanner::BuildFormats());
  scanner::Request r;
  std::vector<char> buffer(4096);
  Dir& m = tree.Start();
  tree.ReadHere(m, r, buffer);
  for (size_t k : {1, 0}) {
    Dir* d = tree.NewChild(m, k);
    scanner::Request issued;
    tree.Prepare(*d, issued, true);
    tree.RunHere(issued, buffer);
    EXPECT_EQ(d->State, scanner::DirState::Done);
    EXPECT_EQ(d->Errno, 0);
    EXPECT_EQ(d->Subdirs.Size(), k == 0 ? 2U : 0U);
  }
}

// Storage of released directories is reused, but only as much as a few
// dozen directories hold, counting the directories made from it and not
// read yet: a hundred or more may wait for a reader at once.
TEST(DirTreeTest, KeepsStorageOfAFewDozenDirectories) {
  constexpr size_t count = 80;
  FakeFileSystem fs;
  for (size_t i = 0; i < count; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "d%02zu", i);
    for (const char* top : {"/t/p/", "/t/q/"}) {
      std::string dir = std::string(top) + name + "/";
      fs.Add(dir, testing::FakeKind::Directory);
      fs.Add(dir + "file.mkv", testing::FakeKind::File);
    }
  }
  scanner::DirTree tree(fs, "/", "t", false, 16, scanner::BuildFormats());
  scanner::Request r;
  std::vector<char> buffer(4096);
  auto read = [&](Dir& parent, size_t k) {
    Dir* d = tree.NewChild(parent, k);
    tree.ReadHere(*d, r, buffer);
    return d;
  };
  Dir& start = tree.Start();
  tree.ReadHere(start, r, buffer);
  Dir* p = read(start, 0);
  Dir* q = read(start, 1);
  // Every subdirectory of p read, then released but the last.
  std::vector<Dir*> children;
  for (size_t k = 0; k < count; ++k) children.push_back(read(*p, k));
  for (size_t k = 0; k + 1 < count; ++k) tree.Release(children[k]);
  Dir* last = children.back();
  // A record made new holds no storage beyond what it is made with.
  const size_t none = Dir().CapacityBytes();
  std::vector<Dir*> unread;
  size_t withStorage = 0;
  for (size_t k = 0; k < count - 2; ++k) {
    unread.push_back(tree.NewChild(*q, k));
    if (unread.back()->CapacityBytes() > none) ++withStorage;
  }
  EXPECT_GT(withStorage, 32U);
  EXPECT_LT(withStorage, count - 2);
  // Nothing more is kept while so many wait unread with storage.
  tree.Release(last);
  EXPECT_EQ(tree.NewChild(*q, count - 2)->CapacityBytes(), none);
  // Once they are read, their storage is theirs again, and one released
  // is kept.
  for (Dir* d : unread) tree.ReadHere(*d, r, buffer);
  tree.Release(unread.front());
  EXPECT_GT(tree.NewChild(*q, count - 1)->CapacityBytes(), none);
}

}  // namespace
}  // namespace vorn
