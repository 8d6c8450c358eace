// The lines and JSON objects of the watch.
#include "event_view.h"

namespace vantle::ctl {

const char* eventWord(EventKind kind) {
  switch (kind) {
    case EventKind::kRegistered:
      return "registered";
    case EventKind::kRemoved:
      return "removed";
    case EventKind::kDropped:
      return "dropped";
    case EventKind::kRefused:
      return "refused";
    case EventKind::kHostLost:
      return "host-lost";
    case EventKind::kLost:
      return "lost";
  }
  return "lost";
}

std::string eventLine(const WatchEvent& event) {
  std::string line = rfc3339Utc(event.time, true) + " " + eventWord(event.kind);
  if (event.kind == EventKind::kLost) {
    return line + " count=" + std::to_string(event.lost) + "\n";
  }
  line += " " + fieldText(event.name) + " uid=" + std::to_string(event.uid) +
          " pid=" + std::to_string(event.pid);
  if (event.kind == EventKind::kRefused) {
    line += " rule=" + (event.rule.empty() ? std::string("-") : fieldText(event.rule));
  }
  return line + "\n";
}

Json eventJson(const WatchEvent& event) {
  Json object = {{"time", rfc3339Utc(event.time, true)}, {"event", eventWord(event.kind)}};
  if (event.kind == EventKind::kLost) {
    object["count"] = event.lost;
    return object;
  }
  object["name"] = jsonText(event.name);
  object["uid"] = event.uid;
  object["pid"] = event.pid;
  if (event.kind == EventKind::kRefused) {
    object["rule"] = event.rule.empty() ? Json(nullptr) : Json(event.rule);
  }
  return object;
}

}  // namespace vantle::ctl
