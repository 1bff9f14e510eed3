// The channel between the helper and the walk, both sides in this process
// on two threads (ThreadSanitizer sees no further than one process): every
// record comes out whole, in order, through a ring that fills and wraps;
// what a writer published before it ended still comes out, then its end;
// and the decoder refuses every malformed record a writer gone wrong could
// leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scanner/read/channel.h"

namespace vorn::scanner {
namespace {

// A ring and its descriptors, as the two processes would hold them.
struct Pair {
  Pair() = default;
  ~Pair() {
    for (int fd : {toReader, toWriter, death[0], death[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // The writer's process ends: the reader sees end of file.
  void writerEnds() {
    ::close(death[1]);
    death[1] = -1;
  }

  static int eventFd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  struct Pipe {
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    int fds[2] = {-1, -1};
  };

  // Made before the sides that use them: members are made in this order.
  std::unique_ptr<Ring> ring = std::make_unique<Ring>();
  int toReader = eventFd();
  int toWriter = eventFd();
  Pipe pipe;
  int (&death)[2] = pipe.fds;
  RingWriter writer{*ring, toReader, toWriter};
  RingReader reader{*ring, toReader, toWriter, death[0]};
};

// Messages of every size from one byte to the largest, so that the ring
// fills many times over and records wrap at every offset.
std::vector<std::string> messages() {
  std::vector<std::string> out;
  for (size_t i = 0; i < 3000; ++i) {
    size_t length = 1 + (i * 7919) % 900;
    if (i % 500 == 499) length = MaxPayload;
    std::string m(length, static_cast<char>('a' + i % 26));
    m.back() = '\n';
    out.push_back(m);
  }
  return out;
}

TEST(Channel, EveryRecordWholeAndInOrderThroughAFullRing) {
  Pair p;
  std::vector<std::string> sent = messages();
  std::thread writer([&] {
    for (const std::string& m : sent) ASSERT_TRUE(p.writer.Put(RecordKind::Message, m));
    ASSERT_TRUE(p.writer.Put(RecordKind::Failed, "open t/x: permission denied"));
  });
  std::vector<std::string> got;
  Record r{};
  for (;;) {
    ASSERT_EQ(p.reader.Next(r, false), RingReader::Got::Record);
    if (r.Kind != RecordKind::Message) break;
    got.emplace_back(r.Payload);
    // A slow reader now and then, so that the writer waits for room.
    if (got.size() % 700 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writer.join();
  EXPECT_EQ(r.Kind, RecordKind::Failed);
  EXPECT_EQ(r.Payload, "open t/x: permission denied");
  EXPECT_EQ(got, sent);
}

TEST(Channel, WhatAnEndedWriterPublishedComesOutThenItsEnd) {
  Pair p;
  std::thread writer([&] {
    ASSERT_TRUE(p.writer.Put(RecordKind::Message, "one\n"));
    ASSERT_TRUE(p.writer.Put(RecordKind::Message, "two\n"));
    p.writerEnds();
  });
  writer.join();
  Record r{};
  ASSERT_EQ(p.reader.Next(r, false), RingReader::Got::Record);
  EXPECT_EQ(r.Payload, "one\n");
  ASSERT_EQ(p.reader.Next(r, false), RingReader::Got::Record);
  EXPECT_EQ(r.Payload, "two\n");
  EXPECT_EQ(p.reader.Next(r, false), RingReader::Got::WriterEnded);
  // A reader asleep when the writer ends wakes for it too.
  Pair q;
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.writerEnds();
  });
  EXPECT_EQ(q.reader.Next(r, false), RingReader::Got::WriterEnded);
  ender.join();
}

TEST(Channel, RefusesARecordLongerThanHalfTheRing) {
  Pair p;
  EXPECT_FALSE(p.writer.Put(RecordKind::Message, std::string(MaxPayload + 1, 'x')));
  EXPECT_TRUE(p.writer.Put(RecordKind::Done, {}));
  Record r{};
  ASSERT_EQ(p.reader.Next(r, false), RingReader::Got::Record);
  EXPECT_EQ(r.Kind, RecordKind::Done);
}

TEST(Channel, DecoderRefusesMalformedRecords) {
  constexpr size_t size = 4096;
  struct Row {
    const char* what;
    std::uint64_t head, tail;
    size_t at;  // where the header is written
    std::uint32_t length;
    std::uint8_t kind;
    bool ok;
  };
  const Row rows[] = {
      {"a message", 0, 16, 0, 5, 2, true},
      {"the end", 0, 8, 0, 0, 3, true},
      {"a failure", 0, 16, 0, 3, 4, true},
      {"a pad to the ring's end", 4000, 4096, 4000, 88, 1, true},
      {"wrapped head", 4096 * 3, 4096 * 3 + 16, 0, 5, 2, true},
      {"tail before head", 16, 8, 16, 0, 3, false},
      {"more published than the ring holds", 0, 4096 * 2, 0, 5, 2, false},
      {"a header cut short", 0, 4, 0, 0, 3, false},
      {"unaligned head", 4, 20, 4, 5, 2, false},
      {"an unknown kind", 0, 16, 0, 5, 9, false},
      {"kind zero", 0, 16, 0, 5, 0, false},
      {"longer than published", 0, 16, 0, 9, 2, false},
      {"longer than any record", 0, 4096, 0, 0xFFFFFFF0u, 2, false},
      {"across the ring's end", 4088, 4088 + 24, 4088, 16, 2, false},
      {"a pad short of the end", 4000, 4096, 4000, 80, 1, false},
      {"an empty message", 0, 8, 0, 0, 2, false},
      {"an empty failure", 0, 8, 0, 0, 4, false},
      {"an end with bytes", 0, 16, 0, 1, 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<char> data(size, 'x');
    std::memcpy(data.data() + row.at, &row.length, sizeof row.length);
    data[row.at + sizeof row.length] = static_cast<char>(row.kind);
    Record r{};
    size_t taken = 0;
    bool ok = DecodeRecord(data, row.head, row.tail, r, taken);
    EXPECT_EQ(ok, row.ok);
    if (!ok) continue;
    EXPECT_EQ(r.Payload.size(), row.length);
    EXPECT_LE(taken, row.tail - row.head);
    EXPECT_EQ(r.Payload.data(), data.data() + row.at + RecordHeader);
  }
}

}  // namespace
}  // namespace vorn::scanner
