// dbus_names: the D-Bus side of bench/compare.sh. It connects to a bus, owns COUNT well-known
// names PREFIX00000 onwards (from FIRST), and serves one object at "/" with the interface
// demo.IEcho: a method Echo that takes an int32 and returns it, and the introspection that
// sd-bus answers for every object it serves. Once every name is owned it creates READY_FILE, so
// that the script knows the names are there. It runs until it is ended by a signal.
//
//   dbus_names ADDRESS PREFIX FIRST COUNT READY_FILE
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int echo(sd_bus_message* message, void*, sd_bus_error*) {
  int32_t value = 0;
  const int read = sd_bus_message_read(message, "i", &value);
  if (read < 0) return read;
  return sd_bus_reply_method_return(message, "i", value);
}

const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "i", "i", echo, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int fail(const char* what, int error) {
  std::fprintf(stderr, "dbus_names: %s: %s\n", what, std::strerror(-error));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: dbus_names ADDRESS PREFIX FIRST COUNT READY_FILE\n", stderr);
    return 2;
  }
  const char* address = argv[1];
  const std::string prefix = argv[2];
  const long first = std::strtol(argv[3], nullptr, 10);
  const long count = std::strtol(argv[4], nullptr, 10);
  if (first < 0 || count < 1 || first + count > 100000) {
    std::fputs("dbus_names: FIRST and COUNT must name at most 100000 names\n", stderr);
    return 2;
  }

  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return fail("sd_bus_new", r);
  if ((r = sd_bus_set_address(bus, address)) < 0) return fail("sd_bus_set_address", r);
  if ((r = sd_bus_set_bus_client(bus, 1)) < 0) return fail("sd_bus_set_bus_client", r);
  if ((r = sd_bus_start(bus)) < 0) return fail("sd_bus_start", r);
  if ((r = sd_bus_add_object_vtable(bus, nullptr, "/", "demo.IEcho", kEchoVtable, nullptr)) < 0) {
    return fail("sd_bus_add_object_vtable", r);
  }
  for (long i = first; i < first + count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%05ld", prefix.c_str(), i);
    if ((r = sd_bus_request_name(bus, name, 0)) < 0) return fail(name, r);
  }
  const int ready = ::open(argv[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (ready < 0) return fail("ready file", -errno);
  ::close(ready);

  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail("sd_bus_process", r);
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) return fail("sd_bus_wait", r);
  }
}
