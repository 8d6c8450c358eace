// The pcapng blocks of a capture, little-endian, each padded to 4 bytes.
#include "capture_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "vantle/unicode.h"
#include "wire/byte_codec.h"

namespace vantle::ctl {
namespace {

// Writes call records as pcapng blocks. create opens the file and writes the section and interface
// blocks first, because the packets that follow refer to interface 0. addCall and addDropped build
// frames with encodeFrame and hand them to packet, whose body goes through block to the stream. A
// failed write sets failed_, which stays set and makes close return false.
constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr uint32_t kInterfaceBlock = 1;
constexpr uint32_t kEnhancedPacketBlock = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
// The interface's option of time resolution: 9, for nanoseconds.
constexpr uint16_t kTimeResolutionOption = 9;
constexpr uint8_t kNanoseconds = 9;
constexpr uint8_t kMarkClosed = 1;

// Shifting puts the low byte first on any host: 0x1234 goes out as 34 12. The wider forms keep
// that order by writing their low half first.
void put16(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}
void put32(std::vector<uint8_t>* out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value));
  put16(out, static_cast<uint16_t>(value >> 16));
}
void put64(std::vector<uint8_t>* out, uint64_t value) {
  put32(out, static_cast<uint32_t>(value));
  put32(out, static_cast<uint32_t>(value >> 32));
}
void pad4(std::vector<uint8_t>* out) {
  while (out->size() % 4 != 0) {
    out->push_back(0);
  }
}

}  // namespace

std::vector<uint8_t> encodeFrame(uint8_t kind, const CallRecord& record) {
  const std::string name = utf16ToUtf8(record.name);
  const size_t nameSize = std::min<size_t>(name.size(), UINT16_MAX);
  std::vector<uint8_t> frame;
  // The fields before the name take 4 + 5 * 4 + 3 * 8 = 48 bytes, which is kFrameHeadSize; change
  // them together.
  frame.push_back(kind);
  frame.push_back(record.closed ? kMarkClosed : 0);
  put16(&frame, static_cast<uint16_t>(nameSize));
  put32(&frame, record.uid);
  put32(&frame, static_cast<uint32_t>(record.pid));
  put32(&frame, record.code);
  put32(&frame, record.flags);
  put32(&frame, static_cast<uint32_t>(kind == kFrameReply ? record.status : 0));
  put64(&frame, record.requestSize);
  put64(&frame, record.replySize);
  put64(&frame, record.handlerNanos);
  frame.insert(frame.end(), name.begin(), name.begin() + static_cast<ptrdiff_t>(nameSize));
  const std::vector<uint8_t>& parcel = kind == kFrameReply ? record.reply : record.request;
  if (kind != kFrameDropped) {
    frame.insert(frame.end(), parcel.begin(), parcel.end());
  }
  return frame;
}

std::string CaptureFile::create(const std::string& path, std::unique_ptr<CaptureFile>* out) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return "cannot create " + path + ": " + std::strerror(errno);
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    // Saved first, since close may change errno.
    const int error = errno;
    ::close(fd);
    return "cannot create " + path + ": " + std::strerror(error);
  }
  std::unique_ptr<CaptureFile> capture(new CaptureFile(file));
  std::vector<uint8_t> section;
  put32(&section, kByteOrderMagic);
  put16(&section, 1);  // version 1.0
  put16(&section, 0);
  put64(&section, UINT64_MAX);  // the section's length: not given
  capture->block(kSectionHeaderBlock, section);
  std::vector<uint8_t> interface;
  put16(&interface, kCaptureLinkType);
  put16(&interface, 0);
  put32(&interface, 0);  // no snapshot length: the frames say what they hold
  put16(&interface, kTimeResolutionOption);
  // The option's length counts its value alone. The body is 13 bytes after that value, and pad4
  // brings it to 16 before the end mark.
  put16(&interface, 1);
  interface.push_back(kNanoseconds);
  pad4(&interface);
  put32(&interface, 0);  // the end of the options
  capture->block(kInterfaceBlock, interface);
  capture->flush();
  if (capture->failed_) {
    return "cannot write " + path + ": " + std::strerror(errno);
  }
  *out = std::move(capture);
  return {};
}

CaptureFile::~CaptureFile() {
  if (file_ != nullptr) {
    static_cast<void>(std::fclose(file_));  // a file never closed: nothing left to report
  }
}

void CaptureFile::block(uint32_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> bytes;
  // The 12 bytes are the type and the total, written at both ends. A body of 13 rounds up to 16,
  // giving 28; the 8 bytes before the body let pad4 reach the same size.
  const auto total = static_cast<uint32_t>(12 + ((body.size() + 3) & ~size_t{3}));
  put32(&bytes, type);
  put32(&bytes, total);
  bytes.insert(bytes.end(), body.begin(), body.end());
  pad4(&bytes);
  put32(&bytes, total);
  // Once a write has failed the test stops short, so no later block lands after a torn one.
  failed_ = failed_ || std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size();
}

void CaptureFile::packet(uint64_t nanos, const std::vector<uint8_t>& frame, uint64_t originalSize) {
  std::vector<uint8_t> body;
  put32(&body, 0);  // the interface
  // The time stamp goes high half first, so put64 would not do.
  put32(&body, static_cast<uint32_t>(nanos >> 32));
  put32(&body, static_cast<uint32_t>(nanos));
  put32(&body, static_cast<uint32_t>(frame.size()));
  put32(&body, static_cast<uint32_t>(std::min<uint64_t>(originalSize, UINT32_MAX)));
  body.insert(body.end(), frame.begin(), frame.end());
  block(kEnhancedPacketBlock, body);
}

void CaptureFile::addCall(const CallRecord& record) {
  const std::vector<uint8_t> call = encodeFrame(kFrameCall, record);
  // What remains is the head and name, the same for call and reply. With a 10-byte name and 100
  // bytes copied of a 5000-byte parcel, the frame has 158 bytes and the original size is 5058.
  const uint64_t head = call.size() - record.request.size();
  // The min keeps the unsigned subtraction from wrapping; a handler time above endNanos gives 0.
  packet(record.endNanos - std::min(record.endNanos, record.handlerNanos), call,
         head + record.requestSize);
  if (!record.closed) {
    const std::vector<uint8_t> reply = encodeFrame(kFrameReply, record);
    packet(record.endNanos, reply, head + record.replySize);
  }
}

void CaptureFile::addDropped(const std::u16string& name, uint64_t count) {
  CallRecord gap;
  gap.name = name;
  // A dropped frame carries its count in the request size field.
  gap.requestSize = count;
  gap.endNanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  const std::vector<uint8_t> frame = encodeFrame(kFrameDropped, gap);
  packet(gap.endNanos, frame, frame.size());
}

void CaptureFile::flush() { failed_ = failed_ || std::fflush(file_) != 0; }

bool CaptureFile::close() {
  flush();
  const bool closed = std::fclose(file_) == 0;
  // Null keeps the destructor from closing the stream twice. The writing methods do not test for
  // it, so close must come last.
  file_ = nullptr;
  return closed && !failed_;
}

}  // namespace vantle::ctl
