// The scan as a user sees it: the built binary on small trees made on the
// spot, stdout, stderr and exit status compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "e2e/vorn.h"
#include "support/messages.h"
#include "support/temp_tree.h"
#include "support/worked_example.h"

namespace vorn::testing {
namespace {

// The worked example's media directory (a hidden cache, two titles whose
// names share a prefix, a symbolic link to one of them and a loose file),
// at the given place in the tree.
void buildMedia(TempTree& t, const std::string& at = "media") { t.Add(Under(at, kWorkedTree)); }

struct Case {
  std::vector<std::string> Args;
  std::string Cwd;
  std::string Out;
};

void runCases(const std::vector<Case>& cases, int status = 0) {
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.Args) + " in " + c.Cwd);
    ExpectRun(RunVorn(c.Args, c.Cwd), c.Out, "", status);
  }
}

// An absolute input: walk paths are relative to its parent, so the
// output does not depend on where the tree lives. A trailing slash and an
// output directory change nothing, and the output directory is not made.
TEST(Scan, WorkedExample) {
  TempTree t;
  buildMedia(t);
  const std::string media = t.Path("media");
  const std::string out = t.Path("out");
  runCases({
      {{media}, "", kWorkedStyled},
      {{"-v", media}, "", kWorkedStyledVerbose},
      {{"--disable-styling", media}, "", kWorkedPlain},
      {{"--disable-styling", "-v", media}, "", kWorkedPlainVerbose},
      {{media + "/"}, "", kWorkedStyled},
      {{"-v", media + "/"}, "", kWorkedStyledVerbose},
      {{media, out}, "", kWorkedStyled},
      {{media + "/", out, "-v"}, "", kWorkedStyledVerbose},
      {{media, t.Path("media/notes.txt")}, "", kWorkedStyled},
      {{"--silent", media}, "", ""},
      {{"--silent", "--verbose", media}, "", ""},
  });
  struct stat st {};
  EXPECT_NE(::lstat(out.c_str(), &st), 0) << "the output directory was created";
}

// From inside the media directory every top-level entry starts its own
// context, except Movie.extras, whose path begins with Movie.
TEST(Scan, WorkingDirectory) {
  TempTree t;
  buildMedia(t);
  const std::string media = t.Path("media");
  runCases({
      {{"-v", "--disable-styling", "."}, media, kWorkedFromDotVerbose},
      {{"-v", "--disable-styling"}, media, kWorkedFromDotVerbose},
      {{"-v", "--disable-styling", ""}, media, kWorkedFromDotVerbose},
      {{"-v", "--disable-styling", "./"}, media, kWorkedFromDotVerbose},
      // A relative input that climbs out and back names the same tree
      // under its own name.
      {{"-v", "--disable-styling", "../media"}, media, kWorkedPlainVerbose},
      {{"-v", "--disable-styling", "media"}, t.Root(), kWorkedPlainVerbose},
  });
}

// Relative inputs are split into a parent and a last element; only one
// trailing slash is taken off, so "a//" names the entry a inside a.
TEST(Scan, RelativeInputs) {
  TempTree t;
  buildMedia(t);
  t.Dir("a");
  t.File("a/top.mkv");
  t.Dir("a/a");
  t.File("a/a/inner.mkv");
  const std::string innerOfA = Plain.Trace("a") + Plain.NewContext() +  //
                               Plain.Trace("a/inner.mkv") + Plain.Found("inner.mkv");
  runCases({
      {{"-v", "--disable-styling", "media/Movie"},
       t.Root(),
       Plain.Trace("Movie") + Plain.NewContext() +                    //
           Plain.Trace("Movie/film.mkv") + Plain.Found("film.mkv") +  //
           Plain.Trace("Movie/film.srt") + Plain.Found("film.srt")},
      {{"-v", "--disable-styling", "../Movie.extras"},
       t.Path("media/Movie"),
       Plain.Trace("Movie.extras") + Plain.NewContext() +  //
           Plain.Trace("Movie.extras/clip.mkv") + Plain.Found("clip.mkv")},
      {{"-v", "--disable-styling", "a/"},
       t.Root(),
       Plain.Trace("a") + Plain.NewContext() +                        //
           Plain.Trace("a/a") +                                       //
           Plain.Trace("a/a/inner.mkv") + Plain.Found("inner.mkv") +  //
           Plain.Trace("a/top.mkv") + Plain.Found("top.mkv")},
      {{"-v", "--disable-styling", "a//"}, t.Root(), innerOfA},
      {{"-v", "--disable-styling", t.Root() + "//a//"}, "", innerOfA},
  });
}

