// The process's own names, behind one lock: handlers on other threads of the program may look up
// while a host publishes.
#include "host/local_names.h"

#include <map>
#include <mutex>
#include <string>

namespace vantle {
namespace {

struct LocalNames {
  std::mutex mutex;
  std::map<std::u16string, sp<LocalObject>, std::less<>> objects;
};

LocalNames& localNames() {
  static LocalNames names;
  return names;
}

}  // namespace

void addLocalName(const String16& name, const sp<LocalObject>& object) {
  LocalNames& names = localNames();
  const std::lock_guard<std::mutex> hold(names.mutex);
  names.objects[std::u16string(name.view())] = object;
}

void removeLocalName(const String16& name) {
  LocalNames& names = localNames();
  const std::lock_guard<std::mutex> hold(names.mutex);
  const auto found = names.objects.find(name.view());
  if (found != names.objects.end()) {
    names.objects.erase(found);
  }
}

sp<LocalObject> findLocalName(const String16& name) {
  LocalNames& names = localNames();
  const std::lock_guard<std::mutex> hold(names.mutex);
  const auto found = names.objects.find(name.view());
  return found == names.objects.end() ? nullptr : found->second;
}

}  // namespace vantle
