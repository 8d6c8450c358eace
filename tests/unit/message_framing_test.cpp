// The framing's reader and writer over an in-process socket pair: messages cut at every byte,
// a descriptor tied to its own message wherever the stream is cut, headers a side refuses
// before their payload arrives, a peer that closes mid-message, payloads read in place past the
// buffer, and a writer that queues when the socket is full and sends in order once it drains.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "wire/byte_codec.h"
#include "wire/message_reader.h"
#include "wire/message_writer.h"
#include "wire/socket_io.h"
#include "wire/wire.h"

namespace vantle {
namespace {

struct Pair {
  UniqueFd near;
  UniqueFd far;
};

Pair socketPair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  return Pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::vector<uint8_t> encode(wire::Kind kind, uint32_t handle, std::vector<uint8_t> payload,
                            uint32_t length) {
  wire::Header header;
  header.kind = static_cast<uint32_t>(kind);
  header.handle = handle;
  header.length = length;
  std::vector<uint8_t> bytes(wire::kHeaderSize);
  wire::encodeHeader(header, bytes.data());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<uint8_t> encode(wire::Kind kind, uint32_t handle, std::vector<uint8_t> payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  return encode(kind, handle, std::move(payload), length);
}

void sendBytes(int fd, const uint8_t* data, size_t size, int passFd = -1) {
  const iovec iov{const_cast<uint8_t*>(data), size};
  ASSERT_EQ(sendAll(fd, &iov, 1, passFd), kOk);
}

ino_t inodeOf(int fd) {
  struct stat info {};
  EXPECT_EQ(::fstat(fd, &info), 0);
  return info.st_ino;
}

// Receives without waiting and takes every whole message.
std::vector<Frame> drain(MessageReader& reader, int fd,
                         std::vector<std::vector<uint8_t>>* payloads) {
  std::vector<Frame> frames;
  for (;;) {
    Frame frame;
    bool complete = false;
    EXPECT_EQ(reader.next(&frame, &complete), kOk);
    if (complete) {
      payloads->emplace_back(frame.payload, frame.payload + frame.header.length);
      frames.push_back(std::move(frame));
      continue;
    }
    MessageReader::Received received;
    if (reader.receive(fd, MSG_DONTWAIT, &received) != kOk || received.bytes == 0) {
      return frames;
    }
  }
}

const std::vector<uint8_t> kCredentials(wire::kNewClientKeylessPayloadSize, 7);

TEST(MessageReaderTest, AMessageCutAtEveryByteIsTakenWholeOnceItsLastByteArrives) {
  const std::vector<uint8_t> message =
      encode(wire::Kind::kNewClient, 3, std::vector<uint8_t>(kCredentials));
  for (size_t cut = 1; cut < message.size(); ++cut) {
    Pair pair = socketPair();
    MessageReader reader(wire::End::kRegistryConnection, 64, false);
    std::vector<std::vector<uint8_t>> payloads;
    sendBytes(pair.far.get(), message.data(), cut);
    EXPECT_TRUE(drain(reader, pair.near.get(), &payloads).empty()) << "cut at " << cut;
    sendBytes(pair.far.get(), message.data() + cut, message.size() - cut);
    const std::vector<Frame> frames = drain(reader, pair.near.get(), &payloads);
    ASSERT_EQ(frames.size(), 1u) << "cut at " << cut;
    EXPECT_EQ(frames[0].header.handle, 3u);
    EXPECT_EQ(payloads[0], kCredentials);
  }
}

// Whole messages with the next one cut at every byte behind them: only the cut one is
// unfinished, and a buffer left holding only it gives back its room and keeps its bytes, so that
// the message is whole once its last byte comes.
TEST(MessageReaderTest, OnlyTheCutMessageIsUnfinishedAndItsBufferShrinksToIt) {
  const std::vector<uint8_t> message =
      encode(wire::Kind::kNewClient, 9, std::vector<uint8_t>(kCredentials));
  std::vector<uint8_t> whole;
  for (int i = 0; i < 3; ++i) {
    whole.insert(whole.end(), message.begin(), message.end());
  }
  std::vector<uint8_t> scratch;
  for (size_t cut = 0; cut < message.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Pair pair = socketPair();
    MessageReader reader(wire::End::kRegistryConnection, 4096, false);
    std::vector<uint8_t> sent = whole;
    sent.insert(sent.end(), message.begin(), message.begin() + static_cast<long>(cut));
    sendBytes(pair.far.get(), sent.data(), sent.size());
    MessageReader::Received received;
    ASSERT_EQ(reader.receive(pair.near.get(), MSG_DONTWAIT, &received, &scratch), kOk);
    ASSERT_EQ(received.bytes, sent.size());
    EXPECT_EQ(reader.unfinishedBytes(), cut);
    for (int i = 0; i < 3; ++i) {
      Frame frame;
      bool complete = false;
      ASSERT_EQ(reader.next(&frame, &complete), kOk);
      ASSERT_TRUE(complete);
      EXPECT_EQ(reader.unfinishedBytes(), cut);
    }
    const size_t before = reader.heldBytes();
    reader.shrinkToFit();
    EXPECT_EQ(reader.heldBytes(), cut == 0 || before / 2 <= cut ? before : cut);
    sendBytes(pair.far.get(), message.data() + cut, message.size() - cut);
    std::vector<std::vector<uint8_t>> payloads;
    const std::vector<Frame> frames = drain(reader, pair.near.get(), &payloads);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header.handle, 9u);
    EXPECT_EQ(payloads[0], kCredentials);
  }
}

// A status-reply and two new-clients in one stream, cut in two at every offset, with one
// descriptor that rides on the send holding its own message's first byte (as the writer sends
// it), on the first new-client or on the second. It belongs to that message only: a new-client
// whose descriptor never came (the sender's kernel refused it) takes no other's.
TEST(MessageReaderTest, ADescriptorGoesToItsOwnMessageWhereverTheStreamIsCut) {
  std::vector<uint8_t> stream = encode(wire::Kind::kStatusReply, 1, {});
  std::vector<size_t> starts = {0};
  for (uint32_t handle : {2u, 3u}) {
    starts.push_back(stream.size());
    const std::vector<uint8_t> next =
        encode(wire::Kind::kNewClient, handle, std::vector<uint8_t>(kCredentials));
    stream.insert(stream.end(), next.begin(), next.end());
  }
  for (const size_t ownerIndex : {size_t{1}, size_t{2}}) {
    const size_t owner = starts[ownerIndex];
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      Pair pair = socketPair();
      UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      MessageReader reader(wire::End::kRegistryConnection, 256, true);
      // The owner goes in a send of its own, which carries the descriptor; the cut splits one
      // of the sends in two.
      const size_t ownerEnd = owner + wire::kHeaderSize + kCredentials.size();
      std::set<size_t> bounds = {0, owner, ownerEnd, stream.size(), cut};
      for (auto it = bounds.begin(); std::next(it) != bounds.end(); ++it) {
        sendBytes(pair.far.get(), stream.data() + *it, *std::next(it) - *it,
                  *it == owner ? passed.get() : -1);
      }
      std::vector<std::vector<uint8_t>> payloads;
      const std::vector<Frame> frames = drain(reader, pair.near.get(), &payloads);
      ASSERT_EQ(frames.size(), 3u) << "cut at " << cut;
      for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(bool(frames[i].fd), i == ownerIndex)
            << "message " << i << ", descriptor on " << ownerIndex << ", cut at " << cut;
      }
      if (frames[ownerIndex].fd) {
        EXPECT_EQ(inodeOf(frames[ownerIndex].fd.get()), inodeOf(passed.get()));
      }
    }
  }
}

