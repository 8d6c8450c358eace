// EchoObject: the object service-host publishes under each name. It answers the descriptor
// query with its descriptor and every other code with the request's own bytes, under the
// statuses the command line chose.
#pragma once

#include <cstdint>

#include "process/log_writer.h"
#include "vantle/local_object.h"
#include "vantle/object_host.h"
#include "vantle/string16.h"

namespace vantle::host {

struct EchoSettings {
  String16 descriptor;
  status_t queryStatus = kOk;  // the descriptor query's status; the reply is empty unless 0
  status_t callStatus = kOk;   // every other code's status
  // The first descriptor query ends the host (host->quit()) and gets no reply.
  bool exitOnQuery = false;
};

class EchoObject : public LocalObject {
 public:
  // host (for exitOnQuery) and log (one line per call; null for none) may be null; both must
  // outlive the object's calls.
  EchoObject(String16 name, const EchoSettings& settings, ObjectHost* host, LogWriter* log);

 protected:
  [[nodiscard]] status_t onInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                                  uint32_t flags, const CallerInfo& caller) override;
  [[nodiscard]] status_t onDescriptorQuery(const Parcel& request, Parcel* reply,
                                           const CallerInfo& caller) override;

 private:
  void logCall(const CallerInfo& caller, uint32_t code, size_t size);

  String16 name_;
  status_t queryStatus_;
  status_t callStatus_;
  bool exitOnQuery_;
  ObjectHost* host_;
  LogWriter* log_;
};

}  // namespace vantle::host
