// The monitor and capture commands. Each name gets a service manager of its own, so that its
// host's tap is on a channel of its own: the monitor query of one name never waits behind
// another's, and the tap watches the one object asked on. The threads block SIGINT and SIGTERM;
// the main thread waits for them (or for the last watch to end) and ends the run with what was
// written whole.
#include "monitor_command.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "capture_file.h"
#include "stats_view.h"
#include "vantle/ibinder.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "vantle/text_output.h"

namespace vantle::ctl {
namespace {

struct Filter {
  bool byUid = false;
  uint32_t uid = 0;
  bool byCode = false;
  uint32_t code = 0;
  bool bytes = false;

  bool passes(const CallRecord& record) const {
    return (!byUid || record.uid == uid) && (!byCode || record.code == code);
  }
};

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

bool readFilter(const MonitorOptions& options, Filter* filter) {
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

// What the watches of one run write to: the records, the drops and the hosts' states.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void records(const std::u16string& name, const wire::TapBatch& batch,
                       const Filter& filter) = 0;
  virtual void state(const std::u16string& name, HostAnswer answer, status_t status) = 0;
  // Writes what is held and ends the run's output; false when it could not be written.
  virtual bool finish() = 0;
};

class LineSink : public Sink {
 public:
  explicit LineSink(bool json) : json_(json) {}

  void records(const std::u16string& name, const wire::TapBatch& batch,
               const Filter& filter) override {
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

class CaptureSink : public Sink {
 public:
  explicit CaptureSink(std::unique_ptr<CaptureFile> file) : file_(std::move(file)) {}

  void records(const std::u16string& name, const wire::TapBatch& batch,
               const Filter& filter) override {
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

// One name's watch: its own service manager, the lookup, then the monitor queries until one
// fails.
void watch(const String16& name, const Filter& filter, Sink* sink) {
  const std::u16string text(name.view());
  const sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) {
    sink->state(text, HostAnswer::kFailed, kDeadObject);
    return;
  }
  manager->setTimeout(kRegistryTimeout);
  sp<IBinder> object;
  status_t status = manager->lookup(name, &object);
  if (status != kOk) {
    sink->state(text, answerOf(status), status);
    return;
  }
  Parcel request;
  status = request.writeInt32(filter.bytes ? static_cast<int32_t>(kTapWantsBytes) : 0);
  for (bool attached = false; status == kOk;) {
    Parcel reply;
    status = object->invoke(kMonitorQueryCode, request, &reply, 0, kMonitorQueryTimeout);
    wire::TapBatch batch;
    if (status != kOk) {
      break;
    }
    if (!wire::decodeTapBatch(wire::Bytes(reply.data(), reply.dataSize()), &batch)) {
      sink->state(text, HostAnswer::kFailed, kBadValue);
      return;
    }
    if (!attached) {
      attached = true;
      sink->state(text, HostAnswer::kAnswered, kOk);
    }
    sink->records(text, batch, filter);
  }
  sink->state(text, answerOf(status), status);
}

// Watches every name, each on a thread of its own, until SIGINT or SIGTERM, or until no watch
// is left. SIGINT and SIGTERM end it with kStatusOk.
int watchAll(int wordCount, char** words, const CtlRun& run, const Filter& filter, Sink* sink) {
  std::vector<String16> names;
  if (wordCount == 0) {
    Vector<String16> listed;
    const status_t status = run.serviceManager->listNames(&listed);
    if (const int failed = registryFailure(status); failed != kStatusOk) {
      return failed;
    }
    names.assign(listed.begin(), listed.end());
  }
  for (int i = 0; i < wordCount; ++i) {
    names.emplace_back(words[i]);
  }
  if (names.empty()) {
    complain("no name is registered");
    return kStatusError;
  }
  // The watches block the signals the main thread waits for; the last one to end wakes it.
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  std::atomic<size_t> left{names.size()};
  const auto work = [&](const String16& name) {
    watch(name, filter, sink);
    if (left.fetch_sub(1) == 1) {
      ::kill(::getpid(), SIGUSR1);
    }
  };
  for (const String16& name : names) {
    try {
      std::thread(work, name).detach();
    } catch (const std::system_error&) {
      complain("cannot start a thread for " + fieldText(name.view()));
      if (left.fetch_sub(1) == 1) {
        ::kill(::getpid(), SIGUSR1);
      }
    }
  }
  int signal = 0;
  while (sigwait(&waited, &signal) != 0) {
  }
  const bool written = sink->finish();
  // The watches are still in their queries: the run ends here, without waiting for them.
  const int exitStatus = !written ? kStatusError : signal == SIGUSR1 ? kStatusError : kStatusOk;
  std::_Exit(exitStatus);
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
  Filter filter;
  if (!readFilter(run.monitor, &filter)) {
    return kStatusError;
  }
  LineSink sink(run.json);
  return watchAll(wordCount, words, run, filter, &sink);
}

bool checkCaptureWords(int wordCount, char** words) {
  if (wordCount < 1 || words[0][0] == '\0') {
    complain("capture wants a FILE");
    return false;
  }
  return checkNames(wordCount - 1, words + 1);
}

int captureCommand(int wordCount, char** words, const CtlRun& run) {
  Filter filter;
  if (!readFilter(run.monitor, &filter)) {
    return kStatusError;
  }
  filter.bytes = true;  // the parcels are what a capture is read for
  std::unique_ptr<CaptureFile> file;
  if (const std::string failed = CaptureFile::create(words[0], &file); !failed.empty()) {
    complain(failed);
    return kStatusError;
  }
  CaptureSink sink(std::move(file));
  return watchAll(wordCount - 1, words + 1, run, filter, &sink);
}

}  // namespace vantle::ctl