struct RefusedHeader {
  const char* what;
  wire::End side;
  wire::Kind kind;
  uint32_t length;
};

// Each is refused at its header, with none of its payload sent.
TEST(MessageReaderTest, AHeaderItsSideDoesNotTakeIsRefusedBeforeItsPayload) {
  const RefusedHeader cases[] = {
      {"a request to a client", wire::End::kRegistryConnection, wire::Kind::kInvoke, 0},
      {"a reply to the registry", wire::End::kRegistry, wire::Kind::kStatusReply, 0},
      {"an unknown kind", wire::End::kServedChannel, static_cast<wire::Kind>(99), 0},
      {"a kind past the table", wire::End::kServedChannel, static_cast<wire::Kind>(1u << 20), 0},
      {"an oversized list part", wire::End::kRegistryConnection, wire::Kind::kListPart,
       wire::kMaxListPartPayload + 4},
      {"an oversized invoke", wire::End::kServedChannel, wire::Kind::kInvoke,
       wire::kMaxInvokePayload + 4},
      {"a payload of a ragged size", wire::End::kRegistry, wire::Kind::kLookup, 6},
      {"a list with a payload", wire::End::kRegistry, wire::Kind::kList, 4},
      {"a new-client of the wrong size", wire::End::kRegistryConnection, wire::Kind::kNewClient,
       16},
      {"a short claim", wire::End::kServedChannel, wire::Kind::kClaim, 4},
      // A name-dropped holds one name the registry held: at most 255 units.
      {"an oversized name-dropped", wire::End::kRegistryConnection, wire::Kind::kNameDropped,
       wire::kMaxNameDroppedPayload + 4},
      {"a name-dropped sent to the registry", wire::End::kRegistry, wire::Kind::kNameDropped, 8},
  };
  for (const RefusedHeader& c : cases) {
    Pair pair = socketPair();
    MessageReader reader(c.side, wire::kHeaderSize + 64, false);
    const std::vector<uint8_t> header = encode(c.kind, 1, {}, c.length);
    sendBytes(pair.far.get(), header.data(), header.size());
    MessageReader::Received received;
    ASSERT_EQ(reader.receive(pair.near.get(), MSG_DONTWAIT, &received), kOk);
    Frame frame;
    bool complete = false;
    EXPECT_EQ(reader.next(&frame, &complete), kBadValue) << c.what;
    wire::Header taken;
    bool ready = false;
    EXPECT_EQ(reader.nextHeader(&taken, &ready), kBadValue) << c.what;
    EXPECT_FALSE(wire::accepts(wire::decodeHeader(header.data()), c.side)) << c.what;
  }
}

