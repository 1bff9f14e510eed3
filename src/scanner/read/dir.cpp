// The directory record's few functions: forgetting or trading what a read
// gave, making a record new again for reuse, the slot value of a
// subdirectory the walk is done with, and the test of a name the walk may
// enter.
#include "scanner/read/dir.h"

#include <utility>

#include "base/utf8.h"

namespace vorn::scanner {

namespace {

Dir ConsumedSlot;

}  // namespace

Dir* ConsumedDir() { return &ConsumedSlot; }

bool ValidName(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    if (name[i] == '\0') return false;
    char32_t c = 0;
    size_t n = DecodeUtf8(name, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void Contents::ForgetRead() {
  Entries.Clear();
  FailedOp = DirOp::Open;
  Errno = 0;
  Subdirs.Clear();
  Out.clear();
  Pieces.Clear();
}

void Contents::Swap(Contents& other) noexcept {
  Entries.Swap(other.Entries);
  std::swap(FailedOp, other.FailedOp);
  std::swap(Errno, other.Errno);
  Subdirs.Swap(other.Subdirs);
  Out.swap(other.Out);
  Pieces.Swap(other.Pieces);
}

void Dir::Reset() {
  Parent = nullptr;
  NameIndex = Ordinal = Depth = FullLength = ChildBase = 0;
  ForgetRead();
  Children.clear();
  Asked = nullptr;
  Ahead = false;
  AheadBytes = 0;
  Fd = -1;
  FdUsers = OpensLeft = 0;
  LruPrev = LruNext = nullptr;
  State = DirState::Unread;
  Offered = false;
  Reused = false;
  Next = NextSub = 0;
}

}  // namespace vorn::scanner
