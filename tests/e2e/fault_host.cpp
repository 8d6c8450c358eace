// fault_host: a host for the fault tests, whose objects answer the descriptor query like any
// service but misbehave on every other call, which service-host cannot be made to do:
//
//   fault_host --die-on-call NAME...   the process exits at once, without a reply
//   fault_host --never-reply NAME...   the call is never answered; the process stays blocked
//                                      until a signal ends it (all dispositions are default)
//
// It registers every NAME, then goes to the background (the command exits 0), as service-host
// --background does, so that the test's daemon helper can watch it. Before it misbehaves it
// writes "fault_host: call CODE" on standard error, so that a test knows the call has arrived.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "vantle/local_object.h"
#include "vantle/object_host.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "vantle/text_output.h"

namespace {

constexpr char kDescriptor[] = "fault.IHost";

enum class Fault { kDieOnCall, kNeverReply };

class FaultObject : public vantle::LocalObject {
 public:
  explicit FaultObject(Fault fault) : LocalObject(vantle::String16(kDescriptor)), fault_(fault) {}

 protected:
  vantle::status_t onInvoke(uint32_t code, const vantle::Parcel& /*request*/,
                            vantle::Parcel* /*reply*/, uint32_t /*flags*/,
                            const vantle::CallerInfo& /*caller*/) override {
    vantle::aerr << "fault_host: call " << static_cast<unsigned int>(code) << "\n";
    if (fault_ == Fault::kDieOnCall) {
      ::_exit(0);
    }
    for (;;) {
      ::pause();
    }
  }

 private:
  Fault fault_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 ||
      (std::strcmp(argv[1], "--die-on-call") != 0 && std::strcmp(argv[1], "--never-reply") != 0)) {
    vantle::aerr << "usage: fault_host --die-on-call|--never-reply NAME...\n";
    return 2;
  }
  const Fault fault =
      std::strcmp(argv[1], "--die-on-call") == 0 ? Fault::kDieOnCall : Fault::kNeverReply;
  vantle::sp<vantle::ServiceManager> serviceManager = vantle::defaultServiceManager();
  if (serviceManager == nullptr) {
    vantle::aerr << "fault_host: no registry\n";
    return 1;
  }
  vantle::ObjectHost host(serviceManager);
  for (int i = 2; i < argc; ++i) {
    if (host.publish(vantle::String16(argv[i]), vantle::sp<FaultObject>::make(fault)) !=
        vantle::kOk) {
      vantle::aerr << "fault_host: cannot register " << argv[i] << "\n";
      return 1;
    }
  }
  // The names are registered: the caller may go on while the child serves.
  const pid_t child = ::fork();
  if (child < 0) {
    return 1;
  }
  if (child > 0) {
    ::_exit(0);
  }
  const vantle::status_t status = host.run(-1);
  return status == vantle::kOk ? 0 : 1;
}
