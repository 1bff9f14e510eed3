// Feeds the decoder of the helper's records whatever a writer gone wrong
// could leave in the ring, and checks that every record it accepts lies
// within what was published and within the ring, so that a malformed one
// can only ever be refused; then writes the input's pieces through the
// writer and checks that they come back whole and in order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "check.h"
#include "scanner/read/channel.h"

using vorn::scanner::DecodeRecord;
using vorn::scanner::MaxPayload;
using vorn::scanner::Record;
using vorn::scanner::RecordHeader;
using vorn::scanner::RecordKind;
using vorn::scanner::Ring;
using vorn::scanner::RingBytes;
using vorn::scanner::RingWriter;

namespace {

// Decodes raw bytes as a ring of 4 KiB from the head and tail the input
// begins with.
void decodeRaw(const std::uint8_t* data, size_t size) {
  constexpr size_t ring = 4096;
  if (size < 16) return;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::memcpy(&head, data, 8);
  std::memcpy(&tail, data + 8, 8);
  // Near each other, as a writer's counters are, now and then.
  if ((tail & 1) != 0) tail = head + (tail >> 1) % (2 * ring);
  std::vector<char> bytes(ring, 0);
  std::memcpy(bytes.data(), data + 16, std::min(size - 16, ring));
  for (int taken = 0; taken < 64 && head != tail; ++taken) {
    Record r{};
    size_t used = 0;
    if (!DecodeRecord(bytes, head, tail, r, used)) return;
    FUZZ_CHECK(tail > head && used >= RecordHeader && used <= tail - head);
    FUZZ_CHECK(used % RecordHeader == 0);
    size_t offset = head & (ring - 1);
    FUZZ_CHECK(offset + used <= ring);
    FUZZ_CHECK(r.Payload.data() == bytes.data() + offset + RecordHeader);
    FUZZ_CHECK(RecordHeader + r.Payload.size() <= used);
    FUZZ_CHECK(r.Kind == RecordKind::Pad || r.Kind == RecordKind::Message ||
               r.Kind == RecordKind::Done || r.Kind == RecordKind::Failed);
    head += used;
  }
}

// Writes the input, cut at its zero bytes, as messages, taking each back
// before the next goes in, so that the writer never waits.
void roundTrip(const std::uint8_t* data, size_t size) {
  static std::unique_ptr<Ring> ring = std::make_unique<Ring>();
  static RingWriter writer(*ring, -1, -1);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t cut = std::min(input.find('\0'), input.size());
    std::string_view piece = input.substr(0, cut);
    input.remove_prefix(std::min(cut + 1, input.size()));
    if (piece.empty()) continue;
    FUZZ_CHECK(writer.Put(RecordKind::Message, piece));
    std::uint64_t head = ring->Head.load();
    std::uint64_t tail = ring->Tail.load();
    Record r{};
    size_t used = 0;
    FUZZ_CHECK(DecodeRecord({ring->Data, RingBytes}, head, tail, r, used));
    if (r.Kind == RecordKind::Pad) {
      head += used;
      FUZZ_CHECK(DecodeRecord({ring->Data, RingBytes}, head, tail, r, used));
    }
    FUZZ_CHECK(r.Kind == RecordKind::Message && r.Payload == piece);
    FUZZ_CHECK(head + used == tail);
    ring->Head.store(tail);
  }
  FUZZ_CHECK(!writer.Put(RecordKind::Message, std::string(MaxPayload + 1, 'x')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  decodeRaw(data, size);
  roundTrip(data, size);
  return 0;
}
