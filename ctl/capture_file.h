// A capture file of the monitor's records: pcapng, one section, one interface of link type
// kCaptureLinkType, and an enhanced packet block per call and per reply, stamped with the times
// the host took (the call's at its handler's start, the reply's when it was queued).
// docs/wire-format.md has the frame each block carries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/call_tap.h"

namespace vantle::ctl {

// The first of the link types set aside for users' own frames.
inline constexpr uint16_t kCaptureLinkType = 147;
// The frame kinds: a call, its reply, and a count of records the host dropped.
inline constexpr uint8_t kFrameCall = 0;
inline constexpr uint8_t kFrameReply = 1;
inline constexpr uint8_t kFrameDropped = 2;
// The bytes of a frame before its name.
inline constexpr size_t kFrameHeadSize = 48;

// The frame of one direction of a record: the head, the name in UTF-8, the parcel as copied.
std::vector<uint8_t> encodeFrame(uint8_t kind, const CallRecord& record);

class CaptureFile {
 public:
  // Makes path anew (mode 0600: the parcels may hold what their callers keep private) and
  // writes the section and interface blocks; the message of what failed, else empty.
  static std::string create(const std::string& path, std::unique_ptr<CaptureFile>* out);
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  void addCall(const CallRecord& record);
  void addDropped(const std::u16string& name, uint64_t count);
  void flush();
  // False when a write failed since the file was made.
  bool close();

 private:
  explicit CaptureFile(std::FILE* file) : file_(file) {}
  void block(uint32_t type, const std::vector<uint8_t>& body);
  void packet(uint64_t nanos, const std::vector<uint8_t>& frame, uint64_t originalSize);

  std::FILE* file_;
  bool failed_ = false;
};

}  // namespace vantle::ctl
