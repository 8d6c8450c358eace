#!/usr/bin/env bash
# The installed template service-host@.service: systemd-analyze verify accepts an instance of it
# (its directives, the host's path and the manual pages it names, looked up in the installed
# tree); it runs the host as the instance's user, in the background so that it is ready once
# its names are registered, with the names of its file in /etc/vantle/hosts; and its ExecStart,
# run as the service manager would run it for nobody (that user, that file), registers the
# names with the registry from the process that then serves them, which answers a ping.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test namespace
need systemd-analyze systemd

root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
installed=$root/usr/lib/systemd/system/service-host@.service
[ -f "$installed" ] || fail "service-host@.service is not installed"
for line in 'Type=forking' 'User=%i' 'EnvironmentFile=/etc/vantle/hosts/%i.conf' \
            'ExecStart=/usr/bin/service-host --background $OPTIONS -- $NAMES' \
            'Requires=registryd.socket' 'RestrictAddressFamilies=AF_UNIX' 'NoNewPrivileges=yes'; do
  grep -qxF "$line" "$installed" || fail "service-host@.service lacks the line $line"
done

# verify checks that ExecStart's program exists, so the copy points into the scratch tree. Its
# instance is an ordinary user's name (verify warns of nobody, which the run below uses).
unit=$scratch/service-host@alice.service
sed -e "s#^ExecStart=/usr/#ExecStart=$root/usr/#" -e "s#=/etc/vantle/#=$root/etc/vantle/#" \
  "$installed" >"$unit"
# The units it requires, beside it (the registry's checked on their own by systemd_unit_test).
cp "$root/usr/lib/systemd/system/registryd.socket" "$scratch/registryd.socket"
sed -e "s#^Exec\(Start\|Reload\)=/usr/#Exec\1=$root/usr/#" \
  "$root/usr/lib/systemd/system/registryd.service" >"$scratch/registryd.service"
report=$(cd "$scratch" && MANPATH=$root/usr/share/man systemd-analyze verify "$unit" \
  registryd.socket registryd.service 2>&1) ||
  fail "systemd-analyze verify: $report"
[ -z "$report" ] || fail "systemd-analyze verify warns: $report"

# ExecStart as the service manager runs it for the instance nobody (the only user every machine
# has besides root): the environment file read,
# $OPTIONS and $NAMES split at blanks, as nobody. The registry grants nobody the names.
need setpriv util-linux
need_real_root "to run the host as nobody (the unit's own checks passed)"
mkdir -p "$root/etc/vantle/hosts"
printf 'NAMES=unit.one unit.two\nOPTIONS=--descriptor unit.IEcho\n' \
  >"$root/etc/vantle/hosts/nobody.conf"
printf 'own unit.* nobody\n' >"$scratch/registry.policy"
chmod 0755 "$scratch" "$root" "$root/usr" "$root/usr/bin"
"$root/usr/sbin/registryd" --background --verbose --policy "$scratch/registry.policy" \
  2>"$scratch/registry.log"
(
  # KEY=VALUE lines, the value the rest of the line, as systemd reads them.
  declare -A env=()
  while IFS='=' read -r key value; do env[$key]=$value; done <"$root/etc/vantle/hosts/nobody.conf"
  read -ra command <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
  words=()
  for word in "${command[@]}"; do
    case $word in
      '$OPTIONS' | '$NAMES') read -ra split <<<"${env[${word#\$}]}"; words+=("${split[@]}") ;;
      *) words+=("$word") ;;
    esac
  done
  nobody=$(id -u nobody)
  setpriv --reuid="$nobody" --regid="$(id -g nobody)" --clear-groups "${words[@]}"
) 2>"$scratch/host.log" || fail "the unit's ExecStart failed: $(cat "$scratch/host.log")"

# The command has returned: both names are registered, by the process left serving them.
host=
for pid in /proc/[0-9]*; do
  [ "$(cat "$pid/comm" 2>/dev/null)" = service-host ] && host=${pid#/proc/}
done
[ -n "$host" ] || fail "no service-host serves after ExecStart returned"
expect_equal "the host's user" "$(id -u nobody)" "$(stat -c %u "/proc/$host")"
for name in unit.one unit.two; do
  grep -qx "add $name uid=$(id -u nobody) pid=$host" "$scratch/registry.log" ||
    fail "the registry did not record $name for pid $host: $(cat "$scratch/registry.log")"
done
"$root/usr/bin/registryctl" ping unit.two 1 >"$scratch/ping.out" ||
  fail "registryctl ping unit.two failed: $(cat "$scratch/ping.out")"
grep -q '^seq=1 time=[0-9.]* ms \[unit.IEcho\]$' "$scratch/ping.out" ||
  fail "registryctl ping unit.two: $(cat "$scratch/ping.out")"
echo "$test_name: ok"