TEST(MessageReaderTest, APeerThatClosesMidMessageEndsTheStreamWithTheMessageUntaken) {
  Pair pair = socketPair();
  MessageReader reader(wire::End::kRegistryConnection, 256, true);
  const std::vector<uint8_t> message =
      encode(wire::Kind::kNewClient, 1, std::vector<uint8_t>(kCredentials));
  sendBytes(pair.far.get(), message.data(), message.size() - 4);
  pair.far.reset();
  MessageReader::Received received;
  ASSERT_EQ(reader.receive(pair.near.get(), 0, &received), kOk);
  EXPECT_EQ(received.bytes, message.size() - 4);
  Frame frame;
  bool complete = true;
  EXPECT_EQ(reader.next(&frame, &complete), kOk);
  EXPECT_FALSE(complete);
  EXPECT_EQ(reader.receive(pair.near.get(), 0, &received), kDeadObject);
}

// A request larger than the buffer: its header, then the payload bytes already buffered, then
// the rest straight into the caller's memory; the next message is framed as usual after it.
TEST(MessageReaderTest, APayloadLargerThanTheBufferIsTakenHeaderFirstAndReadInPlace) {
  Pair pair = socketPair();
  MessageReader reader(wire::End::kServedChannel, 64, false);
  std::vector<uint8_t> payload(4096);
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<uint8_t>(i * 7);
  }
  std::vector<uint8_t> stream = encode(wire::Kind::kInvoke, 5, payload);
  const std::vector<uint8_t> claim = encode(wire::Kind::kClaim, 6, std::vector<uint8_t>(8, 1));
  stream.insert(stream.end(), claim.begin(), claim.end());
  sendBytes(pair.far.get(), stream.data(), stream.size());

  MessageReader::Received received;
  ASSERT_EQ(reader.receive(pair.near.get(), 0, &received), kOk);
  EXPECT_EQ(received.bytes, 64u);  // never more than the buffer holds
  wire::Header header;
  bool ready = false;
  ASSERT_EQ(reader.nextHeader(&header, &ready), kOk);
  ASSERT_TRUE(ready);
  ASSERT_EQ(header.length, payload.size());
  std::vector<uint8_t> into(header.length);
  size_t have = reader.takeBuffered(into.data(), into.size());
  EXPECT_EQ(have, 64u - wire::kHeaderSize);
  while (have < into.size()) {
    size_t got = 0;
    ASSERT_EQ(reader.receiveInto(pair.near.get(), into.data() + have, into.size() - have, 0, &got),
              kOk);
    have += got;
  }
  EXPECT_EQ(into, payload);
  std::vector<std::vector<uint8_t>> payloads;
  const std::vector<Frame> frames = drain(reader, pair.near.get(), &payloads);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.handle, 6u);
}

