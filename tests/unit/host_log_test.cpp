// service-host's lines for its host's events: which are written always, which only when verbose,
// and that the texts from names and handlers reach the log escaped.
#include "host_log.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::host {
namespace {

// A row gives only what its line depends on; the defaults are a kOk status, empty texts and a zero
// count.
HostEvent event(HostEvent::Kind kind, const char* name = "", status_t status = kOk,
                std::string what = "", size_t count = 0) {
  HostEvent made;
  made.kind = kind;
  made.name = String16(name);
  made.status = status;
  made.what = std::move(what);
  made.count = count;
  return made;
}

// Each event is turned into text twice, once per mode, and the strings are compared whole, final
// newline included; no log is written here.
TEST(HostLogTest, EventLines) {
  using Kind = HostEvent::Kind;
  // An empty text means the event gives no line, as when the registry is lost or back without
  // --verbose. Statuses appear as words: kAlreadyExists reads "name already registered". The name
  // a b="c" is quoted as one field with its inner quotes escaped, while the what text keeps its
  // spaces unquoted and has its newline turned into \x0a.
  const struct {
    HostEvent event;
    std::string quiet;    // without --verbose
    std::string verbose;  // with it
  } rows[] = {
      {event(Kind::kNameRefused, "power", kAlreadyExists),
       "service-host: cannot register power again: name already registered\n",
       "service-host: cannot register power again: name already registered\n"},
      {event(Kind::kNameRefused, "a\x1b[2Jb", kPermissionDenied),
       "service-host: cannot register a\\x1b[2Jb again: permission denied\n",
       "service-host: cannot register a\\x1b[2Jb again: permission denied\n"},
      {event(Kind::kNameDropped, "demo.\x1b[2Jx", kPermissionDenied),
       "service-host: demo.\\x1b[2Jx dropped by the registry: permission denied\n",
       "service-host: demo.\\x1b[2Jx dropped by the registry: permission denied\n"},
      {event(Kind::kNameBack, "a b=\"c\""), "service-host: registered \"a b=\\\"c\\\"\" again\n",
       "service-host: registered \"a b=\\\"c\\\"\" again\n"},
      {event(Kind::kHandlerFailed, "svc", kOk, "bad\nthing"),
       "service-host: call to svc failed: bad\\x0athing\n",
       "service-host: call to svc failed: bad\\x0athing\n"},
      {event(Kind::kRegistryLost), "",
       "service-host: registry connection lost, connecting again\n"},
      {event(Kind::kRegistryBack, "", kOk, "", 3), "",
       "service-host: registry back, 3 names registered again\n"},
      {event(Kind::kRegistryUntrusted, "", kPermissionDenied, "the registry endpoint is held by X"),
       "service-host: the registry endpoint is held by X; connecting again\n",
       "service-host: the registry endpoint is held by X; connecting again\n"},
  };
  for (const auto& row : rows) {
    // The verbose text labels a failure because every row fills it in, while quiet may be empty
    // and would not tell which row failed.
    EXPECT_EQ(eventLine(row.event, false), row.quiet) << row.verbose;
    EXPECT_EQ(eventLine(row.event, true), row.verbose);
  }
}

}  // namespace
}  // namespace vantle::host
