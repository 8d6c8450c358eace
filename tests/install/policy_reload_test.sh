#!/usr/bin/env bash
# A policy reload as the service manager runs it: the installed unit's own ExecStart and
# ExecReload lines. `registryd --check-policy` on the shipped file; a good file reloads; a bad
# one (a fault in a line, a FIFO in its place) fails the reload with the fault on standard error
# and the daemon keeps its rules, which another uid's hosts show when the test runs as real root.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test namespace

root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
unit=$root/usr/lib/systemd/system/registryd.service
policy=$root/etc/vantle/registry.policy
[ -f "$unit" ] || fail "registryd.service is not installed"

# unit_command KEY: the unit's command line for KEY, its paths moved into the scratch tree.
unit_command() {
  sed -n "s/^$1=//p" "$unit" | sed -e "s# /usr/# $root/usr/#g" -e "s#^/usr/#$root/usr/#" \
    -e "s# /etc/vantle/# $root/etc/vantle/#g"
}
read -ra start <<<"$(unit_command ExecStart)"
read -ra reload_line <<<"$(unit_command ExecReload)"
[ "${reload_line[0]}" = "$root/usr/sbin/registryd" ] ||
  fail "the unit's reload does not run the installed registryd: ${reload_line[*]}"
vantle=$root/usr/bin/vantle

# The shipped file grants nothing, and says so.
status=0
check=$("$root/usr/sbin/registryd" --check-policy "$policy" 2>&1) || status=$?
expect_equal "--check-policy of the shipped file: status" 0 "$status"
expect_equal "--check-policy of the shipped file" "$policy: 0 rules" "$check"

"${start[@]}" 2>"$scratch/daemon.log" &
daemon=$!
for ((i = 0; i < 50; i++)); do
  grep -q '^registryd: started: ' "$scratch/daemon.log" && break
  sleep 0.1
done
grep -q "^registryd: started: 0 rules from $policy, endpoint /run/vantle/registry bound, " \
  "$scratch/daemon.log" || fail "the daemon's start line: $(cat "$scratch/daemon.log")"

# reload: the unit's ExecReload with the daemon's pid, as systemctl runs it; sets status.
reload() {
  status=0
  "${reload_line[@]//\$MAINPID/$daemon}" >"$scratch/reload.out" 2>"$scratch/reload.err" ||
    status=$?
}

# wait_log_lines N: waits until the daemon's log holds N lines.
wait_log_lines() {
  for ((i = 0; i < 50; i++)); do
    [ "$(wc -l <"$scratch/daemon.log")" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "the daemon did not log line $1: $(cat "$scratch/daemon.log")"
}

# Other uids only as real root: a user namespace maps none. They need programs they can reach.
as_other=
if [ "$(id -u)" = 0 ] && [ "$(cat /proc/self/uid_map | tr -s ' ')" = " 0 0 4294967295" ] &&
   command -v setpriv >/dev/null; then
  as_other=1
  chmod 755 "$scratch"
fi
# host_of_nobody NAME: status of a host of uid 65534 that registers NAME; the host then ends.
host_of_nobody() {
  local host_status=0 pid
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$root/usr/bin/service-host" --background "$1" 2>/dev/null || host_status=$?
  for pid in /proc/[0-9]*; do
    [ "$(cat "$pid/comm" 2>/dev/null)" = service-host ] && kill -TERM "${pid#/proc/}"
  done
  for ((i = 0; i < 50; i++)); do
    [ "$("$vantle" check "$1")" = "Service $1: not found" ] && break
    sleep 0.1
  done
  return "$host_status"
}

printf 'own demo.* 65534\nown demo.power root # root keeps this one\n' >"$policy"
reload
expect_equal "a good reload: status" 0 "$status"
expect_equal "a good reload: output" "" "$(cat "$scratch/reload.out" "$scratch/reload.err")"
wait_log_lines 2
expect_equal "the daemon's line after a good reload" \
  "registryd: policy reloaded from $policy: 2 rules" "$(sed -n 2p "$scratch/daemon.log")"
if [ -n "$as_other" ]; then
  host_of_nobody demo.echo || fail "uid 65534 may not register demo.echo after the reload"
  ! host_of_nobody demo.power || fail "uid 65534 registered demo.power, which stays root's"
  # The refusal is in the log without --verbose, with the rule that decided it.
  wait_log_lines 3
  refusal=$(sed -n 3p "$scratch/daemon.log")
  [[ $refusal == "add demo.power uid=65534 pid="* &&
     $refusal == *" refused: permission denied (policy $policy:2)" ]] ||
    fail "the refusal's line: $refusal"
fi
logged=$(wc -l <"$scratch/daemon.log")

# Bad files: the reload fails with the fault, and the daemon hears nothing.
for bad in line fifo; do
  if [ "$bad" = line ]; then
    printf 'own sensors.* 65534\nallow demo.* 65534\n' >"$policy"
    expected="registryd: $policy:2: unknown word \"allow\""
  else
    rm -f "$policy"
    mkfifo "$policy"
    expected="registryd: $policy: not a regular file"
  fi
  reload
  [ "$status" -ne 0 ] || fail "a reload of a bad file ($bad) succeeded"
  expect_equal "a bad reload ($bad): its message" "$expected" "$(cat "$scratch/reload.err")"
  rm -f "$policy"
done
sleep 0.3
expect_equal "the daemon's log after the bad reloads" "$logged" "$(wc -l <"$scratch/daemon.log")"
if [ -n "$as_other" ]; then
  host_of_nobody demo.other || fail "the bad reloads took the old rules away"
  ! host_of_nobody sensors.light || fail "a bad file's rule was taken"
fi
kill -0 "$daemon" || fail "the daemon ended"
expect_equal "vantle list after the bad reloads" "Found 0 services:" "$("$vantle" list)"
echo "$test_name: ok"
