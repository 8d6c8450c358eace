// NameWatch (vantle/name_watch.h) over a watching registry connection (registry_watch.h). The
// connection watches every name, and the pattern is applied here: a notice of a host's end may
// be asked for any name, whatever the pattern.
#include "vantle/name_watch.h"

#include <deque>
#include <map>
#include <utility>

#include "client/deadline.h"
#include "client/registry_admin.h"
#include "client/registry_watch.h"

namespace vantle {

struct NameWatch::State {
  std::unique_ptr<RegistryWatch> watch;
  std::u16string pattern;  // without its `*`
  bool prefix = true;
  std::map<uint64_t, String16> notices;  // waiting, by number
  uint64_t nextNotice = 1;
  std::deque<Event> ready;  // told, not yet taken
  bool over = false;

  bool matches(std::u16string_view name) const {
    return prefix ? name.substr(0, pattern.size()) == pattern : name == pattern;
  }
  // Every waiting notice, as uncertain: the watch missed what it would have said.
  void giveUpNotices() {
    for (auto& [number, name] : notices) {
      Event event;
      event.change = Change::kEndUncertain;
      event.name = std::move(name);
      event.notice = number;
      ready.push_back(std::move(event));
    }
    notices.clear();
  }
  void ended(const String16& name, uint32_t uid, int32_t pid) {
    for (auto it = notices.begin(); it != notices.end();) {
      if (it->second.view() != name.view()) {
        ++it;
        continue;
      }
      Event event;
      event.change = Change::kEnded;
      event.name = name;
      event.uid = uid;
      event.pid = pid;
      event.notice = it->first;
      ready.push_back(std::move(event));
      it = notices.erase(it);
    }
  }
  void take(const wire::WatchEventPayload& told) {
    const String16 name(std::u16string(told.name));
    switch (told.kind) {
      case wire::WatchEventKind::kRefused:
        return;
      case wire::WatchEventKind::kLost: {
        Event event;
        event.change = Change::kMissed;
        event.count = told.count;
        ready.push_back(std::move(event));
        giveUpNotices();
        return;
      }
      case wire::WatchEventKind::kRegistered:
        break;
      case wire::WatchEventKind::kRemoved:
      case wire::WatchEventKind::kDropped:
      case wire::WatchEventKind::kHostLost:
        ended(name, told.uid, told.pid);
        break;
    }
    if (matches(told.name)) {
      Event event;
      event.change =
          told.kind == wire::WatchEventKind::kRegistered ? Change::kRegistered : Change::kRemoved;
      event.name = name;
      event.uid = told.uid;
      event.pid = told.pid;
      ready.push_back(std::move(event));
    }
  }
};

NameWatch::NameWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
NameWatch::~NameWatch() = default;

status_t NameWatch::start(const String16& pattern, Timeout timeout, sp<NameWatch>* out) {
  auto state = std::make_unique<State>();
  std::u16string_view text = pattern.view();
  state->prefix = text.empty() || text.back() == u'*';
  if (!text.empty() && text.back() == u'*') {
    text.remove_suffix(1);
  }
  if (text.find(u'*') != std::u16string_view::npos || (!state->prefix && text.empty()) ||
      (!text.empty() && !wire::isValidName(text))) {
    return kBadValue;
  }
  state->pattern = std::u16string(text);
  if (const status_t status = RegistryWatch::start(String16(), timeout, &state->watch);
      status != kOk) {
    return status;
  }
  *out = sp<NameWatch>::make(std::move(state));
  return kOk;
}

int NameWatch::fd() const { return state_->watch->fd(); }

status_t NameWatch::next(Event* out, Timeout wait) {
  State& state = *state_;
  Deadline deadline(wait);
  while (state.ready.empty() && !state.over) {
    wire::WatchEventPayload told;
    const status_t status = state.watch->next(&told, deadline.left());
    if (status == kOk) {
      state.take(told);
      continue;
    }
    if (status == kTimedOut) {
      return kTimedOut;
    }
    state.over = true;
    state.giveUpNotices();
  }
  if (state.ready.empty()) {
    return kDeadObject;
  }
  *out = std::move(state.ready.front());
  state.ready.pop_front();
  return kOk;
}

status_t NameWatch::watchEnd(const String16& name, uint64_t* notice) {
  State& state = *state_;
  if (state.over) {
    return kDeadObject;
  }
  const uint64_t number = state.nextNotice++;
  state.notices.emplace(number, name);
  *notice = number;
  // Asked only now that the watch would tell of its end: a name that went before is found
  // gone here, one that goes after is told by the watch, and the notice goes out once.
  std::unique_ptr<RegistryAdmin> admin;
  wire::OwnerEntry owner;
  status_t status = RegistryAdmin::connect(kDefaultTimeout, &admin);
  if (status == kOk) {
    status = admin->owner(name, &owner);
  }
  if (status == kNameNotFound) {
    state.ended(name, 0, 0);
  } else if (status != kOk) {
    // Whether it is registered cannot be told: said so, once, as when the watch misses it.
    state.notices.erase(number);
    Event event;
    event.change = Change::kEndUncertain;
    event.name = name;
    event.notice = number;
    state.ready.push_back(std::move(event));
  }
  return kOk;
}

status_t NameWatch::cancelEnd(uint64_t notice) {
  State& state = *state_;
  if (notice == 0) {
    return kNameNotFound;
  }
  if (state.notices.erase(notice) > 0) {
    return kOk;
  }
  // Told but not yet taken: it is taken back, so that it is never delivered.
  for (auto it = state.ready.begin(); it != state.ready.end(); ++it) {
    if (it->notice == notice) {
      state.ready.erase(it);
      return kOk;
    }
  }
  return kNameNotFound;
}

}  // namespace vantle