// A hidden start path is reported once, without a trace or a context,
// whether it is a directory or a file.
TEST(Scan, HiddenStartPath) {
  TempTree t;
  t.Dir(".hidden");
  t.File(".hidden/film.mkv");
  t.File(".notes");
  runCases({
      {{"-v", "--disable-styling", "./.hidden"}, t.Root(), Plain.Hidden(".hidden")},
      {{"-v", "--disable-styling", ".hidden/"}, t.Root(), Plain.Hidden(".hidden")},
      {{"-v", "--disable-styling", t.Path(".notes")}, "", Plain.Hidden(".notes")},
      {{"-v", "./.hidden"}, t.Root(), Styled.Hidden(".hidden")},
  });
}

TEST(Scan, FileAsInput) {
  TempTree t;
  buildMedia(t);
  runCases({
      {{"-v", "--disable-styling", "media/notes.txt"},
       t.Root(),
       Plain.Trace("notes.txt") + Plain.NewContext() + Plain.Found("notes.txt")},
      {{t.Path("media/Movie/film.mkv")}, "", Styled.Found("film.mkv")},
  });
}

// Given as the input, a link is followed and walked under its own name;
// inside the tree, links to anything are reported and never followed.
TEST(Scan, SymbolicLinks) {
  TempTree t;
  buildMedia(t);
  t.Symlink("shows", "media");
  t.Symlink("latest-notes", "media/notes.txt");
  t.Dir("lib");
  t.Symlink("lib/to-dir", "../media");
  t.Symlink("lib/to-file", "../media/notes.txt");
  t.Symlink("lib/dangling", "nowhere");
  t.Symlink("lib/self", "self");
  runCases({
      {{"--disable-styling", t.Path("shows")},
       "",
       Plain.Hidden("shows/.cache") + Plain.Found("film.mkv") + Plain.Found("film.srt") +
           Plain.Found("clip.mkv") + Plain.Symlink("shows/latest") + Plain.Found("notes.txt")},
      {{"-v", "--disable-styling", "latest-notes"},
       t.Root(),
       Plain.Trace("latest-notes") + Plain.NewContext() + Plain.Found("latest-notes")},
      {{"-v", "--disable-styling", "lib"},
       t.Root(),
       Plain.Trace("lib") + Plain.NewContext() +                          //
           Plain.Trace("lib/dangling") + Plain.Symlink("lib/dangling") +  //
           Plain.Trace("lib/self") + Plain.Symlink("lib/self") +          //
           Plain.Trace("lib/to-dir") + Plain.Symlink("lib/to-dir") +      //
           Plain.Trace("lib/to-file") + Plain.Symlink("lib/to-file")},
  });
}

