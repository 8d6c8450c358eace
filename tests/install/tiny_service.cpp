// A service written against the installed platform library only, as someone outside this tree
// would write one: built with `pkg-config --cflags --libs vantle-platform`, it publishes one
// object under the name given on its command line and serves until SIGTERM.
//
// The object, "tiny.IAdder", answers code 1 with the sum of the two integers that follow the
// interface token, and refuses a request for another interface with -1.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vantle/local_object.h>
#include <vantle/object_host.h>
#include <vantle/parcel.h>
#include <vantle/service_manager.h>
#include <vantle/string16.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr uint32_t kAddCode = 1;

class Adder : public vantle::LocalObject {
 public:
  Adder() : LocalObject(vantle::String16("tiny.IAdder")) {}

 protected:
  vantle::status_t onInvoke(uint32_t code, const vantle::Parcel& request, vantle::Parcel* reply,
                            uint32_t /*flags*/, const vantle::CallerInfo& /*caller*/) override {
    if (code != kAddCode) return vantle::kUnsupported;
    vantle::Parcel in = request;
    int32_t version = 0;
    vantle::String16 interface;
    int32_t a = 0;
    int32_t b = 0;
    if (in.readInt32(&version) != vantle::kOk || in.readString16(&interface) != vantle::kOk ||
        in.readInt32(&a) != vantle::kOk || in.readInt32(&b) != vantle::kOk) {
      return vantle::kBadValue;
    }
    if (interface != descriptor()) return vantle::kPermissionDenied;
    return reply->writeInt32(a + b);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tiny_service NAME\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC);

  vantle::sp<vantle::ServiceManager> serviceManager = vantle::defaultServiceManager();
  if (serviceManager == nullptr) {
    std::fprintf(stderr, "tiny_service: no registry\n");
    return 1;
  }
  vantle::ObjectHost host(serviceManager);
  const vantle::status_t published =
      host.publish(vantle::String16(argv[1]), vantle::sp<Adder>::make());
  if (published != vantle::kOk) {
    std::fprintf(stderr, "tiny_service: publish: %d\n", published);
    return 1;
  }
  // Readiness for the test: the name is registered once this line is out.
  std::printf("ready\n");
  std::fflush(stdout);
  const vantle::status_t served = host.run(stopFd);
  close(stopFd);
  return served == vantle::kOk ? 0 : 1;
}
