// service-host's echo object, called in-process: the descriptor query under each status and
// request, the echo of every other code, and the log line per call with its escaped name.
#include "echo_object.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace vantle::host {
namespace {

// Reads back what a LogWriter wrote into a pipe.
class LogPipe {
 public:
  LogPipe() {
    // Non-blocking because this object keeps both ends open: on an empty pipe, a blocking read in
    // take() would wait forever, as no end of file can come.
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    output_ = std::make_unique<LogWriter>(fds_[1], "service-host");
  }
  ~LogPipe() {
    // The writer goes before its descriptor is closed, so that nothing it does while being
    // destroyed can reach a closed or reused number.
    output_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  LogWriter* output() { return output_.get(); }
  // Drains the pipe until read gives -1 on it empty, so a second call returns only what was
  // written since.
  std::string take() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<LogWriter> output_;
};

EchoSettings settings(const char* descriptor, status_t queryStatus, status_t callStatus) {
  EchoSettings s;
  s.descriptor = String16(descriptor);
  s.queryStatus = queryStatus;
  s.callStatus = callStatus;
  return s;
}

std::vector<uint8_t> bytesOf(const Parcel& parcel) {
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

TEST(EchoObjectTest, AnswersTheDescriptorQueryUnderItsStatus) {
  struct Row {
    const char* descriptor;
    status_t queryStatus;
    bool emptyRequest;
    status_t status;
    bool holdsDescriptor;
  };
  // A non-empty request gives kBadValue whatever queryStatus is, even 3. An empty descriptor under
  // status 0 still gets a reply, the one written for an empty string.
  const Row rows[] = {
      {"demo.IEcho", 0, true, 0, true},           {"", 0, true, 0, true},
      {"demo.IEcho", 3, true, 3, false},          {"demo.IEcho", -1, true, -1, false},
      {"demo.IEcho", 0, false, kBadValue, false}, {"demo.IEcho", 3, false, kBadValue, false},
  };
  for (const Row& row : rows) {
    // The call status 99 matches no row's queryStatus, so a query answered under the wrong setting
    // shows.
    const sp<EchoObject> object = sp<EchoObject>::make(
        String16("svc"), settings(row.descriptor, row.queryStatus, 99), nullptr, nullptr);
    Parcel request;
    if (!row.emptyRequest) {
      EXPECT_EQ(request.writeInt32(0), kOk);
    }
    // Stale bytes go in first: the object must replace them on success and leave the reply empty
    // on failure, where expected stays empty.
    Parcel reply;
    EXPECT_EQ(reply.writeInt32(1234), kOk);
    EXPECT_EQ(object->invoke(kDescriptorQueryCode, request, &reply), row.status);
    Parcel expected;
    if (row.holdsDescriptor) {
      EXPECT_EQ(expected.writeString16(String16(row.descriptor)), kOk);
    }
    EXPECT_EQ(bytesOf(reply), bytesOf(expected)) << row.descriptor << " " << row.queryStatus;
  }
}

TEST(EchoObjectTest, EchoesEveryOtherCodeUnderTheCallStatus) {
  const sp<EchoObject> object =
      sp<EchoObject>::make(String16("svc"), settings("d", 5, -77), nullptr, nullptr);
  Parcel request;
  EXPECT_EQ(request.writeInterfaceToken(String16("d")), kOk);
  EXPECT_EQ(request.writeInt32(-7), kOk);
  // Both ends of the range and the query code's two neighbours, so that exactly one value is
  // special. The reply is the whole request, interface token included, even though the status is
  // -77.
  for (uint32_t code : {0u, 1u, kDescriptorQueryCode - 1, kDescriptorQueryCode + 1, 0xFFFFFFFFu}) {
    Parcel reply;
    EXPECT_EQ(object->invoke(code, request, &reply), -77) << code;
    EXPECT_EQ(bytesOf(reply), bytesOf(request)) << code;
  }
}

TEST(EchoObjectTest, LogsEveryCallWithTheCallerAndAnEscapedName) {
  LogPipe log;
  const sp<EchoObject> object = sp<EchoObject>::make(String16(u"a\u001B[1m\u0085\\b"),
                                                     settings("d", 0, 0), nullptr, log.output());
  CallerInfo caller;
  caller.uid = 1000;
  caller.gid = 100;
  caller.pid = 4321;
  Parcel request;
  EXPECT_EQ(request.writeInt32(1), kOk);
  Parcel reply;
  EXPECT_EQ(object->dispatch(42, request, &reply, 0, caller), kOk);
  EXPECT_EQ(object->dispatch(kDescriptorQueryCode, Parcel(), &reply, 0, caller), kOk);
  // Lines come in call order. size is the request's byte count: 4 for one int32, 0 for the empty
  // parcel. The caller's gid is set but not logged.
  EXPECT_EQ(log.take(),
            "service-host: call a\\x1b[1m\\u0085\\\\b uid=1000 pid=4321 code=42 size=4\n"
            "service-host: call a\\x1b[1m\\u0085\\\\b uid=1000 pid=4321 code=1598968902 size=0\n");
}

}  // namespace
}  // namespace vantle::host