// A start path that cannot be looked up ends the run before anything else
// is written, with the error line alone: red until the options have been
// applied, plain with --disable-styling, and never silenced.
TEST(Scan, StartPathErrors) {
  TempTree t;
  t.Symlink("dangling", "nowhere");
  t.Symlink("loop", "loop");
  t.Symlink("ping", "pong");
  t.Symlink("pong", "ping");
  t.File("notes");
  t.Dir("bad\xfe");
  const std::string root = t.Root();
  runCases(
      {
          {{"dangling"}, root, Styled.Error("stat dangling: no such file or directory")},
          {{"-v", "dangling"}, root, Styled.Error("stat dangling: no such file or directory")},
          {{"--disable-styling", t.Path("dangling")},
           "",
           Plain.Error("stat dangling: no such file or directory")},
          {{"loop"}, root, Styled.Error("stat loop: too many levels of symbolic links")},
          {{"ping/"}, root, Styled.Error("stat ping: too many levels of symbolic links")},
          {{"--silent", "missing/x"}, root, Styled.Error("stat x: no such file or directory")},
          {{"--silent", "--disable-styling", "missing/x"},
           root,
           Plain.Error("stat x: no such file or directory")},
          {{"-s", "-v", "missing/x"}, root, Styled.Error("stat x: no such file or directory")},
          {{"--disable-styling", "notes/x"}, root, Plain.Error("stat x: not a directory")},
          {{"--disable-styling", ".."}, root, Plain.Error("stat ..: invalid argument")},
          {{"--disable-styling", t.Path("bad\xfe")},
           "",
           Plain.Error("stat bad\xfe: invalid argument")},
      },
      1);
}

// Anything that is neither a directory nor a link is a media file. A fifo
// must never be opened: with no writer the run would block.
TEST(Scan, FifoAndSocket) {
  TempTree t;
  t.Dir("specials");
  t.Fifo("specials/pipe");
  t.Socket("specials/sock");
  t.File("specials/x.mkv");
  runCases({
      {{"--disable-styling", "specials"},
       t.Root(),
       Plain.Found("pipe") + Plain.Found("sock") + Plain.Found("x.mkv")},
      {{"-v", "--disable-styling", "specials/pipe"},
       t.Root(),
       Plain.Trace("pipe") + Plain.NewContext() + Plain.Found("pipe")},
      {{"-v", "--disable-styling", t.Path("specials/sock")},
       "",
       Plain.Trace("sock") + Plain.NewContext() + Plain.Found("sock")},
  });
}

// Byte order puts digits before upper case before lower case, and Movie
// before Movie.extras before Movie2; Movie's subtree comes before its next
// sibling even though "/" sorts after ".". Both later Movie names stay in
// Movie's context: the test is on text, not on path elements.
TEST(Scan, ByteOrderAndContexts) {
  TempTree t;
  t.Dir("order");
  t.File("order/apple");
  t.File("order/Zebra");
  t.File("order/Movie2");
  t.Dir("order/Movie.extras");
  t.File("order/Movie.extras/a.mkv");
  t.Dir("order/Movie");
  t.File("order/Movie/zz.mkv");
  t.File("order/9");
  t.File("order/10");
  runCases({
      {{"-v", "--disable-styling", "."},
       t.Path("order"),
       Plain.Trace(".") + Plain.NewContext() +                                 //
           Plain.Trace("10") + Plain.NewContext() + Plain.Found("10") +        //
           Plain.Trace("9") + Plain.NewContext() + Plain.Found("9") +          //
           Plain.Trace("Movie") + Plain.NewContext() +                         //
           Plain.Trace("Movie/zz.mkv") + Plain.Found("zz.mkv") +               //
           Plain.Trace("Movie.extras") +                                       //
           Plain.Trace("Movie.extras/a.mkv") + Plain.Found("a.mkv") +          //
           Plain.Trace("Movie2") + Plain.Found("Movie2") +                     //
           Plain.Trace("Zebra") + Plain.NewContext() + Plain.Found("Zebra") +  //
           Plain.Trace("apple") + Plain.NewContext() + Plain.Found("apple")},
  });
}

// A file whose name is not UTF-8 is reported as it is; a directory with
// such a name is traced and then refused, which ends the run.
TEST(Scan, NonUtf8Names) {
  TempTree t;
  t.Dir("media");
  t.File("media/a.mkv");
  t.File("media/bad\xff.mkv");
  t.Dir("media/dir\xfe");
  t.File("media/dir\xfe/inner.mkv");
  t.File("media/z.mkv");
  runCases(
      {
          {{"-v", "--disable-styling", "media"},
           t.Root(),
           Plain.Trace("media") + Plain.NewContext() +                          //
               Plain.Trace("media/a.mkv") + Plain.Found("a.mkv") +              //
               Plain.Trace("media/bad\xff.mkv") + Plain.Found("bad\xff.mkv") +  //
               Plain.Trace("media/dir\xfe") +                                   //
               Plain.Error("readdir media/dir\xfe: invalid argument")},
          {{"media"},
           t.Root(),
           Styled.Found("a.mkv") + Styled.Found("bad\xff.mkv") +
               Styled.Error("readdir media/dir\xfe: invalid argument")},
      },
      1);
}

