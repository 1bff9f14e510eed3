// A directory of the walk replaced by a symbolic link while the walk is
// inside it: the walk never follows the link, whatever number of
// descriptors it may hold. It either carries on in the directory it
// entered or fails on the path that now passes through a link.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "fuse/builds.h"
#include "support/messages.h"
#include "support/process.h"
#include "support/temp_tree.h"

namespace vorn::testing {
namespace {

constexpr int files = 3000;

std::string file(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%04d.mkv", i);
  return name;
}

// t/a/b0/c holds enough files that the walk's report of them fills a small
// pipe many times over; t/a/b1/c/real.mkv comes after them. decoy/ has the
// same shape below b1 with another file.
void tree(TempTree& t) {
  for (const char* d :
       {"t", "t/a", "t/a/b0", "t/a/b0/c", "t/a/b1", "t/a/b1/c", "decoy", "decoy/b1", "decoy/b1/c"})
    t.Dir(d);
  for (int i = 0; i < files; ++i) t.File("t/a/b0/c/" + file(i));
  t.File("t/a/b1/c/real.mkv");
  t.File("decoy/b1/c/DECOY.mkv");
}

std::string tail(const std::string& out) {
  return out.substr(out.size() - std::min<size_t>(out.size(), 90));
}

TEST(LinkSwappedIn, NeverFollowedAtAnyDescriptorLimit) {
  std::string b0;
  for (int i = 0; i < files; ++i) b0 += Plain.Found(file(i));
  // The walk held its way into t/a and goes on there; or it reopens
  // t/a/b1, or t/a/b1/c if b1 was read before the swap, by a path that now
  // passes through the link.
  const struct {
    std::string Out;
    int Status;
  } outcomes[] = {
      {b0 + Plain.Found("real.mkv"), 0},
      {b0 + Plain.Error("open t/a/b1: not a directory"), 1},
      {b0 + Plain.Error("open t/a/b1/c: not a directory"), 1},
  };

  // 0 keeps the test's own limit.
  for (rlim_t limit : {5, 8, 12, 16, 0}) {
#ifdef VORN_SANITIZED
    // The sanitizers' runtimes hold descriptors of their own.
    if (limit == 5) continue;
#endif
    for (const Build& b : {ReadAheadBuild, SerialBuild}) {
      for (bool absolute : {false, true}) {
        SCOPED_TRACE(::testing::Message() << b.Name << ", ulimit -n " << limit << ", "
                                          << (absolute ? "absolute" : "relative") << " link");
        TempTree t;
        tree(t);
        Child run({.Program = b.Program,
                   .Args = {"--disable-styling", "t"},
                   .Cwd = t.Root(),
                   .MaxFiles = limit,
                   .PipeSize = 4096});
        ASSERT_EQ(run.SetupError, "");
        // Held in a write that the full pipe does not take, with the walk
        // in t/a/b0/c.
        ASSERT_TRUE(run.HeldWriting(std::chrono::seconds(10)))
            << "vorn did not fill the pipe; " << run.Unread() << " bytes unread";
        ASSERT_EQ(::rename(t.Path("t/a").c_str(), t.Path("moved").c_str()), 0);
        t.Symlink("t/a", absolute ? t.Path("decoy") : "../decoy");
        run.Finish(std::chrono::seconds(20));

        EXPECT_FALSE(run.TimedOut);
        EXPECT_EQ(run.Signal, 0);
        EXPECT_EQ(run.Err, "");
        bool known = false;
        for (const auto& o : outcomes)
          known = known || (run.Out == o.Out && run.Status == o.Status);
        EXPECT_TRUE(known) << (run.Out.find("DECOY") != std::string::npos
                                   ? "the link was followed; "
                                   : "")
                           << "status " << run.Status << ", output ends with:\n"
                           << tail(run.Out);
      }
    }
  }
}

}  // namespace
}  // namespace vorn::testing