// A full socket leaves the rest queued, descriptors included; once the peer reads, later flushes
// deliver every message in order, each with its own descriptor.
TEST(MessageWriterTest, AFullSocketQueuesAndLaterFlushesDeliverInOrderWithDescriptors) {
  Pair pair = socketPair();
  ASSERT_EQ(setNonBlocking(pair.near.get()), kOk);
  MessageWriter writer;
  constexpr size_t kCount = 64;
  const std::vector<uint8_t> filler(wire::kMaxListPartPayload, 0x5A);
  std::vector<UniqueFd> passed;
  for (size_t i = 0; i < kCount; ++i) {
    wire::Header header;
    header.kind = static_cast<uint32_t>(wire::Kind::kListPart);
    header.handle = static_cast<uint32_t>(i);
    header.length = static_cast<uint32_t>(filler.size());
    writer.queue(header, filler.data());
    header.kind = static_cast<uint32_t>(wire::Kind::kNewClient);
    header.length = static_cast<uint32_t>(kCredentials.size());
    passed.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    writer.queue(header, kCredentials.data(), UniqueFd(::dup(passed.back().get())));
  }
  ASSERT_EQ(writer.flush(pair.near.get()), kOk);
  EXPECT_GT(writer.queuedBytes(), 0u);  // 4 MiB is more than a socket buffers
  EXPECT_GT(writer.queuedFds(), 0u);

  MessageReader reader(wire::End::kRegistryConnection,
                       wire::kHeaderSize + wire::kMaxListPartPayload, true);
  std::vector<Frame> frames;
  std::vector<std::vector<uint8_t>> payloads;
  while (frames.size() < 2 * kCount) {
    ASSERT_EQ(writer.flush(pair.near.get()), kOk);
    std::vector<Frame> more = drain(reader, pair.far.get(), &payloads);
    for (Frame& frame : more) {
      frames.push_back(std::move(frame));
    }
  }
  EXPECT_EQ(writer.queuedBytes(), 0u);
  EXPECT_EQ(writer.queuedFds(), 0u);
  EXPECT_EQ(writer.refusedFds(), 0u);
  for (size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(frames[2 * i].header.handle, i);
    EXPECT_EQ(payloads[2 * i], filler);
    EXPECT_FALSE(frames[2 * i].fd);
    ASSERT_TRUE(frames[2 * i + 1].fd) << i;
    EXPECT_EQ(inodeOf(frames[2 * i + 1].fd.get()), inodeOf(passed[i].get()));
  }
}

// A borrowed payload leaves from the caller's memory, after the header, however the socket
// cuts it.
TEST(MessageWriterTest, ABorrowedPayloadFollowsItsHeaderAcrossPartialSends) {
  Pair pair = socketPair();
  ASSERT_EQ(setNonBlocking(pair.near.get()), kOk);
  std::vector<uint8_t> payload(wire::kMaxInvokePayload);
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<uint8_t>(i * 13);
  }
  MessageWriter writer;
  wire::Header header;
  header.kind = static_cast<uint32_t>(wire::Kind::kInvokeReply);
  header.handle = 9;
  header.length = static_cast<uint32_t>(payload.size());
  writer.queueBorrowed(header, payload.data());
  std::vector<uint8_t> arrived;
  std::vector<uint8_t> chunk(1 << 16);
  while (arrived.size() < wire::kHeaderSize + payload.size()) {
    ASSERT_EQ(writer.flush(pair.near.get()), kOk);
    const ssize_t n =
        receiveMessage(pair.far.get(), chunk.data(), chunk.size(), nullptr, MSG_DONTWAIT);
    if (n > 0) {
      arrived.insert(arrived.end(), chunk.begin(), chunk.begin() + n);
    }
  }
  EXPECT_EQ(writer.queuedBytes(), 0u);
  EXPECT_EQ(wire::decodeHeader(arrived.data()).handle, 9u);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), arrived.begin() + wire::kHeaderSize));
}

// Mistakes of the framing's callers that would send or take bytes out of order stop the process
// where asserts are on (the sanitized build) instead of corrupting the stream.
TEST(FramingPreconditionDeathTest, CallsThatWouldReorderTheStreamStop) {
#ifdef NDEBUG
  GTEST_SKIP() << "asserts are off in this build (NDEBUG); the sanitized build checks them";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<uint8_t> payload(64, 1);
  wire::Header header;
  header.kind = static_cast<uint32_t>(wire::Kind::kInvokeReply);
  header.length = static_cast<uint32_t>(payload.size());
  EXPECT_DEATH(
      {
        MessageWriter writer;
        writer.queueBorrowed(header, payload.data());
        writer.queue(header, payload.data());
      },
      "borrowedSize_ == 0");
  EXPECT_DEATH(
      {
        MessageWriter writer;
        writer.queueBorrowed(header, payload.data());
        writer.queueBorrowed(header, payload.data());
      },
      "borrowedSize_ == 0");
  EXPECT_DEATH(
      {
        Pair pair = socketPair();
        const std::vector<uint8_t> stream = encode(wire::Kind::kInvoke, 5, payload);
        sendBytes(pair.far.get(), stream.data(), stream.size());
        MessageReader reader(wire::End::kServedChannel, 4096, false);
        MessageReader::Received received;
        if (reader.receive(pair.near.get(), 0, &received) == kOk) {
          uint8_t into[16];
          size_t got = 0;
          static_cast<void>(reader.receiveInto(pair.near.get(), into, sizeof into, 0, &got));
        }
      },
      "buffered\\(\\) == 0");
  EXPECT_DEATH(
      {
        codec::Cursor cursor(payload.data(), 4);
        cursor.skip(5);
      },
      "n <= remaining_");
#endif
}

}  // namespace
}  // namespace vantle
