#include "scanner/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "log/log.h"
#include "style/style.h"
#include "support/capture.h"
#include "support/fake_fs.h"
#include "support/messages.h"
#include "support/worked_example.h"
#include "unit/switches_fixture.h"

namespace vorn {
namespace {

using testing::FakeFileSystem;
using testing::FakeOp;
using testing::Plain;
using Lines = std::vector<std::string>;

// What one scan wrote and returned ("ok" for no error).
struct Outcome {
  std::string Out;
  std::string Err;
};

// Runs scans with stdout captured; the switches start plain and quiet
// (not verbose, not silent, not styled) and are put back afterwards.
class ScanTest : public unit::SwitchesTest {
 protected:
  void SetUp() override {
    unit::SwitchesTest::SetUp();
    log::IsVerbose = false;
    log::IsSilent = false;
    style::IsStyled = false;
  }

  static Outcome scan(FakeFileSystem& fs, std::string_view root, std::string_view start) {
    testing::Capture capture;
    Result r = scanner::Scan(Context{}, fs, root, start);
    std::string out = capture.Stop();
    return {out, r ? r->Text : "ok"};
  }
};

FakeFileSystem workedExample() {
  return FakeFileSystem(testing::Under("/srv/media", testing::kWorkedTree));
}

// The start's status is looked up twice, as the existence check and as the
// walk's first step, before anything else; and whichever calls open the
// rest, none touches the hidden directory or the link (or what is below
// them), while both directories of the tree are opened.
void expectStartTwiceAndSkippedUntouched(const Lines& calls, const std::string& start) {
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "stat " + start);
  EXPECT_EQ(calls[1], "stat " + start);
  size_t opened = 0;
  for (const std::string& c : calls) {
    EXPECT_EQ(c.find("/.cache"), std::string::npos) << c;
    EXPECT_EQ(c.find("/latest"), std::string::npos) << c;
    opened += c.ends_with("/Movie") || c.ends_with("/Movie.extras");
  }
  EXPECT_EQ(opened, 2u);
}

TEST_F(ScanTest, WorkedExample) {
  const struct {
    bool verbose, styled;
    std::string want;
  } cases[] = {
      {true, false, testing::kWorkedPlainVerbose},
      {false, false, testing::kWorkedPlain},
      {true, true, testing::kWorkedStyledVerbose},
      {false, true, testing::kWorkedStyled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "verbose " << c.verbose << ", styled " << c.styled);
    log::IsVerbose = c.verbose;
    style::IsStyled = c.styled;
    FakeFileSystem fs = workedExample();
    Outcome got = scan(fs, "/srv", "media");
    EXPECT_EQ(got.Out, c.want);
    EXPECT_EQ(got.Err, "ok");
    expectStartTwiceAndSkippedUntouched(fs.Calls(), "/srv/media");
  }
}

TEST_F(ScanTest, StartDotGivesBareNamesAndTopLevelContexts) {
  log::IsVerbose = true;
  FakeFileSystem fs = workedExample();
  Outcome got = scan(fs, "/srv/media", ".");
  EXPECT_EQ(got.Out, testing::kWorkedFromDotVerbose);
  EXPECT_EQ(got.Err, "ok");
  expectStartTwiceAndSkippedUntouched(fs.Calls(), "/srv/media/.");
}

TEST_F(ScanTest, RootSlashJoinsWithoutDoubleSlash) {
  log::IsVerbose = true;
  const struct {
    std::string_view start;
    std::string want;
    Lines calls;
  } cases[] = {
      {".",
       Plain.Trace(".") + Plain.NewContext() +                     //
           Plain.Trace("boot") + Plain.NewContext() +              //
           Plain.Trace("boot/vmlinuz") + Plain.Found("vmlinuz") +  //
           Plain.Trace("srv") + Plain.NewContext() +               //
           Plain.Trace("srv/a.mkv") + Plain.Found("a.mkv"),
       {"stat /.", "stat /.", "readdir /.", "readdir-nofollow /boot", "readdir-nofollow /srv",
        "lstat /srv/a.mkv"}},
      {"srv",
       Plain.Trace("srv") + Plain.NewContext() +  //
           Plain.Trace("srv/a.mkv") + Plain.Found("a.mkv"),
       {"stat /srv", "stat /srv", "readdir /srv", "lstat /srv/a.mkv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    FakeFileSystem fs{"/boot/vmlinuz", "?/srv/a.mkv"};
    Outcome got = scan(fs, "/", c.start);
    EXPECT_EQ(got.Out, c.want);
    EXPECT_EQ(got.Err, "ok");
    EXPECT_EQ(fs.Calls(), c.calls);
  }
}

TEST_F(ScanTest, StartKinds) {
  log::IsVerbose = true;
  const struct {
    std::string_view start;
    std::string want;
    std::string err;
  } cases[] = {
      {"film.mkv", Plain.Trace("film.mkv") + Plain.NewContext() + Plain.Found("film.mkv"), "ok"},
      {"fifo", Plain.Trace("fifo") + Plain.NewContext() + Plain.Found("fifo"), "ok"},
      // A link given as the start counts as what it points to, under its own name.
      {"latest",
       Plain.Trace("latest") + Plain.NewContext() +                    //
           Plain.Trace("latest/film.mkv") + Plain.Found("film.mkv") +  //
           Plain.Trace("latest/sub") +                                 //
           Plain.Trace("latest/sub/x.mkv") + Plain.Found("x.mkv"),
       "ok"},
      {"clip", Plain.Trace("clip") + Plain.NewContext() + Plain.Found("clip"), "ok"},
      {"dangling", "", "stat dangling: no such file or directory"},
      {"missing", "", "stat missing: no such file or directory"},
      {".media", Plain.Hidden(".media"), "ok"},
      {".clip.mkv", Plain.Hidden(".clip.mkv"), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    FakeFileSystem fs{
        "/srv/film.mkv",
        "/srv/fifo |",
        "/srv/media/Movie/film.mkv",
        "/srv/media/Movie/sub/x.mkv",
        "/srv/latest -> media/Movie",
        "/srv/clip -> media/Movie/film.mkv",
        "/srv/dangling -> nowhere",
        "/srv/.media/a.mkv",
        "/srv/.clip.mkv",
    };
    Outcome got = scan(fs, "/srv", c.start);
    EXPECT_EQ(got.Out, c.want);
    EXPECT_EQ(got.Err, c.err);
  }
}

TEST_F(ScanTest, HiddenStartIsLookedUpButNotOpened) {
  FakeFileSystem fs{"/home/u/.media/a.mkv"};
  Outcome got = scan(fs, "/home/u", ".media");
  EXPECT_EQ(got.Out, Plain.Hidden(".media"));
  EXPECT_EQ(fs.Calls(), (Lines{"stat /home/u/.media", "stat /home/u/.media"}));
}

TEST_F(ScanTest, HiddenEntriesInsideAreNotEntered) {
  log::IsVerbose = true;
  FakeFileSystem fs{
      "/r/m/.cache/x.mkv", "?/r/m/.cache/y.mkv", "/r/m/.cache/deep/z.mkv",
      "/r/m/.notes.txt",   "?/r/m/.unknown",     "/r/m/a.mkv",
  };
  Outcome got = scan(fs, "/r", "m");
  EXPECT_EQ(got.Out, Plain.Trace("m") + Plain.NewContext() +  //
                         Plain.Hidden("m/.cache") +           //
                         Plain.Hidden("m/.notes.txt") +       //
                         Plain.Hidden("m/.unknown") +         //
                         Plain.Trace("m/a.mkv") + Plain.Found("a.mkv"));
  EXPECT_EQ(got.Err, "ok");
  // An entry of unknown kind is looked up even when hidden: its kind decides
  // whether there is anything to skip.
  EXPECT_EQ(fs.Calls(), (Lines{"stat /r/m", "stat /r/m", "readdir /r/m", "lstat /r/m/.unknown"}));
}

// Kinds as listed and kinds looked up where the listing did not tell them
// must give the same walk; a vanished entry is simply left out.
TEST_F(ScanTest, EntryKinds) {
  log::IsVerbose = true;
  const std::string want = Plain.Trace("m") + Plain.NewContext() +                    //
                           Plain.Trace("m/dangling") + Plain.Symlink("m/dangling") +  //
                           Plain.Trace("m/pipe") + Plain.Found("pipe") +              //
                           Plain.Trace("m/plain.mkv") + Plain.Found("plain.mkv") +    //
                           Plain.Trace("m/sock") + Plain.Found("sock") +              //
                           Plain.Trace("m/sub") +                                     //
                           Plain.Trace("m/sub/f.mkv") + Plain.Found("f.mkv") +        //
                           Plain.Trace("m/to-dir") + Plain.Symlink("m/to-dir") +      //
                           Plain.Trace("m/to-file") + Plain.Symlink("m/to-file");
  const struct {
    const char* name;
    std::vector<std::string_view> tree;
  } cases[] = {
      {"listed",
       {"/r/m/sub/f.mkv", "/r/m/pipe |", "/r/m/sock =", "/r/m/to-dir -> sub",
        "/r/m/to-file -> sub/f.mkv", "/r/m/dangling -> nowhere", "/r/m/plain.mkv"}},
      {"unknown",
       {"?/r/m/sub/", "?/r/m/sub/f.mkv", "?/r/m/pipe |", "?/r/m/sock =", "?/r/m/to-dir -> sub",
        "?/r/m/to-file -> sub/f.mkv", "?/r/m/dangling -> nowhere", "?/r/m/plain.mkv"}},
      {"vanished",
       {"/r/m/sub/f.mkv", "~/r/m/sub/gone.mkv", "/r/m/pipe |", "/r/m/sock =", "~/r/m/gone/",
        "/r/m/to-dir -> sub", "/r/m/to-file -> sub/f.mkv", "/r/m/dangling -> nowhere",
        "~/r/m/aaa.mkv", "/r/m/plain.mkv", "~/r/m/zzz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileSystem fs;
    for (std::string_view line : c.tree) fs.AddLine(line);
    Outcome got = scan(fs, "/r", "m");
    EXPECT_EQ(got.Out, want);
    EXPECT_EQ(got.Err, "ok");
  }
}

TEST_F(ScanTest, DirectoryIsListedCompletelyBeforeItsEntries) {
  FakeFileSystem fs{"/r/m/a/x.mkv", "?/r/m/a/y.mkv", "?/r/m/b/", "?/r/m/c.mkv", "?/r/m/d.mkv"};
  Outcome got = scan(fs, "/r", "m");
  EXPECT_EQ(got.Err, "ok");
  Lines calls = fs.Calls();
  ASSERT_EQ(calls.size(), 9u);
  // The entries of m are looked up in listing order, which is not sorted.
  std::sort(calls.begin() + 3, calls.begin() + 6);
  EXPECT_EQ(calls, (Lines{"stat /r/m", "stat /r/m", "readdir /r/m", "lstat /r/m/b",
                          "lstat /r/m/c.mkv", "lstat /r/m/d.mkv", "readdir-nofollow /r/m/a",
                          "lstat /r/m/a/y.mkv", "readdir-nofollow /r/m/b"}));
}

TEST_F(ScanTest, SilentWinsOverVerbose) {
  log::IsVerbose = true;
  log::IsSilent = true;
  style::IsStyled = true;
  FakeFileSystem fs = workedExample();
  EXPECT_EQ(scan(fs, "/srv", "media").Out, "");
  fs.Fail(FakeOp::Open, "/srv/media/Movie.extras", EACCES);
  Outcome got = scan(fs, "/srv", "media");
  EXPECT_EQ(got.Out, "");
  EXPECT_EQ(got.Err, "open media/Movie.extras: permission denied");
}

// A start that could leave the root, or that is not valid UTF-8, is
// refused before the file system sees it.
TEST_F(ScanTest, RefusedStartTouchesNothing) {
  log::IsVerbose = true;
  const std::string_view starts[] = {"..",    "/", "bad\xff", "", std::string_view("a\0b", 3),
                                     "a/../b"};
  for (std::string_view start : starts) {
    SCOPED_TRACE(start);
    FakeFileSystem fs{"/srv/a/b", "/srv/bad\xff/", "/srv/a/"};
    Outcome got = scan(fs, "/srv", start);
    EXPECT_EQ(got.Out, "");
    EXPECT_EQ(got.Err, "stat " + std::string(start) + ": invalid argument");
    EXPECT_EQ(fs.Calls(), Lines{});
  }
}

TEST_F(ScanTest, NonUtf8Names) {
  log::IsVerbose = true;
  // A directory whose walk path is not UTF-8 is visited, then refused
  // without being opened, and the scan ends there.
  FakeFileSystem dirs{"/r/a\xff/x.mkv", "/r/b.mkv"};
  Outcome got = scan(dirs, "/r", ".");
  EXPECT_EQ(got.Out, Plain.Trace(".") + Plain.NewContext() +  //
                         Plain.Trace("a\xff") + Plain.NewContext());
  EXPECT_EQ(got.Err, "readdir a\xff: invalid argument");
  EXPECT_EQ(dirs.Calls(), (Lines{"stat /r/.", "stat /r/.", "readdir /r/."}));

  FakeFileSystem nested{"/r/m/s/caf\xe9/x.mkv"};
  got = scan(nested, "/r", "m");
  EXPECT_EQ(got.Out, Plain.Trace("m") + Plain.NewContext() +  //
                         Plain.Trace("m/s") + Plain.Trace("m/s/caf\xe9"));
  EXPECT_EQ(got.Err, "readdir m/s/caf\xe9: invalid argument");
  EXPECT_EQ(nested.Calls().back(), "readdir-nofollow /r/m/s");

  // A file is never opened, so its name is reported as it is.
  FakeFileSystem files{"/r/m/\xe9t\xe9.mkv", "/r/m/z.mkv"};
  got = scan(files, "/r", "m");
  EXPECT_EQ(got.Out, Plain.Trace("m") + Plain.NewContext() +              //
                         Plain.Trace("m/z.mkv") + Plain.Found("z.mkv") +  //
                         Plain.Trace("m/\xe9t\xe9.mkv") + Plain.Found("\xe9t\xe9.mkv"));
  EXPECT_EQ(got.Err, "ok");
}

// A directory too large to compose whole ahead of the walk is written entry
// by entry as the walk gets there: the bytes must be the same as for a
// small one, with paths, traces and contexts, from the start "." or not.
TEST_F(ScanTest, LargeDirectoriesWriteWhatSmallOnesWrite) {
  for (int entries : {40, 6000}) {
    for (bool verbose : {false, true}) {
      for (std::string_view start : {".", "m"}) {
        SCOPED_TRACE(::testing::Message()
                     << entries << " entries, verbose " << verbose << ", start " << start);
        log::IsVerbose = verbose;
        FakeFileSystem fs;
        const std::string base = "/r/m/";
        std::string root = start == "." ? "/r/m" : "/r";
        std::string prefix = start == "." ? "" : "m/";
        std::string want = verbose ? Plain.Trace(start) + Plain.NewContext() : "";
        for (int i = 0; i < entries; ++i) {
          char name[16];
          std::snprintf(name, sizeof name, "e%05d", i);
          std::string path = prefix + name;
          std::string trace = verbose ? Plain.Trace(path) : "";
          // A trace begins a context only from "."; names never prefix each other.
          std::string context = verbose && start == "." ? Plain.NewContext() : "";
          switch (i % 4) {
            case 0:
              fs.AddLine(base + name + ".mkv");
              want += (verbose ? Plain.Trace(path + ".mkv") + context : "") +
                      Plain.Found(std::string(name) + ".mkv");
              break;
            case 1:
              fs.AddLine(base + name + " -> " + name + ".mkv");
              want += trace + context + Plain.Symlink(path);
              break;
            case 2:
              fs.AddLine(base + name + "/x.mkv");
              want += trace + context + (verbose ? Plain.Trace(path + "/x.mkv") : "") +
                      Plain.Found("x.mkv");
              break;
            default: fs.AddLine(base + "." + name); break;
          }
        }
        // Hidden entries come first in byte order, right after the start.
        std::string hidden;
        for (int i = 3; i < entries; i += 4) {
          char name[16];
          std::snprintf(name, sizeof name, ".e%05d", i);
          hidden += Plain.Hidden(prefix + name);
        }
        size_t afterStart = verbose ? (Plain.Trace(start) + Plain.NewContext()).size() : 0;
        want.insert(afterStart, hidden);
        Outcome got = scan(fs, root, start);
        EXPECT_EQ(got.Err, "ok");
        EXPECT_TRUE(got.Out == want) << "the bytes differ";
      }
    }
  }
}

// Every way the walk's file-system calls can fail, at every depth of a small
// tree: what was written up to the failure stays, nothing after it is
// written or touched, and the error names the operation and walk path.
// Out of descriptors below the start ".", the last try by the full name
// spells it as the path limit counts it: the root directory's name and
// the walk path, no "./" between.
TEST_F(ScanTest, FullNameBelowTheStartDot) {
  FakeFileSystem fs{"/r/a/b/x.mkv"};
  fs.Fail(FakeOp::Open, "/r/a/b", EMFILE, 0);
  Outcome got = scan(fs, "/r", ".");
  EXPECT_EQ(got.Err, "open a/b: too many open files");
  EXPECT_EQ(fs.Calls().back(), "readdir-beneath /r/a/b");
}

TEST_F(ScanTest, FaultMatrix) {
  log::IsVerbose = true;
  const struct {
    int errnum;
    const char* text;
  } errnos[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {ENOTDIR, "not a directory"},
      {ELOOP, "too many levels of symbolic links"},
      {ENAMETOOLONG, "file name too long"},
      {EIO, "input/output error"},
      {EMFILE, "too many open files"},
      {ENOMEM, "cannot allocate memory"},
      {4000, "errno 4000"},
  };
  // The tree in walk order; a trailing "/" marks a directory and "?" an
  // entry whose kind the listing does not tell.
  const std::string_view tree[] = {
      "top/",        "top/a/",    "top/a/f1.mkv",   "?top/a/u1.mkv",
      "top/b/",      "top/b/c/",  "top/b/c/f3.mkv", "?top/b/c/u3.mkv",
      "top/b/z.mkv", "top/m.mkv", "?top/u0.mkv",
  };
  auto bare = [](std::string_view e) {
    if (e.starts_with('?')) e.remove_prefix(1);
    if (e.ends_with('/')) e.remove_suffix(1);
    return e;
  };
  // The verbose output of the walk up to and including the visit of the
  // directory stopAt, without the entry leftOut.
  auto output = [&](std::string_view stopAt, std::string_view leftOut) {
    std::string out;
    for (std::string_view e : tree) {
      std::string_view path = bare(e);
      if (path == leftOut) continue;
      out += Plain.Trace(path);
      if (path == "top") out += Plain.NewContext();
      if (!e.ends_with('/')) out += Plain.Found(path.substr(path.rfind('/') + 1));
      if (path == stopAt) break;
    }
    return out;
  };

  const struct {
    FakeOp op;
    int nth;
    std::string_view dir;     // the directory being looked up or listed
    std::string_view target;  // the path the failing call is made on
    std::string_view opText;
    std::string_view call;
  } faults[] = {
      {FakeOp::Stat, 1, "top", "top", "stat", "stat"},
      {FakeOp::Stat, 2, "top", "top", "stat", "stat"},
      {FakeOp::Open, 0, "top", "top", "open", "readdir"},
      {FakeOp::Read, 0, "top", "top", "readdirent", "readdir"},
      {FakeOp::Lstat, 0, "top", "top/u0.mkv", "lstat", "lstat"},
      {FakeOp::Open, 0, "top/a", "top/a", "open", "readdir-nofollow"},
      {FakeOp::Read, 0, "top/a", "top/a", "readdirent", "readdir-nofollow"},
      {FakeOp::Lstat, 0, "top/a", "top/a/u1.mkv", "lstat", "lstat"},
      {FakeOp::Open, 0, "top/b/c", "top/b/c", "open", "readdir-nofollow"},
      {FakeOp::Read, 0, "top/b/c", "top/b/c", "readdirent", "readdir-nofollow"},
      {FakeOp::Lstat, 0, "top/b/c", "top/b/c/u3.mkv", "lstat", "lstat"},
  };

  for (const auto& f : faults) {
    for (const auto& e : errnos) {
      SCOPED_TRACE(::testing::Message()
                   << f.opText << " #" << f.nth << " " << f.target << ": " << e.text);
      FakeFileSystem fs;
      for (std::string_view entry : tree) {
        fs.AddLine((entry.starts_with('?') ? "?/r/" : "/r/") +
                   std::string(entry.substr(entry.starts_with('?'))));
      }
      std::string target = "/r/" + std::string(f.target);
      fs.Fail(f.op, target, e.errnum, f.nth);
      Outcome got = scan(fs, "/r", "top");

      if (f.op == FakeOp::Lstat && e.errnum == ENOENT) {
        // The entry vanished between listing and lookup: left out, no error.
        EXPECT_EQ(got.Out, output("", f.target));
        EXPECT_EQ(got.Err, "ok");
        continue;
      }
      EXPECT_EQ(got.Out, f.op == FakeOp::Stat ? "" : output(f.dir, ""));
      EXPECT_EQ(got.Err, std::string(f.opText) + " " + std::string(f.dir) + ": " + e.text);
      ASSERT_FALSE(fs.Calls().empty());
      std::string call(f.call);
      // Out of descriptors, the walk gives back what it holds and tries
      // again, last by the full name in one call that follows no link.
      if (e.errnum == EMFILE && f.op == FakeOp::Open && f.dir != "top") call = "readdir-beneath";
      EXPECT_EQ(fs.Calls().back(), call + " " + target);
      if (f.op == FakeOp::Stat) {
        EXPECT_EQ(fs.Calls().size(), static_cast<size_t>(f.nth));
      }
    }
  }
}

}  // namespace
}  // namespace vorn
