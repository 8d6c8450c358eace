// What the end-to-end tests share by name: the aliases of the daemon harness (daemons.h) and of
// the clock they time with, the call code and default descriptor of service-host's echo objects,
// and the number of client processes the chaos, restart and load tests run.
#pragma once

#include <chrono>
#include <cstdint>

#include "daemons.h"

namespace vantle {

using test::Daemon;
using test::Daemons;
using Clock = std::chrono::steady_clock;

// service-host echoes every call but the descriptor query; the tests call it with this code.
inline constexpr uint32_t kEchoCode = 1;

// What service-host's objects report when not given --descriptor.
inline constexpr char kDefaultDescriptor[] = "demo.IEcho";

// The client processes of the chaos, restart and load tests, each with a registry connection.
inline constexpr int kClients = 32;

}  // namespace vantle