// File names reach the output untouched: a "%" is not a placeholder, and
// escape bytes and line feeds are not filtered.
TEST(Scan, NamesWrittenRaw) {
  TempTree t;
  t.Dir("raw");
  t.File("raw/\x1b[31mred.mkv");
  t.Dir("raw/%d");
  t.File("raw/%d/f.mkv");
  t.File("raw/%v%s.mkv");
  t.Symlink("raw/%v-link", "x");
  t.File("raw/line\nbreak.mkv");
  t.File("raw/.%v");
  runCases({
      {{"-v", "--disable-styling", "raw"},
       t.Root(),
       Plain.Trace("raw") + Plain.NewContext() +                                  //
           Plain.Trace("raw/\x1b[31mred.mkv") + Plain.Found("\x1b[31mred.mkv") +  //
           Plain.Trace("raw/%d") +                                                //
           Plain.Trace("raw/%d/f.mkv") + Plain.Found("f.mkv") +                   //
           Plain.Trace("raw/%v%s.mkv") + Plain.Found("%v%s.mkv") +                //
           Plain.Trace("raw/%v-link") + Plain.Symlink("raw/%v-link") +            //
           Plain.Hidden("raw/.%v") +                                              //
           Plain.Trace("raw/line\nbreak.mkv") + Plain.Found("line\nbreak.mkv")},
      {{"raw"},
       t.Root(),
       Styled.Found("\x1b[31mred.mkv") +    //
           Styled.Found("f.mkv") +          //
           Styled.Found("%v%s.mkv") +       //
           Styled.Symlink("raw/%v-link") +  //
           Styled.Hidden("raw/.%v") +       //
           Styled.Found("line\nbreak.mkv")},
  });
}

// A directory that cannot be opened ends the run after everything before
// it in walk order, its own trace included, has been reported.
TEST(Scan, UnreadableDirectory) {
  TempTree t;
  t.Dir("media");
  t.File("media/a.mkv");
  t.Dir("media/b");
  t.File("media/b/c.mkv");
  t.File("media/c.mkv");
  t.Chmod("media/b", 0);
  t.Dir("locked");
  t.File("locked/x.mkv");
  t.Chmod("locked", 0);
  // The build directory need not be open to nobody; the tree is.
  t.Copy("vorn", VORN_BINARY, 0755);

  const bool drop = ::geteuid() == 0;
  std::string why =
      WhyPermissionsUntestable(t.Path("vorn"), t.Path("media"), t.Path("media/b"), drop);
  if (!why.empty()) GTEST_SKIP() << why;

  struct Row {
    std::vector<std::string> Args;
    std::string Out;
  };
  const std::vector<Row> rows = {
      {{"-v", "--disable-styling", "media"},
       Plain.Trace("media") + Plain.NewContext() +              //
           Plain.Trace("media/a.mkv") + Plain.Found("a.mkv") +  //
           Plain.Trace("media/b") +                             //
           Plain.Error("open media/b: permission denied")},
      {{"media"}, Styled.Found("a.mkv") + Styled.Error("open media/b: permission denied")},
      {{"-v", "--disable-styling", "locked"},
       Plain.Trace("locked") + Plain.NewContext() +  //
           Plain.Error("open locked: permission denied")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Describe(row.Args));
    RunOptions options;
    options.Program = t.Path("vorn");
    options.Args = row.Args;
    options.Cwd = t.Root();
    options.DropPrivileges = drop;
    options.Timeout = std::chrono::seconds(10);
    ExpectRun(RunProgram(options), row.Out, "", 1);
  }
}

}  // namespace
}  // namespace vorn::testing
