// The one-way channel by which a helper process hands the walk's messages,
// and its outcome, to the process that writes them. A ring of records in
// memory that both map, with one writer and one reader: the writer copies a
// record in and publishes it by a release store of the ring's tail, the
// reader checks it, uses it in place and frees it by a release store of the
// head. Neither side ever waits on a lock the other could die holding: a
// side that finds nothing to do says it sleeps, in the ring, and the other
// wakes it through an eventfd. The reader's wait also watches a descriptor
// that reaches end of file when the writer's process ends, so that a dead
// writer is never waited for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorn::scanner {

/// What a record says.
enum class RecordKind : std::uint8_t {
  Pad = 1,      // fills the ring's end, so that no record wraps around it
  Message = 2,  // one message, to be written in one piece
  Done = 3,     // the walk completed
  Failed = 4,   // the walk ended at a failure: the record holds its text
};

/// Bytes before every record's payload: its length, its kind, and padding
/// that keeps the next record aligned.
constexpr size_t RecordHeader = 8;

/// The ring's bytes, a power of two; a record takes at most half of them.
/// Enough for a thousand messages or more, so that the walk's writes and
/// the helper's work overlap in bursts; small beside the walk's own
/// memory, as every page of it is touched and charged to the process
/// (twice this read a media library no faster, and held 0.3 MiB more).
#ifdef VORN_FORCE_READERS
// The test build: one page, so that every test sees the ring full and its
// records wrap, and a helper is still there, held, while its output waits
// to be read.
constexpr size_t RingBytes = size_t{4} << 10;
#else
constexpr size_t RingBytes = size_t{128} << 10;
#endif
constexpr size_t MaxPayload = RingBytes / 2 - RecordHeader;

/// The memory that both sides map, laid out so that each side's counter
/// sits on a cache line of its own.
struct Ring {
  alignas(64) std::atomic<std::uint64_t> Tail{0};  // bytes published: the writer's
  alignas(64) std::atomic<std::uint64_t> Head{0};  // bytes taken: the reader's
  alignas(64) std::atomic<std::uint32_t> ReaderAsleep{0};
  std::atomic<std::uint32_t> WriterAsleep{0};
  // Set by a writer that cannot go on (out of memory) just before it ends:
  // its walk is to be taken up by the reader's process alone.
  std::atomic<std::uint32_t> GaveUp{0};
  alignas(64) char Data[RingBytes];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

/// One record taken from the ring, valid until the reader frees it.
struct Record {
  RecordKind Kind;
  std::string_view Payload;
};

/// Checks the record at offset head of data, with tail the bytes
/// published: its kind, its length within what was published and within
/// the ring's end. On success sets out and size (the bytes it takes, header
/// and padding included) and returns true; false for a malformed record,
/// which only a writer gone wrong can leave.
bool DecodeRecord(std::span<const char> data, std::uint64_t head, std::uint64_t tail, Record& out,
                  size_t& size);

/// The writing side, in the helper process.
class RingWriter {
 public:
  /// wake is the eventfd that wakes the reader; woken the one that wakes
  /// this writer.
  RingWriter(Ring& ring, int wake, int woken) : ring_(ring), wake_(wake), woken_(woken) {}

  /// Copies one record in and publishes it, waiting for room while the
  /// reader is behind. False where payload exceeds MaxPayload.
  bool Put(RecordKind kind, std::string_view payload);

 private:
  void waitForRoom(size_t size);

  Ring& ring_;
  int wake_;
  int woken_;
  std::uint64_t tail_ = 0;  // the writer's copy of Tail
};

/// The reading side, in the process that writes the messages.
class RingReader {
 public:
  /// woken is the eventfd that wakes this reader; wake the one that wakes
  /// the writer; ended a descriptor that becomes readable (end of file)
  /// when the writer's process has ended.
  RingReader(Ring& ring, int woken, int wake, int ended)
      : ring_(ring), woken_(woken), wake_(wake), ended_(ended) {}

  /// What Next found.
  enum class Got : std::uint8_t { Record, WriterEnded, Malformed };

  /// Waits for the next record. Got::Record sets out, which stays valid
  /// until Free. Once the writer has ended, what it published before is
  /// still handed out, then WriterEnded. Where watchOutput is set, the wait
  /// also watches standard output (log::EndIfOutputGone).
  Got Next(Record& out, bool watchOutput);
  /// Gives the room of the record Next handed out back to the writer.
  void Free();

 private:
  void wait(bool watchOutput);

  Ring& ring_;
  int woken_;
  int wake_;
  int ended_;
  std::uint64_t head_ = 0;    // the reader's copy of Head
  size_t pending_ = 0;        // bytes of the record handed out, not yet freed
  bool writerEnded_ = false;  // ended_ was seen at end of file
  bool outputGone_ = false;   // standard output's reader was seen gone
};

}  // namespace vorn::scanner
