// The file-system calls of the walk, behind an interface so that tests can
// inject any failure for any path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::scanner {

/// An entry's own kind, as a directory listing reports it.
enum class EntryKind : std::uint8_t { Directory, Symlink, Other, Unknown };

/// The entries of one directory, names stored once in one packed buffer so
/// that a directory of a million entries costs no allocation per name.
class Listing {
 public:
  /// Forgets all entries, keeping the storage for the next directory.
  void Clear();
  /// Adds one entry; names may hold any bytes.
  void Add(std::string_view name, EntryKind kind);
  /// Number of entries.
  [[nodiscard]] size_t Size() const { return items_.size(); }
  /// The name of entry i.
  [[nodiscard]] std::string_view Name(size_t i) const {
    return {names_.data() + items_[i].offset, items_[i].length};
  }
  /// The kind of entry i.
  [[nodiscard]] EntryKind Kind(size_t i) const { return items_[i].kind; }
  /// Changes the kind of entry i.
  void SetKind(size_t i, EntryKind kind) { items_[i].kind = kind; }
  /// Drops entry i, keeping the order of the others.
  void Remove(size_t i);
  /// Orders the entries by name in plain byte order.
  void Sort();

 private:
  struct Item {
    std::uint64_t key;  // the eight name bytes being compared, big-endian
    std::uint32_t offset;
    std::uint32_t length : 24;
    EntryKind kind;
  };
  static_assert(sizeof(Item) == 16);
  void sortFrom(Item* first, Item* last, size_t depth);

  std::string names_;
  std::vector<Item> items_;
};

/// Which step of listing a directory failed.
enum class ListOp : std::uint8_t { Open, Read };

/// The outcome of listing a directory: Errno 0 on success.
struct ListResult {
  ListOp Op = ListOp::Open;
  int Errno = 0;
};

/// The file-system operations the walk needs; paths are full file names.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  /// Status of path, following symbolic links: 0, or an error number.
  virtual int Stat(const std::string& path, bool& isDirectory) = 0;
  /// The own status of path, not following a final symbolic link.
  virtual int Lstat(const std::string& path, EntryKind& kind) = 0;
  /// Appends every entry of the directory path except "." and "..", in the
  /// order the system returns them; follows a final symbolic link only when
  /// followLinks is set. On failure the entries added are meaningless.
  virtual ListResult ReadDir(const std::string& path, bool followLinks, Listing& out) = 0;
};

/// The real file system of this process.
FileSystem& RealFileSystem();

}  // namespace vorn::scanner
