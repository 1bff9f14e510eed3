// OpenFrom and its ways of opening: it forms the path from the ancestor
// first; a single element it opens with a plain open that follows no link,
// a longer path in one call that follows none (openInOneCall), or element
// by element (openElements) where the system refuses that call; from the
// start, by the full name, when no descriptor is left beside the start's.
#include "scanner/read/open_beneath.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace vorn::scanner {

namespace {

// Opens path below the open directory base in one call that follows no
// link, at any element; false when the system refuses that call.
bool openInOneCall(FileSystem& fs, int base, const char* path, int& fd, int& e) {
  e = fs.OpenBeneath(base, path, fd);
  // Refused (an old kernel, or a filter on system calls).
  if (e == ENOSYS || e == EPERM || e == E2BIG) return false;
  // A link met midway, or a directory on the way moved out from under
  // base meanwhile: reported as a link met at the end is, whatever the
  // kernel calls it, so that the report does not depend on which way the
  // directory was opened.
  if (e == ELOOP || e == EXDEV) e = ENOTDIR;
  return true;
}

// Opens the directories of path one after another from base, holding at
// most two descriptors at a time, each without following a link; closes
// base when it is the caller's own. Each element is cut out of path in
// place, so that nothing is allocated while a descriptor is open.
int openElements(FileSystem& fs, int base, bool ownBase, std::string& path, int& fd) {
  int at = base;
  bool own = ownBase;
  for (size_t begin = 0; begin <= path.size();) {
    size_t end = std::min(path.find('/', begin), path.size());
    if (end < path.size()) path[end] = '\0';
    int next = -1;
    int e = fs.Open(at, path.c_str() + begin, false, next);
    if (own) fs.Close(at);
    if (e != 0) return e;
    at = next;
    own = true;
    begin = end + 1;
  }
  fd = at;
  return 0;
}

}  // namespace

int OpenFrom(FileSystem& fs, const std::string& prefix, const std::string& start, int baseFd,
             std::string_view path, std::string_view walkPath, int& fd) {
  // Only the start may be reached through a symbolic link.
  auto openStart = [&](int& out) { return fs.Open(AT_FDCWD, (prefix + start).c_str(), true, out); };
  if (path.empty()) return openStart(fd);
  bool fromStart = baseFd < 0;
  // Formed before anything is opened, so that a lack of memory leaves
  // nothing open.
  std::string relative(path);
  // The full name, as the path limit counts it.
  std::string whole;
  if (fromStart) whole.append(prefix).append(walkPath);
  int base = baseFd;
  int e = 0;
  if (fromStart) {
    e = openStart(base);
    if (e != 0) return e;
  }
  if (path.find('/') == std::string_view::npos) {
    e = fs.Open(base, relative.c_str(), false, fd);
  } else if (!openInOneCall(fs, base, relative.c_str(), fd, e)) {
    // That call is refused: so would be the one by the full name below.
    // The elements close base as they go where it is the start's.
    return openElements(fs, base, fromStart, relative, fd);
  }
  if (!fromStart) return e;
  fs.Close(base);
  // No descriptor to spare beside the start's: one call from the working
  // directory by the full name, following no link at all, not even in the
  // root directory's own name. A start reached through a link, or a root
  // below one, then fails to open here; a link is never followed.
  if (OutOfDescriptors(e) && !openInOneCall(fs, AT_FDCWD, whole.c_str(), fd, e)) e = EMFILE;
  return e;
}

}  // namespace vorn::scanner
