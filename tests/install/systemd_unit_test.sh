#!/usr/bin/env bash
# The installed registryd.socket and registryd.service: systemd-analyze verify accepts them
# (their directives, the daemon's path, and the manual pages they name, looked up in the
# installed tree), the socket is the registry's name, the service runs as a dynamic user in a
# network namespace of its own with the user namespace shared (the policy needs real uids), its
# confinement keeps systemd's exposure rating at 0.5 or below, and its ExecStart command, run
# under the unit's main restrictions as another uid with a socket root made handed over, reads
# the installed policy file, reports READY=1 and then serves root's clients, and its ExecReload
# makes it read the file again.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test namespace
need systemd-analyze systemd

root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
installed=$root/usr/lib/systemd/system/registryd.service
[ -f "$installed" ] || fail "registryd.service is not installed"
[ -f "${installed%.service}.socket" ] || fail "registryd.socket is not installed"

# The daemon reads the installed policy file, and reload sends it SIGHUP to read it again.
grep -qx 'ExecStart=/usr/sbin/registryd --policy /etc/vantle/registry.policy' "$installed" ||
  fail "the unit does not start /usr/sbin/registryd with /etc/vantle/registry.policy"
[ -f "$root/etc/vantle/registry.policy" ] || fail "/etc/vantle/registry.policy is not installed"
grep -qx 'ExecReload=/usr/sbin/registryd --policy /etc/vantle/registry.policy --reload $MAINPID' \
  "$installed" || fail "the unit's reload does not check the policy and signal the daemon"

# verify checks that ExecStart's program exists, so the copy points into the scratch tree, and
# the daemon started from it below reads the policy file there.
unit=$scratch/registryd.service
sed -e "s#^Exec\(Start\|Reload\)=/usr/#Exec\1=$root/usr/#" -e "s# /etc/vantle/# $root/etc/vantle/#" \
  "$installed" >"$unit"
cp "${installed%.service}.socket" "$scratch/registryd.socket"
report=$(MANPATH=$root/usr/share/man systemd-analyze verify "$unit" "$scratch/registryd.socket" 2>&1) ||
  fail "systemd-analyze verify: $report"
grep -qx 'ListenStream=/run/vantle/registry' "$scratch/registryd.socket" ||
  fail "registryd.socket does not listen on /run/vantle/registry"
[ -z "$report" ] || fail "systemd-analyze verify warns: $report"

# The exposure rating is 0 (confined) to 10 (exposed), in tenths here.
systemd-analyze security --offline=yes --threshold=5 "$unit" >"$scratch/security.txt" 2>&1 ||
  { cat "$scratch/security.txt" >&2; fail "the unit's exposure rating is above 0.5"; }
echo "$test_name: $(grep -o 'Overall exposure level.*' "$scratch/security.txt")"

grep -qx 'DynamicUser=yes' "$unit" || fail "the unit does not run the daemon as a dynamic user"
grep -qx 'PrivateNetwork=yes' "$unit" || fail "the unit leaves the daemon in the host's network"
if grep -Eiq "^[[:space:]]*PrivateUsers[[:space:]]*=[[:space:]]*(yes|true|on|1|self|identity)" \
  "$unit"; then
  fail "PrivateUsers= is set: the policy could not tell the clients' uids apart"
fi
# The dynamic user reads the policy file through world-readable folders.
for path in "$root/etc" "$root/etc/vantle" "$root/etc/vantle/registry.policy"; do
  [ "$(( $(stat -c %#a "$path") & 04 ))" != 0 ] || fail "$path is not readable by the daemon's user"
done
grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
grep -qx 'Requires=registryd.socket' "$unit" || fail "the unit does not require its socket"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart the daemon on failure"

# ExecStart with as much of the unit's confinement as can be had without systemd: another uid
# (DynamicUser=), no capabilities (CapabilityBoundingSet=), no new privileges, and a read-only
# root with the API file systems still there (ProtectSystem=strict), given a listener that root
# made, as the socket unit gives it. The daemon must report READY=1, and by then answer and
# serve root's host and call: the clients trust the endpoint's maker.
need setpriv util-linux
need python3 python3
need_real_root "to run the daemon as another uid under the unit's confinement (the unit's own checks passed)"
read -ra command <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
chmod 0755 "$scratch"
NOTIFY_LISTEN=@vantle-unit-test-notify unshare --mount -- bash -c 'mount --rbind / / &&
  mount -o remount,bind,ro / && exec "$@"' \
  confined python3 "$src/tests/install/hand_over.py" registry \
  "$(command -v setpriv)" --reuid=61234 --regid=61234 --clear-groups --no-new-privs \
  --bounding-set=-all --inh-caps=-all --ambient-caps=-all "${command[@]}" \
  </dev/null >"$scratch/notify.out" 2>"$scratch/daemon.log" &
for ((i = 0; i < 50; i++)); do
  [ -s "$scratch/notify.out" ] && break
  sleep 0.1
done
[ -s "$scratch/notify.out" ] || cat "$scratch/daemon.log" >&2
expect_equal "the confined daemon's readiness message" "READY=1" \
  "$(head -n 1 "$scratch/notify.out")"
vantle=$root/usr/bin/vantle
expect_equal "vantle list right after READY=1" "Found 0 services:" "$("$vantle" list)"
"$root/usr/bin/service-host" --background 'unit test' 2>"$scratch/host.log"
# The host echoes the request: the token for demo.IEcho and the integer, 36 bytes.
expect_equal "a call through the confined registry" "Result: Parcel(36 bytes)" \
  "$("$vantle" call 'unit test' 1 i32 7 | head -n 1)"

# ExecReload, run as the service manager runs it: the confined daemon reads its policy again
# and goes on serving.
daemon=$!
read -ra reload <<<"$(sed -n 's/^ExecReload=//p' "$unit")"
"${reload[@]//\$MAINPID/$daemon}" || fail "ExecReload failed: ${reload[*]}"
for ((i = 0; i < 50; i++)); do
  grep -q 'policy reloaded' "$scratch/daemon.log" && break
  sleep 0.1
done
expect_equal "the daemon's line after ExecReload" \
  "registryd: policy reloaded from $root/etc/vantle/registry.policy: 0 rules" \
  "$(grep 'policy reloaded' "$scratch/daemon.log")"
expect_equal "a call after ExecReload" "Result: Parcel(36 bytes)" \
  "$("$vantle" call 'unit test' 1 i32 7 | head -n 1)"
echo "$test_name: ok"
