#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "scanner/read/fs.h"

namespace vorn::scanner {
namespace {

// A kind that follows from the name, so that a sort that moves a name
// without its kind is caught.
EntryKind kindOf(const std::string& name) {
  return static_cast<EntryKind>(std::hash<std::string>{}(name) % 4);
}

// Fills listing with names, sorts it and checks it against std::sort of the
// same names, kinds included.
void expectSortedLikeStd(Listing& listing, std::vector<std::string> names) {
  listing.Clear();
  for (const std::string& n : names) listing.Add(n, kindOf(n));
  listing.Sort();
  std::sort(names.begin(), names.end());
  ASSERT_EQ(listing.Size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(listing.Name(i), names[i]) << "at " << i;
    ASSERT_EQ(listing.Kind(i), kindOf(names[i])) << "at " << i;
  }
}

std::vector<std::string> namesOf(const Listing& listing) {
  std::vector<std::string> out;
  for (size_t i = 0; i < listing.Size(); ++i) out.emplace_back(listing.Name(i));
  return out;
}

TEST(ListingTest, SortsInByteOrder) {
  const struct {
    std::vector<std::string> names, want;
  } cases[] = {
      {{"apple", "Zebra"}, {"Zebra", "apple"}},
      {{"Movie2", "Movie.extras", "Movie"}, {"Movie", "Movie.extras", "Movie2"}},
      {{"9", "10"}, {"10", "9"}},
      {{"a", "B"}, {"B", "a"}},
      {{"\xc3\xa9t\xc3\xa9", "zoo", "Zoo"}, {"Zoo", "zoo", "\xc3\xa9t\xc3\xa9"}},
      {{"abcdefghi", "abcdefgh", "abcdefg"}, {"abcdefg", "abcdefgh", "abcdefghi"}},
  };
  Listing listing;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.front());
    listing.Clear();
    for (const std::string& n : c.names) listing.Add(n, kindOf(n));
    listing.Sort();
    EXPECT_EQ(namesOf(listing), c.want);
    for (size_t i = 0; i < listing.Size(); ++i) EXPECT_EQ(listing.Kind(i), kindOf(c.want[i]));
  }
}

// Random listings of several shapes, each chosen to stress one part of a
// sort that compares four bytes at a time: ties that need a deeper look,
// names that end inside a block, and bytes compared as signed by mistake.
TEST(ListingTest, SortsRandomNamesLikeStdSort) {
  std::mt19937 rng(20240611);
  auto uniform = [&](size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng);
  };
  auto randomName = [&](std::string_view alphabet, size_t minLength, size_t maxLength) {
    std::string s(uniform(minLength, maxLength), ' ');
    for (char& c : s) c = alphabet[uniform(0, alphabet.size() - 1)];
    return s;
  };
  const std::string_view twoLetters = "ab";
  const std::string high("a\x7f\x80\xff\x00", 5);  // NUL ties with the padding after a name's end

  struct Shape {
    const char* name;
    std::function<std::string()> make;
  };
  const std::string base = randomName("abc", 40, 40);
  const std::vector<Shape> shapes = {
      {"two letters", [&] { return randomName(twoLetters, 1, 40); }},
      {"high bytes", [&] { return randomName(high, 1, 40); }},
      {"numbered",
       [&] {
         char buf[32];
         std::snprintf(buf, sizeof buf, "file%07zu", uniform(0, 300));
         return std::string(buf) + (uniform(0, 3) == 0 ? ".mkv" : "");
       }},
      {"prefixes of one name", [&] { return base.substr(0, uniform(1, 40)); }},
      {"lengths around block ends",
       [&] {
         static constexpr size_t lengths[] = {3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16, 17};
         std::string s = base.substr(0, lengths[uniform(0, 11)]);
         s.back() = twoLetters[uniform(0, 1)];
         return s;
       }},
  };

  Listing listing;  // reused, as the walk reuses one per depth
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (int round = 0; round < 300; ++round) {
      std::vector<std::string> names(uniform(0, round < 290 ? 64 : 3000));
      for (std::string& n : names) n = shape.make();
      expectSortedLikeStd(listing, names);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(ListingTest, RemovingKeepsOrder) {
  // The walk drops entries before it sorts, and must not disturb the rest.
  Listing listing;
  for (const char* n : {"e", "c", "a", "d", "b", "f", "g"}) listing.Add(n, EntryKind::Other);
  listing.SetKind(3, EntryKind::Directory);  // d
  listing.SetKind(4, EntryKind::Symlink);    // b
  listing.SetKind(6, EntryKind::Directory);  // g
  listing.Remove(1);                         // c
  listing.Remove(0);                         // e
  listing.Remove(listing.Size() - 1);        // g
  EXPECT_EQ(namesOf(listing), (std::vector<std::string>{"a", "d", "b", "f"}));
  listing.Sort();
  EXPECT_EQ(namesOf(listing), (std::vector<std::string>{"a", "b", "d", "f"}));
  EXPECT_EQ(listing.Kind(1), EntryKind::Symlink);
  EXPECT_EQ(listing.Kind(2), EntryKind::Directory);

  listing.Clear();
  for (const char* n : {"z", "y", "x", "w", "v"}) listing.Add(n, EntryKind::Other);
  listing.SetKind(0, EntryKind::Directory);
  listing.SetKind(3, EntryKind::Directory);
  listing.SetKind(4, EntryKind::Unknown);
  listing.KeepDirectories();
  EXPECT_EQ(namesOf(listing), (std::vector<std::string>{"z", "w"}));
  listing.Sort();
  EXPECT_EQ(namesOf(listing), (std::vector<std::string>{"w", "z"}));
}

// A buffer that cannot grow fails as operator new does: the process's
// new-handler is asked (a helper process's ends the helper) before
// bad_alloc, which is thrown at once where there is none.
TEST(PodBufferTest, GrowingOutOfMemoryAsksTheNewHandler) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process on a request this large";
#else
  static int asked = 0;
  const char value = 'x';
  // Read at run time, so that the compiler does not see the copy it guards.
  volatile size_t tooMany = size_t{1} << 60;
  std::new_handler before = std::set_new_handler([] {
    ++asked;
    throw std::bad_alloc();
  });
  PodBuffer<char> buffer;
  EXPECT_THROW(buffer.Append(&value, tooMany), std::bad_alloc);
  EXPECT_EQ(asked, 1);
  std::set_new_handler(nullptr);
  EXPECT_THROW(buffer.Append(&value, tooMany), std::bad_alloc);
  std::set_new_handler(before);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(buffer.Size(), 0u);
  buffer.Append(&value, 1);
  EXPECT_EQ(buffer.Size(), 1u);
#endif
}

}  // namespace
}  // namespace vorn::scanner
