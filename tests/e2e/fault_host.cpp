// fault_host: a host for the fault tests, whose objects answer the descriptor query like any
// service but misbehave on every other call, which service-host cannot be made to do:
//
//   fault_host --die-on-call NAME...   the process exits at once, without a reply
//   fault_host --never-reply NAME...   the call is never answered; the process stays blocked
//                                      until a signal ends it (all dispositions are default)
//   fault_host --slow-reply MS NAME... the handler sleeps MS milliseconds, then answers with an
//                                      empty reply and status 0
//   fault_host --stop-reading NAME...  registers every NAME, then never reads its registry
//                                      connection again and serves nothing
//   fault_host --relay TARGET MS NAME...
//                                      the handler looks TARGET up on the host's own service
//                                      manager, whose calls have a deadline of MS milliseconds,
//                                      calls it with the same code and answers with status 0
//                                      and the status of that call as one int32
//
// It registers every NAME, then goes to the background (the command exits 0), as service-host
// --background does, so that the test's daemon helper can watch it. Before it misbehaves it
// writes "fault_host: call CODE" on standard error, so that a test knows the call has arrived.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vantle/local_object.h"
#include "vantle/object_host.h"
#include "vantle/parcel.h"
#include "vantle/service_manager.h"
#include "vantle/string16.h"
#include "vantle/text_output.h"

namespace {

constexpr char kDescriptor[] = "fault.IHost";

enum class Fault { kDieOnCall, kNeverReply, kSlowReply, kStopReading, kRelay };

struct Settings {
  Fault fault = Fault::kNeverReply;
  std::chrono::milliseconds delay{0};  // of --slow-reply and --relay
  const char* target = nullptr;        // of --relay
  // The host's own, which lives as long as the process.
  vantle::ServiceManager* serviceManager = nullptr;
};

class FaultObject : public vantle::LocalObject {
 public:
  explicit FaultObject(const Settings& settings)
      : LocalObject(vantle::String16(kDescriptor)), settings_(settings) {}

 protected:
  vantle::status_t onInvoke(uint32_t code, const vantle::Parcel& request, vantle::Parcel* reply,
                            uint32_t /*flags*/, const vantle::CallerInfo& /*caller*/) override {
    vantle::aerr << "fault_host: call " << static_cast<unsigned int>(code) << "\n";
    switch (settings_.fault) {
      case Fault::kDieOnCall:
        ::_exit(0);
      case Fault::kSlowReply:
        std::this_thread::sleep_for(settings_.delay);
        return vantle::kOk;
      case Fault::kRelay: {
        vantle::sp<vantle::IBinder> target =
            settings_.serviceManager->lookup(vantle::String16(settings_.target));
        vantle::status_t status = vantle::kNameNotFound;
        if (target != nullptr) {
          vantle::Parcel ignored;
          status = target->invoke(code, request, &ignored);
        }
        return reply->writeInt32(status);
      }
      default:
        for (;;) {
          ::pause();
        }
    }
  }

 private:
  Settings settings_;
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  int first = 2;  // the first NAME
  if (argc >= 3 && std::strcmp(argv[1], "--die-on-call") == 0) {
    settings.fault = Fault::kDieOnCall;
  } else if (argc >= 3 && std::strcmp(argv[1], "--never-reply") == 0) {
    settings.fault = Fault::kNeverReply;
  } else if (argc >= 4 && std::strcmp(argv[1], "--slow-reply") == 0) {
    settings.fault = Fault::kSlowReply;
    settings.delay = std::chrono::milliseconds(std::atol(argv[2]));
    first = 3;
  } else if (argc >= 3 && std::strcmp(argv[1], "--stop-reading") == 0) {
    settings.fault = Fault::kStopReading;
  } else if (argc >= 5 && std::strcmp(argv[1], "--relay") == 0) {
    settings.fault = Fault::kRelay;
    settings.target = argv[2];
    settings.delay = std::chrono::milliseconds(std::atol(argv[3]));
    first = 4;
  } else {
    vantle::aerr << "usage: fault_host --die-on-call|--never-reply|--slow-reply MS|--stop-reading|"
                    "--relay TARGET MS NAME...\n";
    return 2;
  }
  vantle::sp<vantle::ServiceManager> serviceManager = vantle::defaultServiceManager();
  if (serviceManager == nullptr) {
    vantle::aerr << "fault_host: no registry\n";
    return 1;
  }
  settings.serviceManager = serviceManager.get();
  if (settings.fault == Fault::kRelay) {
    serviceManager->setCallTimeout(settings.delay);
  }
  vantle::ObjectHost host(serviceManager);
  for (int i = first; i < argc; ++i) {
    if (host.publish(vantle::String16(argv[i]), vantle::sp<FaultObject>::make(settings)) !=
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
  if (settings.fault == Fault::kStopReading) {
    for (;;) {
      ::pause();
    }
  }
  const vantle::status_t status = host.run(-1);
  return status == vantle::kOk ? 0 : 1;
}
