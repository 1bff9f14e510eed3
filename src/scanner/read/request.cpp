// Running a request: open (open_beneath.h), then load: list the directory,
// resolve the kinds the listing did not tell, sort, note the entries the
// walk enters and compose what it writes for each (compose.h). Whether the
// calls among those that may wait for storage slept is counted (fs.h).
#include "scanner/read/request.h"

#include <cerrno>
#include <new>
#include <string_view>

#include "scanner/read/open_beneath.h"

namespace vorn::scanner {

namespace {

// Entries of the largest directory whose messages are composed when it is
// read: a few hundred KiB at most.
constexpr size_t maxComposed = 4096;

// Reads the open directory fd into c, resolves the kinds the listing did
// not tell, and sorts.
void load(const ReadSetup& setup, const Request& r, Contents& c, int fd, std::span<char> buffer) {
  FileSystem& fs = setup.Fs;
  if (int e = fs.Read(fd, c.Entries, buffer)) {
    c.FailedOp = DirOp::Read;
    c.Errno = e;
    return;
  }
  // Where the listing did not tell an entry's kind, ask for its own status;
  // an entry that has vanished since is left out.
  for (size_t i = 0; i < c.Entries.Size();) {
    if (c.Entries.Kind(i) != EntryKind::Unknown) {
      ++i;
      continue;
    }
    std::string_view name = c.Entries.Name(i);
    EntryKind kind = EntryKind::Other;
    // ChildBase is the bytes of its full name before the name itself, as
    // for a subdirectory of that name.
    int e = r.ChildBase + name.size() >= PathLimit ? ENAMETOOLONG
                                                   : fs.Lstat(fd, CName(name).Get(), kind);
    if (e == ENOENT) {
      c.Entries.Remove(i);
      continue;
    }
    if (e != 0) {
      c.FailedOp = DirOp::Lstat;
      c.Errno = e;
      return;
    }
    c.Entries.SetKind(i, kind);
    ++i;
  }
  // While silent, only the order of the directories can show, through
  // which error comes first; files can be left unsorted.
  if (setup.Silent) c.Entries.KeepDirectories();
  c.Entries.Sort();
  for (size_t i = 0; i < c.Entries.Size(); ++i) {
    if (c.Entries.Kind(i) != EntryKind::Directory || c.Entries.Name(i).starts_with('.')) continue;
    auto index = static_cast<std::uint32_t>(i);
    c.Subdirs.Append(&index, 1);
  }
  // While silent nothing is written; a very large directory would be held
  // twice, its names and its messages, so the walk composes it as it goes.
  if (!setup.Silent && c.Entries.Size() <= maxComposed) {
    bool bare = r.IsStart && setup.Start == ".";
    ComposeAll(setup.Formats, c, bare ? std::string_view() : std::string_view(r.Walk));
  }
}

}  // namespace

void Run(const ReadSetup& setup, Request& r, bool ahead, std::span<char> buffer) {
  Contents& c = r.Got;
  c.ForgetRead();
  r.Fd = -1;
  r.Outcome = ReadOutcome::Read;
  SleepCount sleeps(r.CountSleeps);
  int fd = -1;
  int e = 0;
  // The system refuses a full name of PathLimit bytes or more. The walk
  // opens by the full name only where no descriptor is left (OpenFrom),
  // but keeps the limit everywhere, so that where it stops never depends
  // on how a directory was opened.
  if (r.FullLength >= PathLimit) {
    e = ENAMETOOLONG;
  } else {
    try {
      std::string_view path =
          r.IsStart ? std::string_view() : std::string_view(r.Walk).substr(r.PathAt);
      e = OpenFrom(setup.Fs, setup.Prefix, setup.Start, r.BaseFd, path, r.Walk, fd);
      if (e == 0) load(setup, r, c, fd, buffer);
    } catch (const std::bad_alloc&) {
      // Whatever was read is dropped, and with it the descriptor.
      if (fd >= 0) setup.Fs.Close(fd);
      fd = -1;
      c.ForgetRead();
      if (ahead) r.Outcome = ReadOutcome::NoMemory;
      e = ENOMEM;
    }
  }
  r.Slept = sleeps.Slept();
  if (ahead && OutOfDescriptors(e)) r.Outcome = ReadOutcome::NoDescriptors;
  if (e != 0) {
    c.FailedOp = DirOp::Open;
    c.Errno = e;
  } else if (c.Errno != 0 || c.Subdirs.Size() == 0) {
    setup.Fs.Close(fd);
  } else {
    r.Fd = fd;
  }
}

}  // namespace vorn::scanner
