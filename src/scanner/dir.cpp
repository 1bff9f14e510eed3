// The directory record's few functions: forgetting what a read gave, making
// a record new again for reuse, the slot value of a subdirectory the walk
// is done with, and the test of a name the walk may enter.
#include "scanner/dir.h"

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

void Dir::ForgetRead() {
  Entries.Clear();
  FailedOp = DirOp::Open;
  Errno = 0;
  Subdirs.Clear();
  Children.clear();
  Out.clear();
  Pieces.Clear();
}

void Dir::Reset() {
  Parent = nullptr;
  NameIndex = Ordinal = FullLength = ChildBase = 0;
  ForgetRead();
  Fd = -1;
  FdUsers = OpensLeft = 0;
  LruPrev = LruNext = nullptr;
  State = DirState::Unread;
  Offered = false;
  Next = NextSub = 0;
}

}  // namespace vorn::scanner
