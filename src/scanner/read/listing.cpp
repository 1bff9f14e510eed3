// Building a listing, and putting it in byte order: sortFrom sorts on four
// name bytes at a time, kept in each entry (keyAt), and goes deeper only
// where they tie.
#include <algorithm>
#include <cstring>

#include "scanner/read/listing.h"

namespace vorn::scanner {

void Listing::Clear() {
  names_.Clear();
  items_.Clear();
}

void Listing::Add(std::string_view name, EntryKind kind) {
  Item item{};
  item.Offset = static_cast<std::uint32_t>(names_.Size());
  item.LengthAndKind =
      static_cast<std::uint32_t>(name.size()) << 8 | static_cast<std::uint32_t>(kind);
  names_.Append(name.data(), name.size());
  items_.Append(&item, 1);
}

void Listing::Remove(size_t i) { items_.Erase(i); }

void Listing::KeepDirectories() {
  Item* items = items_.Data();
  size_t kept = 0;
  for (size_t i = 0; i < items_.Size(); ++i) {
    if (Kind(i) == EntryKind::Directory) items[kept++] = items[i];
  }
  items_.Truncate(kept);
}

namespace {

constexpr size_t keyBytes = 4;

// The name bytes from depth on, as a big-endian number padded with zero
// bytes past the end, so that numeric order is byte order.
std::uint32_t keyAt(const char* name, size_t length, size_t depth) {
  size_t left = length > depth ? length - depth : 0;
  if (left >= keyBytes) {
    std::uint32_t key = 0;
    std::memcpy(&key, name + depth, keyBytes);
    return __builtin_bswap32(key);
  }
  std::uint32_t key = 0;
  for (size_t i = 0; i < keyBytes; ++i) {
    key <<= 8;
    if (i < left) key |= static_cast<unsigned char>(name[depth + i]);
  }
  return key;
}

}  // namespace

// Byte order without comparing whole strings: sort by four bytes at a time,
// cached in the entry, and go deeper only where those bytes tie. Names that
// share a long prefix (file0000001, file0000002, ...) then cost a few
// integer sorts rather than millions of string comparisons.
void Listing::sortFrom(Item* first, Item* last, size_t depth) {
  const char* names = names_.Data();
  for (;;) {
    bool allEqual = true;
    for (Item* it = first; it != last; ++it) {
      it->Key = keyAt(names + it->Offset, it->Length(), depth);
      allEqual = allEqual && it->Key == first->Key && it->Length() > depth + keyBytes;
    }
    if (!allEqual) break;
    // A common prefix: nothing to order here, look further into the names.
    depth += keyBytes;
  }
  // Among equal keys the shorter name comes first: it is a prefix of the longer one.
  std::sort(first, last, [](const Item& a, const Item& b) {
    return a.Key != b.Key ? a.Key < b.Key : a.Length() < b.Length();
  });
  for (Item* run = first; run != last;) {
    Item* end = run + 1;
    while (end != last && end->Key == run->Key) ++end;
    // Names that end within these bytes are placed already: the key pads
    // a short name with zero bytes, which no name holds, so at most one
    // name of the run ends there, and it comes first. The rest tie.
    Item* firstUnplaced = run;
    while (firstUnplaced != end && firstUnplaced->Length() <= depth + keyBytes) ++firstUnplaced;
    if (end - firstUnplaced > 1) sortFrom(firstUnplaced, end, depth + keyBytes);
    run = end;
  }
}

void Listing::Sort() {
  if (items_.Size() > 1) sortFrom(items_.Data(), items_.Data() + items_.Size(), 0);
}

}  // namespace vorn::scanner
