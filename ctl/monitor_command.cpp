// The monitor and capture commands: their options, the forms of a record, and the sinks the
// run (monitor_run.h) writes to. Each name's host is watched on a channel of its own, so that
// the monitor query of one name never waits behind another's, and the tap watches the one
// object asked on.
#include "monitor_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capture_file.h"
#include "monitor_run.h"
#include "stats_view.h"
#include "vantle/string16.h"
#include "vantle/text_output.h"

namespace vantle::ctl {
namespace {

// A number of 32 bits: decimal, or hexadecimal after 0x.
bool readNumber(const char* text, uint32_t* value) {
  if (text[0] == '\0' || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long read = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || read > UINT32_MAX) {
    return false;
  }
  *value = static_cast<uint32_t>(read);
  return true;
}

bool readFilter(const MonitorOptions& options, MonitorFilter* filter) {
  filter->bytes = options.bytes;
  if (options.uid != nullptr) {
    filter->byUid = true;
    if (!readNumber(options.uid, &filter->uid)) {
      complain(std::string("--uid wants a uid, not ") + options.uid);
      return false;
    }
  }
  if (options.code != nullptr) {
    filter->byCode = true;
    if (!readNumber(options.code, &filter->code)) {
      complain(std::string("--code wants a call code, not ") + options.code);
      return false;
    }
  }
  return true;
}

bool checkNames(int wordCount, char** words) {
  for (int i = 0; i < wordCount; ++i) {
    if (words[i][0] == '\0') {
      complain("a NAME cannot be empty");
      return false;
    }
  }
  return true;
}

std::string hexOf(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

std::string codeText(uint32_t code) {
  char text[16];
  static_cast<void>(std::snprintf(text, sizeof text, "0x%08x", code));
  return text;
}

WallClock::time_point wallTime(uint64_t nanos) {
  return WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(nanos)));
}

class LineSink : public MonitorSink {
 public:
  explicit LineSink(bool json) : json_(json) {}

  void records(const std::u16string& name, const wire::TapBatch& batch,
               const MonitorFilter& filter) override {
    std::string text;
    if (batch.dropped != 0) {
      text += json_ ? jsonLine(Json{{"name", jsonText(name)}, {"dropped", batch.dropped}})
                    : fieldText(name) + ": " + std::to_string(batch.dropped) +
                          " records dropped (the monitor did not keep up)\n";
    }
    for (const CallRecord& record : batch.records) {
      if (filter.passes(record)) {
        text += json_ ? jsonLine(recordJson(record, filter.bytes))
                      : recordText(record, filter.bytes) + "\n";
      }
    }
    write(text);
  }

  void state(const std::u16string& name, HostAnswer answer, status_t status) override {
    write(json_ ? jsonLine(Json{
                      {"name", jsonText(name)}, {"state", answerWord(answer)}, {"status", status}})
                : fieldText(name) + ": " + answerWord(answer) + " (status " +
                      std::to_string(status) + ")\n");
  }

  bool finish() override {
    const std::lock_guard<std::mutex> hold(mutex_);
    aout.flush();
    if (aout.failed()) {
      complain("write error on standard output");
      return false;
    }
    return true;
  }

 private:
  void write(const std::string& text) {
    if (text.empty()) {
      return;
    }
    const std::lock_guard<std::mutex> hold(mutex_);
    aout.write(text.data(), text.size());
    aout.flush();
  }

  bool json_;
  std::mutex mutex_;
};

class CaptureSink : public MonitorSink {
 public:
  explicit CaptureSink(std::unique_ptr<CaptureFile> file) : file_(std::move(file)) {}

  void records(const std::u16string& name, const wire::TapBatch& batch,
               const MonitorFilter& filter) override {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (batch.dropped != 0) {
      file_->addDropped(name, batch.dropped);
    }
    for (const CallRecord& record : batch.records) {
      if (filter.passes(record)) {
        file_->addCall(record);
      }
    }
    file_->flush();
  }

  void state(const std::u16string& name, HostAnswer answer, status_t status) override {
    complain(fieldText(name) + ": " + answerWord(answer) + " (status " + std::to_string(status) +
             ")");
  }

  bool finish() override {
    const std::lock_guard<std::mutex> hold(mutex_);
    return file_->close();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<CaptureFile> file_;
};

// The names of the command line.
std::vector<String16> namesOf(int wordCount, char** words) {
  std::vector<String16> names;
  names.reserve(static_cast<size_t>(wordCount));
  for (int i = 0; i < wordCount; ++i) {
    names.emplace_back(words[i]);
  }
  return names;
}

}  // namespace

std::string recordText(const CallRecord& record, bool bytes) {
  std::string line = rfc3339Utc(wallTime(record.endNanos), true) + " " + fieldText(record.name) +
                     " uid=" + std::to_string(record.uid) + " pid=" + std::to_string(record.pid) +
                     " code=" + codeText(record.code) +
                     " request=" + std::to_string(record.requestSize) +
                     " status=" + std::to_string(record.status) +
                     " reply=" + std::to_string(record.replySize) + " time=" +
                     latencyText(std::chrono::duration_cast<LatencyHistogram::Micros>(
                         std::chrono::nanoseconds(record.handlerNanos)));
  if (record.closed) {
    line += " closed";
  }
  if (bytes && record.hasBytes) {
    line += " request-bytes=" + hexOf(record.request) + " reply-bytes=" + hexOf(record.reply);
  }
  return line;
}

Json recordJson(const CallRecord& record, bool bytes) {
  Json object;
  object["time"] = rfc3339Utc(wallTime(record.endNanos), true);
  object["time_ns"] = record.endNanos;
  object["name"] = jsonText(record.name);
  object["uid"] = record.uid;
  object["pid"] = record.pid;
  object["code"] = record.code;
  object["flags"] = record.flags;
  object["request_size"] = record.requestSize;
  object["status"] = record.status;
  object["closed"] = record.closed;
  object["reply_size"] = record.replySize;
  object["handler_ns"] = record.handlerNanos;
  if (bytes && record.hasBytes) {
    object["request"] = hexOf(record.request);
    object["reply"] = hexOf(record.reply);
  }
  return object;
}

bool checkMonitorWords(int wordCount, char** words) { return checkNames(wordCount, words); }

int monitorCommand(int wordCount, char** words, const CtlRun& run) {
  MonitorFilter filter;
  if (!readFilter(run.monitor, &filter)) {
    return kStatusError;
  }
  return runMonitor(namesOf(wordCount, words), filter, [&run]() -> std::unique_ptr<MonitorSink> {
    return std::make_unique<LineSink>(run.json);
  });
}

bool checkCaptureWords(int wordCount, char** words) {
  if (wordCount < 1 || words[0][0] == '\0') {
    complain("capture wants a FILE");
    return false;
  }
  return checkNames(wordCount - 1, words + 1);
}

int captureCommand(int wordCount, char** words, const CtlRun& run) {
  MonitorFilter filter;
  if (!readFilter(run.monitor, &filter)) {
    return kStatusError;
  }
  filter.bytes = true;  // the parcels are what a capture is read for
  const char* path = words[0];
  return runMonitor(
      namesOf(wordCount - 1, words + 1), filter, [path]() -> std::unique_ptr<MonitorSink> {
        std::unique_ptr<CaptureFile> file;
        if (const std::string failed = CaptureFile::create(path, &file); !failed.empty()) {
          complain(failed);
          return nullptr;
        }
        return std::make_unique<CaptureSink>(std::move(file));
      });
}

}  // namespace vantle::ctl
