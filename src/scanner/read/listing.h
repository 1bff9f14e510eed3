// The entries of one directory, packed for cheap storage and sorting
// (Listing), in growable arrays of plain values (PodBuffer).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vorn::scanner {

/// An entry's own kind, as a directory listing reports it.
enum class EntryKind : std::uint8_t { Directory, Symlink, Other, Unknown };

/// A growable array of plain values that grows with realloc, so that a
/// large array is moved by the kernel's page remapping instead of being
/// copied, and never exists twice at its peak size.
template <typename T>
class PodBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodBuffer() = default;
  PodBuffer(const PodBuffer&) = delete;
  PodBuffer& operator=(const PodBuffer&) = delete;
  PodBuffer(PodBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PodBuffer& operator=(PodBuffer&&) = delete;
  ~PodBuffer() { std::free(data_); }

  /// Appends count values, growing the storage when needed.
  void Append(const T* values, size_t count) {
    // Nothing to copy, and the storage may not exist yet: memcpy must not
    // see a null pointer even for zero bytes.
    if (count == 0) return;
    if (size_ + count > capacity_) grow(size_ + count);
    std::memcpy(static_cast<void*>(data_ + size_), values, count * sizeof(T));
    size_ += count;
  }
  void Clear() { size_ = 0; }
  /// Trades contents and storage with other.
  void Swap(PodBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  /// Keeps the first count values.
  void Truncate(size_t count) { size_ = count < size_ ? count : size_; }
  /// Drops element i, keeping the order of the others.
  void Erase(size_t i) {
    std::memmove(static_cast<void*>(data_ + i), data_ + i + 1, (size_ - i - 1) * sizeof(T));
    --size_;
  }
  [[nodiscard]] size_t Size() const { return size_; }
  /// Values the storage holds without growing.
  [[nodiscard]] size_t Capacity() const { return capacity_; }
  [[nodiscard]] T* Data() { return data_; }
  [[nodiscard]] const T* Data() const { return data_; }

 private:
  void grow(size_t needed) {
    size_t capacity = capacity_ < 64 ? 64 : capacity_ * 2;
    while (capacity < needed) capacity *= 2;
    // Out of memory, as operator new does: the process's new-handler
    // decides (it may give memory back, throw, or end a helper process),
    // so that this array fails as every other allocation does.
    void* grown = nullptr;
    for (;;) {
      grown = std::realloc(data_, capacity * sizeof(T));
      if (grown != nullptr) break;
      std::new_handler handler = std::get_new_handler();
      if (handler == nullptr) throw std::bad_alloc();
      handler();
    }
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

/// The entries of one directory, names stored once in one packed buffer so
/// that a directory of a million entries costs no allocation per name.
class Listing {
 public:
  /// Forgets all entries, keeping the storage for the next directory.
  void Clear();
  /// Trades entries and storage with other.
  void Swap(Listing& other) noexcept {
    names_.Swap(other.names_);
    items_.Swap(other.items_);
  }
  /// Adds one entry; names may hold any bytes.
  void Add(std::string_view name, EntryKind kind);
  /// Number of entries.
  [[nodiscard]] size_t Size() const { return items_.Size(); }
  /// The bytes the entries take: names and per-entry records.
  [[nodiscard]] size_t Bytes() const { return names_.Size() + items_.Size() * sizeof(Item); }
  /// The bytes its storage holds, used or not.
  [[nodiscard]] size_t CapacityBytes() const {
    return names_.Capacity() + items_.Capacity() * sizeof(Item);
  }
  /// The name of entry i.
  [[nodiscard]] std::string_view Name(size_t i) const {
    const Item& item = items_.Data()[i];
    return {names_.Data() + item.Offset, item.Length()};
  }
  /// The kind of entry i.
  [[nodiscard]] EntryKind Kind(size_t i) const {
    return static_cast<EntryKind>(items_.Data()[i].LengthAndKind & 0xFF);
  }
  /// Changes the kind of entry i.
  void SetKind(size_t i, EntryKind kind) {
    Item& item = items_.Data()[i];
    item.LengthAndKind = (item.LengthAndKind & ~0xFFu) | static_cast<std::uint32_t>(kind);
  }
  /// Drops entry i, keeping the order of the others.
  void Remove(size_t i);
  /// Drops every entry that is not a directory, keeping the order of the others.
  void KeepDirectories();
  /// Orders the entries by name in plain byte order.
  void Sort();

 private:
  // Twelve bytes an entry: a million entries cost 12 MB besides their names.
  struct Item {
    std::uint32_t Key;  // four name bytes being compared, big-endian
    std::uint32_t Offset;
    std::uint32_t LengthAndKind;  // name length << 8 | kind
    [[nodiscard]] std::uint32_t Length() const { return LengthAndKind >> 8; }
  };
  static_assert(sizeof(Item) == 12);
  void sortFrom(Item* first, Item* last, size_t depth);

  PodBuffer<char> names_;
  PodBuffer<Item> items_;
};

}  // namespace vorn::scanner
