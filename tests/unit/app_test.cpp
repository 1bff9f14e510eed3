#include "main/app.h"

#include <string>

#include <gtest/gtest.h>

namespace vorn::app {
namespace {

TEST(SplitInputTest, SplitsIntoRootDirectoryAndStartPath) {
  struct Row {
    std::string input;
    std::string root;
    std::string start;
  };
  const Row rows[] = {
      {"", ".", "."},
      {".", ".", "."},
      {"/", "/", "."},
      {"a", ".", "a"},
      {"a/", ".", "a"},
      {"/a/b", "/a", "b"},
      {"/a/b/", "/a", "b"},
      {"../x", "..", "x"},
      {"./.hidden", ".", ".hidden"},
      // The start path is never cleaned: the walk refuses these itself.
      {"..", ".", ".."},
      {"a/..", "a", ".."},
      {"//", "/", "/"},
      {"///", "/", "/"},
      // Only one trailing slash goes before the split.
      {"a//", "a", "a"},
      // The root directory is cleaned lexically.
      {"a//b/./c/../d", "a/b", "d"},
      {"a/b/../../c/d", "c", "d"},
      {"x/../y", ".", "y"},
      {"/../x", "/", "x"},
      {"/a/../../b/x", "/b", "x"},
      {"../../a/b", "../../a", "b"},
      {"../a/../../b/x", "../../b", "x"},
      {"./../x", "..", "x"},
      {"..a/.b/x", "..a/.b", "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("input \"" + row.input + "\"");
    Location got = SplitInput(row.input);
    EXPECT_EQ(got.RootDir, row.root);
    EXPECT_EQ(got.StartPath, row.start);
  }
}

}  // namespace
}  // namespace vorn::app
