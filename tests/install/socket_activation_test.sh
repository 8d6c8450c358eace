#!/usr/bin/env bash
# registryd with a socket handed over by a service manager: under systemd-socket-activate it
# serves on the socket it was given; it refuses every socket that is not a listening Unix stream
# socket bound to /run/vantle/registry with one clear line and status 1, and leaves nothing behind;
# handed-over variables meant for another process make it close what they name and bind the
# name itself; and it tells a service manager that asked (NOTIFY_SOCKET) READY=1 only once it
# answers, from the process the service manager started also with --background.
# (socket_activation_uid_test.sh shows that clients see the credentials of the process that
# made the socket, not of the daemon it was handed to.)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test namespace
need systemd-socket-activate systemd
need python3 python3
need ip iproute2
need pkill procps

ip link set lo up
bin=$build/bin
vantle=$bin/vantle
hand_over=$src/tests/install/hand_over.py

# wait_listening LOG: waits until systemd-socket-activate says in LOG that it listens.
wait_listening() {
  for ((i = 0; i < 50; i++)); do
    grep -q '^Listening on' "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "systemd-socket-activate did not listen: $(cat "$1")"
}

# A real service manager's hand-over: the socket is bound by systemd-socket-activate, which
# starts the daemon at the first connection; that connection is then served.
# systemd-socket-activate binds over no file, and makes its socket 0644; the socket unit's is 0666.
rm -f /run/vantle/registry
timeout -k 5 20 systemd-socket-activate -l /run/vantle/registry "$bin/registryd" 2>"$scratch/activate.log" &
activator=$!
wait_listening "$scratch/activate.log"
expect_equal "vantle list through the activated registry" "Found 0 services:" "$(timeout 10 "$vantle" list)"
# The host goes with this registry, so that it registers nothing with the registries below.
timeout 10 "$bin/service-host" --background --exit-on-registry-loss 'activated one' \
  2>"$scratch/host.log"
expect_equal "vantle check through the activated registry" "Service activated one: found" \
  "$(timeout 10 "$vantle" check 'activated one')"
# The daemon itself gets the signal, once: timeout would pass its own on and signal its whole
# group as well, and a second SIGTERM while a sanitizer build ends can leave it stuck in its leak
# check.
pkill -TERM -P "$activator"
status=0
wait "$activator" || status=$?
expect_equal "the activated registry's status after SIGTERM" 0 "$status"

# A datagram socket on the right name, handed over by systemd-socket-activate once a datagram
# arrives on it.
rm -f /run/vantle/registry
timeout -k 5 20 systemd-socket-activate -d -l /run/vantle/registry "$bin/registryd" \
  >/dev/null 2>"$scratch/datagram.log" &
activator=$!
wait_listening "$scratch/datagram.log"
python3 -c 'import socket; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b"x", "/run/vantle/registry")'
status=0
wait "$activator" || status=$?
expect_equal "registryd given a datagram socket: status" 1 "$status"
grep -qxF "registryd: refusing the inherited socket: the socket handed over is not a Unix stream socket" \
  "$scratch/datagram.log" || fail "registryd given a datagram socket: $(cat "$scratch/datagram.log")"

# Sockets and variables that are not the registry's endpoint: the message for each.
export SOCKET_PATH=$scratch/socket
while IFS='|' read -r kind force reason; do
  status=0
  message=$(env $force timeout 10 python3 "$hand_over" "$kind" "$bin/registryd" 2>&1) || status=$?
  expect_equal "registryd handed '$kind' $force: status" 1 "$status"
  expect_equal "registryd handed '$kind' $force: message" \
    "registryd: refusing the inherited socket: $reason" "$message"
  no_registry "after registryd refused '$kind'"
done <<'CASES'
datagram||the socket handed over is not a Unix stream socket
seqpacket||the socket handed over is not a Unix stream socket
tcp||the socket handed over is not a Unix stream socket
other-name||the socket handed over is not bound to /run/vantle/registry
abstract||the socket handed over is not bound to /run/vantle/registry
autobound||the socket handed over is not bound to /run/vantle/registry
path||the socket handed over is not bound to /run/vantle/registry
not-listening||the socket handed over does not listen
two||more than one socket was handed over; the registry takes one
file||the descriptor handed over is not a usable socket
registry|FORCE_LISTEN_FDS=one|LISTEN_PID or LISTEN_FDS is not a number
registry|FORCE_LISTEN_PID=12x|LISTEN_PID or LISTEN_FDS is not a number
CASES

# Variables for another process hand nothing over: the daemon closes the descriptor they name
# and binds the name itself. Here that descriptor is a listener on the registry's name, which
# the daemon could not bind while it kept it open.
root_vantle() { timeout 10 "$vantle" "$@"; }
FORCE_LISTEN_PID=1 timeout -k 5 20 python3 "$hand_over" registry "$bin/registryd" --background ||
  fail "registryd with LISTEN_PID of another process and the name's listener did not start"
expect_equal "registryd that closed the listener meant for another process" "Found 0 services:" \
  "$(root_vantle list)"
end_registry root_vantle
FORCE_LISTEN_PID=1 timeout -k 5 20 python3 "$hand_over" autobound "$bin/registryd" --background
expect_equal "registryd that bound the name itself" "Found 0 services:" "$(root_vantle list)"
end_registry root_vantle

# Readiness: READY=1 arrives, and by then the registry answers.
NOTIFY_LISTEN=$scratch/notify timeout -k 5 20 python3 "$hand_over" registry "$bin/registryd" \
  >"$scratch/notify.out" 2>"$scratch/notify.log" &
for ((i = 0; i < 50; i++)); do
  [ -s "$scratch/notify.out" ] && break
  sleep 0.1
done
expect_equal "the readiness message" "READY=1" "$(head -n 1 "$scratch/notify.out")"
expect_equal "vantle list once READY=1 came" "Found 0 services:" "$(timeout 10 "$vantle" list)"
end_registry root_vantle

# With --background the message comes from the process the service manager started, which
# names the child that serves as the main process; the child itself sends nothing. The shell
# writes its pid, which exec makes the hand-over's and then the daemon's.
NOTIFY_LISTEN=@vantle-background-notify NOTIFY_SENDER=1 timeout -k 5 20 bash -c \
  'echo $$ >"$1" && shift && exec "$@"' started "$scratch/main.pid" python3 "$hand_over" \
  registry "$bin/registryd" --background >"$scratch/background-notify.out" \
  2>"$scratch/background-notify.log" ||
  fail "registryd --background failed: $(cat "$scratch/background-notify.log")"
main=$(cat "$scratch/main.pid")
serving=
for pid in /proc/[0-9]*; do
  [ "$(cat "$pid/comm" 2>/dev/null)" = registryd ] && serving=${pid#/proc/}
done
[ -n "$serving" ] || fail "no registry serves after registryd --background"
for ((i = 0; i < 50; i++)); do
  [ "$(wc -l <"$scratch/background-notify.out")" -ge 2 ] && break
  sleep 0.1
done
sleep 0.2
expect_equal "the readiness message of registryd --background" "from $main: READY=1
MAINPID=$serving" "$(cat "$scratch/background-notify.out")"
end_registry root_vantle
echo "$test_name: ok"
