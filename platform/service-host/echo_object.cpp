// The echo object's answers.
#include "echo_object.h"

#include <string>
#include <utility>

#include "host_log.h"

namespace vantle::host {

// Answers each call with the request's own bytes and a descriptor query with the descriptor, under
// the statuses fixed at construction. Both paths log first, so a query that is then refused still
// leaves its line.
EchoObject::EchoObject(String16 name, const EchoSettings& settings, ObjectHost* host,
                       LogWriter* log)
    : LocalObject(settings.descriptor),
      name_(std::move(name)),
      queryStatus_(settings.queryStatus),
      callStatus_(settings.callStatus),
      exitOnQuery_(settings.exitOnQuery),
      host_(host),
      log_(log) {}

void EchoObject::logCall(const CallerInfo& caller, uint32_t code, size_t size) {
  if (log_ == nullptr) {
    return;
  }
  const std::string line = callLine(name_.view(), caller, code, size);
  log_->line(line);
}

status_t EchoObject::onInvoke(uint32_t code, const Parcel& request, Parcel* reply, uint32_t,
                              const CallerInfo& caller) {
  logCall(caller, code, request.dataSize());
  reply->setData(request.data(), request.dataSize());
  return callStatus_;
}

status_t EchoObject::onDescriptorQuery(const Parcel& request, Parcel* reply,
                                       const CallerInfo& caller) {
  logCall(caller, kDescriptorQueryCode, request.dataSize());
  // Tested before the size and the status, so a query that carries data ends the host too. With a
  // null host_ the query is answered as usual.
  if (exitOnQuery_ && host_ != nullptr) {
    host_->quit();
    return kOk;  // never sent
  }
  // Checked before queryStatus_, so a query with data gets kBadValue whatever status was chosen.
  if (request.dataSize() != 0) {
    return kBadValue;
  }
  if (queryStatus_ != kOk) {
    return queryStatus_;
  }
  return reply->writeString16(descriptor());
}

}  // namespace vantle::host
