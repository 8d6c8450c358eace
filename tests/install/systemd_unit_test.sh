#!/usr/bin/env bash
# The installed registryd.service: systemd-analyze verify accepts it (its directives, the
# daemon's path, and the manual pages it names, looked up in the installed tree), its
# confinement keeps systemd's exposure rating low, it leaves the network and user namespaces
# shared (an abstract socket in a private network namespace would be out of every client's
# reach), and its ExecStart command, run under the unit's main restrictions, returns only once
# the registry answers and leaves a daemon that serves.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test namespace
need systemd-analyze systemd

root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
installed=$root/usr/lib/systemd/system/registryd.service
[ -f "$installed" ] || fail "registryd.service is not installed"

# verify checks that ExecStart's program exists, so the copy points into the scratch tree.
unit=$scratch/registryd.service
sed "s#^ExecStart=/usr/#ExecStart=$root/usr/#" "$installed" >"$unit"
report=$(MANPATH=$root/usr/share/man systemd-analyze verify "$unit" 2>&1) ||
  fail "systemd-analyze verify: $report"
[ -z "$report" ] || fail "systemd-analyze verify warns: $report"

# The exposure rating is 0 (confined) to 10 (exposed), in tenths here.
systemd-analyze security --offline=yes --threshold=15 "$unit" >"$scratch/security.txt" 2>&1 ||
  { cat "$scratch/security.txt" >&2; fail "the unit's exposure rating is above 1.5"; }

for setting in PrivateNetwork PrivateUsers; do
  if grep -Eiq "^[[:space:]]*$setting[[:space:]]*=[[:space:]]*(yes|true|on|1)" "$unit"; then
    fail "$setting= is set: other processes could not reach the registry or be told apart"
  fi
done
grep -qx 'Type=forking' "$unit" || fail "the unit is not Type=forking"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart the daemon on failure"

# ExecStart with as much of the unit's confinement as can be had without systemd: no
# capabilities (CapabilityBoundingSet=), no new privileges, and a read-only root with the API
# file systems still there (ProtectSystem=strict). The command must exit 0 with the registry
# already answering, and the confined daemon must then serve a host and a call.
need setpriv util-linux
read -ra command <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
unshare --mount -- bash -c 'mount --rbind / / && mount -o remount,bind,ro / &&
  exec setpriv --no-new-privs --bounding-set=-all --inh-caps=-all --ambient-caps=-all "$@"' \
  confined "${command[@]}" </dev/null >/dev/null ||
  fail "the confined ExecStart failed: ${command[*]}"
vantle=$root/usr/bin/vantle
expect_equal "vantle list right after ExecStart returned" "Found 0 services:" "$("$vantle" list)"
"$root/usr/bin/service-host" --background 'unit test' 2>"$scratch/host.log"
# The host echoes the request: the token for demo.IEcho and the integer, 36 bytes.
expect_equal "a call through the confined registry" "Result: Parcel(36 bytes)" \
  "$("$vantle" call 'unit test' 1 i32 7 | head -n 1)"
echo "$test_name: ok"
