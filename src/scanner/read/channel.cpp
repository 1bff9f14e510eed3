#include "scanner/read/channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "log/log.h"

namespace vorn::scanner {

namespace {

static_assert((RingBytes & (RingBytes - 1)) == 0, "offsets are taken modulo the ring's size");

// How long a side that finds nothing to do looks again before it sleeps.
// A walk writes its messages in bursts, one directory at a time: a reader
// that slept at every gap would cost the writer a wake-up (a system call)
// for nearly every message.
constexpr auto spinFor = std::chrono::microseconds(30);

// How often a writer waiting for room looks whether it should go on
// waiting: its reader ending kills it, so this only bounds a lost wake-up.
constexpr int writerWaitMs = 100;

constexpr size_t aligned(size_t n) { return (n + RecordHeader - 1) & ~(RecordHeader - 1); }

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits, by spinning a little, for ready() to hold; false if it did not.
template <typename Ready>
bool spinUntil(Ready ready) {
  auto until = std::chrono::steady_clock::now() + spinFor;
  for (unsigned i = 0;; ++i) {
    if (ready()) return true;
    relax();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return false;
  }
}

void wakeUp(std::atomic<std::uint32_t>& asleep, int fd) {
  if (asleep.load() != 0 && asleep.exchange(0) != 0) {
    // Fails only where the counter is full: the sleeper is woken anyway.
    (void)::eventfd_write(fd, 1);
  }
}

void drain(int fd) {
  eventfd_t value = 0;
  (void)::eventfd_read(fd, &value);
}

}  // namespace

bool DecodeRecord(std::span<const char> data, std::uint64_t head, std::uint64_t tail, Record& out,
                  size_t& size) {
  if (tail < head || tail - head > data.size()) return false;
  std::uint64_t available = tail - head;
  size_t offset = static_cast<size_t>(head & (data.size() - 1));
  if (offset % RecordHeader != 0 || available < RecordHeader) return false;
  std::uint32_t length = 0;
  std::memcpy(&length, data.data() + offset, sizeof length);
  auto kind = static_cast<RecordKind>(data[offset + sizeof length]);
  if (kind == RecordKind::Pad) {
    size = data.size() - offset;
    if (length != size - RecordHeader) return false;
  } else {
    if (length > MaxPayload) return false;
    size = aligned(RecordHeader + length);
    if (offset + size > data.size()) return false;
    bool lengthFits = false;
    switch (kind) {
      case RecordKind::Message:
      case RecordKind::Failed: lengthFits = length > 0; break;
      case RecordKind::Done: lengthFits = length == 0; break;
      default: return false;
    }
    if (!lengthFits) return false;
  }
  if (size > available) return false;
  out = {kind, std::string_view(data.data() + offset + RecordHeader, length)};
  return true;
}

bool RingWriter::Put(RecordKind kind, std::string_view payload) {
  if (payload.size() > MaxPayload) return false;
  size_t size = aligned(RecordHeader + payload.size());
  size_t offset = static_cast<size_t>(tail_ & (RingBytes - 1));
  // A record that would cross the ring's end starts at its beginning, after
  // a pad that fills the rest; both are published together.
  size_t pad = offset + size > RingBytes ? RingBytes - offset : 0;
  waitForRoom(pad + size);
  auto header = [&](size_t at, RecordKind k, size_t length) {
    auto n = static_cast<std::uint32_t>(length);
    std::memcpy(ring_.Data + at, &n, sizeof n);
    ring_.Data[at + sizeof n] = static_cast<char>(k);
  };
  if (pad > 0) {
    header(offset, RecordKind::Pad, pad - RecordHeader);
    offset = 0;
  }
  header(offset, kind, payload.size());
  if (!payload.empty())
    std::memcpy(ring_.Data + offset + RecordHeader, payload.data(), payload.size());
  tail_ += pad + size;
  // Sequentially consistent, as the look at ReaderAsleep after it and the
  // reader's store of ReaderAsleep before it looks at Tail: one of the two
  // sides sees the other, so no wake-up is lost.
  ring_.Tail.store(tail_);
  wakeUp(ring_.ReaderAsleep, wake_);
  return true;
}

void RingWriter::waitForRoom(size_t size) {
  // Sequentially consistent, as the look after the store of WriterAsleep
  // must be, against the reader's store of Head and look at WriterAsleep:
  // an acquire load may be taken before the store that precedes it.
  auto freeBytes = [&] { return RingBytes - (tail_ - ring_.Head.load()); };
  if (freeBytes() >= size) return;
  // The ring is full: this side goes on once half of it is free, so that
  // the two sides take turns in bursts, not a record at a time, and the
  // reader wakes this one once per half a ring at most.
  size_t want = std::max(size, RingBytes / 2);
  auto room = [&] { return freeBytes() >= want; };
  while (!spinUntil(room)) {
    ring_.WriterAsleep.store(1);
    if (!room()) {
      pollfd p{woken_, POLLIN, 0};
      (void)::poll(&p, 1, writerWaitMs);
      drain(woken_);
    }
    ring_.WriterAsleep.store(0);
  }
}

RingReader::Got RingReader::Next(Record& out, bool watchOutput) {
  if (pending_ > 0) Free();
  for (;;) {
    std::uint64_t tail = ring_.Tail.load(std::memory_order_acquire);
    if (tail != head_) {
      size_t size = 0;
      if (!DecodeRecord({ring_.Data, RingBytes}, head_, tail, out, size)) return Got::Malformed;
      pending_ = size;
      if (out.Kind != RecordKind::Pad) return Got::Record;
      Free();
      continue;
    }
    // What an ended writer published is all there is, now that it is taken.
    if (writerEnded_) return Got::WriterEnded;
    wait(watchOutput);
  }
}

void RingReader::Free() {
  head_ += pending_;
  pending_ = 0;
  ring_.Head.store(head_);
  // A writer asleep waits for half the ring (RingWriter::waitForRoom).
  if (ring_.Tail.load(std::memory_order_acquire) - head_ <= RingBytes / 2) {
    wakeUp(ring_.WriterAsleep, wake_);
  }
}

void RingReader::wait(bool watchOutput) {
  // Sequentially consistent, as the look after the store of ReaderAsleep
  // must be (the writer's store of Tail, above, tells why).
  auto published = [&] { return ring_.Tail.load() != head_; };
  if (spinUntil(published)) return;
  ring_.ReaderAsleep.store(1);
  if (published()) {
    ring_.ReaderAsleep.store(0);
    return;
  }
  bool watch = watchOutput && !outputGone_;
  pollfd fds[3] = {{woken_, POLLIN, 0}, {ended_, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
  int n = ::poll(fds, watch ? 3 : 2, -1);
  ring_.ReaderAsleep.store(0);
  if (n < 0) return;  // interrupted: look again
  if (fds[0].revents != 0) drain(woken_);
  if (fds[1].revents != 0) writerEnded_ = true;
  if (watch && (fds[2].revents & (POLLERR | POLLHUP)) != 0) {
    // The pipe's reader has gone: the walk ends as its next write would
    // end it, and where that write would not, the output is not watched
    // again.
    log::EndIfOutputGone();
    outputGone_ = true;
  }
}

}  // namespace vorn::scanner
