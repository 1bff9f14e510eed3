#include <algorithm>
#include <cstring>

#include "scanner/fs.h"

namespace vorn::scanner {

void Listing::Clear() {
  names_.Clear();
  items_.Clear();
}

void Listing::Add(std::string_view name, EntryKind kind) {
  Item item{};
  item.offset = static_cast<std::uint32_t>(names_.Size());
  item.length = static_cast<std::uint32_t>(name.size());
  item.kind = kind;
  names_.Append(name.data(), name.size());
  items_.Append(&item, 1);
}

void Listing::Remove(size_t i) { items_.Erase(i); }

namespace {

// The name bytes from depth on, as a big-endian number, padded with zero
// bytes past the end, so that numeric order is byte order of the names.
std::uint64_t keyAt(const char* name, size_t length, size_t depth) {
  std::uint64_t key = 0;
  size_t left = length > depth ? length - depth : 0;
  if (left >= 8) {
    std::memcpy(&key, name + depth, 8);
    return __builtin_bswap64(key);
  }
  for (size_t i = 0; i < 8; ++i) {
    key <<= 8;
    if (i < left) key |= static_cast<unsigned char>(name[depth + i]);
  }
  return key;
}

}  // namespace

// Byte order without comparing whole strings: sort by eight bytes at a time
// and go deeper only where those bytes tie. Names that share a long prefix
// (file0000001, file0000002, ...) then cost a few integer sorts rather than
// millions of string comparisons.
void Listing::sortFrom(Item* first, Item* last, size_t depth) {
  for (Item* it = first; it != last; ++it) it->key = keyAt(names_.Data() + it->offset, it->length, depth);
  // Among equal keys the shorter name comes first: it is a prefix of the longer one.
  std::sort(first, last, [](const Item& a, const Item& b) {
    return a.key != b.key ? a.key < b.key : a.length < b.length;
  });
  for (Item* run = first; run != last;) {
    Item* end = run + 1;
    while (end != last && end->key == run->key) ++end;
    // Names that end within these eight bytes are placed already; the rest tie.
    Item* longer = run;
    while (longer != end && longer->length <= depth + 8) ++longer;
    if (end - longer > 1) sortFrom(longer, end, depth + 8);
    run = end;
  }
}

void Listing::Sort() {
  if (items_.Size() > 1) sortFrom(items_.Data(), items_.Data() + items_.Size(), 0);
}

}  // namespace vorn::scanner
