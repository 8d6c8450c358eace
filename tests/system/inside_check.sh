#!/bin/bash
# Runs inside the booted Debian root as a one-shot unit, with the packages in /check/debs.
# Writes "ok" or the first failure to /check/result, its steps to /check/steps, and powers the
# machine off in every case.
set -uo pipefail
exec >>/check/steps 2>&1

finish() {
  echo "$1" >/check/result
  systemctl start --no-block poweroff.target
  exit 0
}
fail() { finish "FAIL: $*"; }
expect() {
  [ "$2" = "$3" ] || fail "$1: expected
$2
got
$3"
}
main_pid() { systemctl show -P MainPID registryd.service; }
# wait_active: the registry's service is active again, with a main process (up to 10 s).
wait_active() {
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(systemctl is-active registryd.service)" = active ] && [ "$(main_pid)" != 0 ] && return 0
    sleep 0.1
  done
  fail "registryd.service is not active again: $(systemctl status registryd.service 2>&1)"
}
# answers WHAT OUTPUT: a listing came back (the visitor's name may be there again or not yet).
answers() {
  case "$2" in "Found "*" services:"*) ;; *) fail "$1: no listing: $2" ;; esac
}
# wait_listed NAME: vantle lists NAME, which its host registers again after a restart (10 s).
wait_listed() {
  local i
  for ((i = 0; i < 1000; i++)); do
    vantle list 2>/dev/null | grep -q "	$1: " && return 0
    sleep 0.01
  done
  fail "$1 is not listed again: $(vantle list 2>&1)"
}
# endpoint_held: a socket is bound to the registry's endpoint.
endpoint_held() { grep -q ' /run/vantle/registry$' /proc/net/unix; }

# start_squatter: another user (squatter) spins, in the background, on what would take the
# endpoint: bind() of its path, unlink() of it, making /run/vantle or a file in it; it also holds
# an abstract name, which any uid may bind and no client looks at. setpriv execs, so $squatter
# is the spinner itself. stop_squatter WHEN ends it, and fails unless every attempt failed.
start_squatter() {
  setpriv --reuid=squatter --regid=squatter --init-groups perl -MSocket -e '
    my ($tries, $won, $unlinked, $made) = (0, 0, 0, 0);
    my @held;
    $SIG{TERM} = sub { print "tries=$tries won=$won unlinked=$unlinked made=$made\n"; exit 0 };
    my $path = "/run/vantle/registry";
    socket(my $old, AF_UNIX, SOCK_STREAM, 0) or die "socket: $!";
    bind($old, pack_sockaddr_un("\0vantle-registry")) and listen($old, 16);
    while (1) {
      socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die "socket: $!";
      $tries++;
      if (bind($s, pack_sockaddr_un($path))) { $won++; listen($s, 16); push @held, $s; }
      $unlinked++ if unlink($path);
      $made++ if mkdir("/run/vantle");
      if (open(my $f, ">", "/run/vantle/squatted")) { $made++; close($f); }
    }' >/check/squatter.out 2>&1 &
  squatter=$!
}
stop_squatter() {
  kill -TERM "$squatter"
  wait "$squatter"
  case "$(cat /check/squatter.out)" in
    "tries="*" won=0 unlinked=0 made=0") echo "squatter spun through $1: $(cat /check/squatter.out)" ;;
    *) fail "the squatter through $1: $(cat /check/squatter.out)" ;;
  esac
}

echo "== install"
# Another user spins on the endpoint from before the first install (see "== endpoint").
useradd squatter || fail "useradd squatter failed"
start_squatter
# Offline and without procps, as a minimal system may be: apt must find every dependency here.
expect "the network interfaces" lo "$(ls /sys/class/net)"
dpkg -s procps >/dev/null 2>&1 && fail "procps is installed, so the install would not show it is not needed"
cd /check/debs || fail "no packages"
timeout 120 apt-get install -y "$PWD"/*.deb >/check/apt-install.log 2>&1 ||
  fail "apt-get install ./*.deb failed: $(tail -n 5 /check/apt-install.log)"
for unit in registryd.socket registryd.service; do
  expect "$unit after installing: enabled" enabled "$(systemctl is-enabled "$unit")"
  expect "$unit after installing: active" active "$(systemctl is-active "$unit")"
done
expect "vantle list as root" "Found 0 services:" "$(vantle list 2>&1)"

echo "== endpoint"
# The squatter, spinning since before the install, never holds the endpoint: not through the
# install, a restart of the socket unit, nor ten quick restarts of the service; root's client
# is answered after each.
expect "the endpoint's folder" "755 root" "$(stat -c '%a %U' /run/vantle)"
expect "the endpoint" "socket 666 root" "$(stat -c '%F %a %U' /run/vantle/registry)"
timeout 20 systemctl restart registryd.socket || fail "systemctl restart registryd.socket failed"
answers "vantle list after restarting registryd.socket" "$(timeout 20 vantle list 2>&1)"
for ((round = 1; round <= 10; round++)); do
  timeout 20 systemctl restart registryd.service || fail "restart $round of registryd failed"
  answers "vantle list after restart $round of registryd" "$(timeout 20 vantle list 2>&1)"
done
stop_squatter "the install and the restarts"
expect "registryd.socket after the restarts" active "$(systemctl is-active registryd.socket)"

echo "== confinement"
# The daemon runs as the unit's dynamic user: a uid of systemd's dynamic range, no other.
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$(main_pid)/status")
[ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] ||
  fail "registryd runs as uid $uid, not as a dynamic user"
! grep -q "^[^:]*:[^:]*:$uid:" /etc/passwd || fail "uid $uid of registryd is in /etc/passwd"
held_by=$(grep -lE "^Uid:[[:space:]]+$uid[[:space:]]" /proc/[0-9]*/status | cut -d/ -f3)
expect "the processes of uid $uid" "$(main_pid)" "$held_by"
# The rating of the running unit, as systemd sees it booted (0 confined, 10 exposed).
systemd-analyze security registryd.service >/check/security.txt 2>&1 ||
  fail "systemd-analyze security failed: $(tail -n 3 /check/security.txt)"
echo "exposure booted: $(grep -o 'Overall exposure level.*' /check/security.txt)"
systemd-analyze security --threshold=5 registryd.service >/dev/null 2>&1 ||
  fail "the exposure of registryd.service is above 0.5: $(grep Overall /check/security.txt)"
# A process under exactly the unit's confinement (its [Service] section with a probe for
# ExecStart) can neither signal PID 1 (kill -0 asks the kernel whether it may) nor have PID 1
# start a unit for it, cannot write under /run/lock (where a file of the dynamic uid would
# outlive the unit), and sees none of the sockets under /run it never needs. The system bus is
# not installed here: a listener stands in for it.
cat >/run/systemd/system/vantle-probe-target.service <<'UNIT'
[Service]
Type=oneshot
ExecStart=/bin/touch /run/vantle-probe-started
UNIT
bus=
if [ ! -e /run/dbus/system_bus_socket ]; then
  mkdir -p /run/dbus
  perl -MSocket -e '
    socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die; bind($s, pack_sockaddr_un($ARGV[0])) or die;
    chmod 0666, $ARGV[0]; listen($s, 16); sleep 1 while 1' /run/dbus/system_bus_socket &
  bus=$!
  for ((i = 0; i < 50; i++)); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
fi
# What must be there to be hidden, and what is hidden where this systemd has it.
hidden=(/run/dbus/system_bus_socket /run/systemd/journal/socket /run/systemd/journal/stdout
  /run/systemd/userdb /run/lock)
for path in "${hidden[@]}"; do
  [ -e "$path" ] || fail "$path is not there to hide"
done
[ -e /run/systemd/io.system.ManagedOOM ] && hidden+=(/run/systemd/io.system.ManagedOOM)
cat >/check/confined_probe.sh <<PROBE
id -u
kill -0 1 && echo signalled PID 1
systemctl start vantle-probe-target.service && echo started a unit
touch /run/lock/vantle-probe 2>/dev/null && echo wrote under /run/lock
for path in ${hidden[*]}; do [ -e "\$path" ] && echo "reached \$path"; done
perl -MSocket -e 'socket(my \$s, AF_UNIX, SOCK_STREAM, 0); connect(\$s, pack_sockaddr_un("/run/dbus/system_bus_socket")) and print "connected to the system bus\n"'
echo probed
PROBE
sed -e '/^\[Install\]/,$d' -e '/^Requires=/d' -e '/^After=/d' -e '/^ExecReload=/d' \
  -e '/^Restart/d' -e 's/^Type=notify/Type=oneshot/' -e '/^ExecStart=/c\
ExecStart=/bin/sh /check/confined_probe.sh\
StandardOutput=file:/run/vantle-probe.out\
StandardError=file:/run/vantle-probe.err' \
  /usr/lib/systemd/system/registryd.service >/run/systemd/system/vantle-probe.service
systemctl daemon-reload
timeout 60 systemctl start vantle-probe.service ||
  fail "the confined probe did not run: $(systemctl status vantle-probe.service 2>&1 | tail -n 5)"
probed=$(cat /run/vantle-probe.out)
[ "$(head -n 1 <<<"$probed")" -ge 61184 ] || fail "the probe ran as uid $(head -n 1 <<<"$probed")"
expect "what the confined probe could do" probed "$(tail -n +2 <<<"$probed")"
[ ! -e /run/vantle-probe-started ] || fail "the confined probe started a unit"
[ ! -e /run/lock/vantle-probe ] || fail "the confined probe left a file in /run/lock"
[ -z "$bus" ] || kill "$bus"
rm -f /run/systemd/system/vantle-probe*.service /run/vantle-probe.* /check/confined_probe.sh
systemctl daemon-reload
# The daemon raises its soft open-file limit to the hard one under the unit's system-call
# filter, given a soft limit of 1,024 (the hard one is the unit's 65,536 or what the container
# allows, if less).
raised() {
  local soft hard
  read -r soft hard < <(awk '/^Max open files/ { print $4, $5 }' "/proc/$(main_pid)/limits")
  [ "$soft" = "$hard" ] && [ "$soft" -gt 1024 ] || fail "$1: open-file limits $soft $hard"
}
raised "the unit's open-file limits"
mkdir -p /run/systemd/system/registryd.service.d
printf '[Service]\nLimitNOFILE=1024:65536\n' >/run/systemd/system/registryd.service.d/limit.conf
systemctl daemon-reload
timeout 20 systemctl restart registryd.service || fail "restart with a soft limit of 1024 failed"
wait_active
raised "the open-file limits from a soft limit of 1024"
rm -r /run/systemd/system/registryd.service.d
systemctl daemon-reload
timeout 20 systemctl restart registryd.service || fail "restart without the drop-in failed"
wait_active

echo "== policy"
# As shipped, the policy file grants nothing: another user's host is refused, root's is not.
policy=/etc/vantle/registry.policy
useradd --create-home visitor || fail "useradd failed"
# register USER NAME: starts a host of NAME as USER; prints its status and message. The message
# goes through a file: a host that serves on in the background keeps its standard error open.
register() {
  local status=0
  runuser -u "$1" -- timeout 10 service-host --background "$2" 2>/check/host.log || status=$?
  echo "$status$(sed 's/^/: /' /check/host.log)"
}
expect "a visitor's host under the shipped policy" \
  "1: service-host: cannot register demo.visitor: permission denied" \
  "$(register visitor demo.visitor)"
expect "root's host under the shipped policy" 0 "$(register root admin.echo)"
echo 'own demo.* visitor' >>"$policy"
timeout 20 systemctl reload registryd.service || fail "systemctl reload registryd failed"
expect "a visitor's host after granting demo.* and reloading" 0 \
  "$(register visitor demo.visitor)"
expect "a visitor's host outside demo.*" \
  "1: service-host: cannot register power: permission denied" "$(register visitor power)"
listed="Found 2 services:
0	admin.echo: [demo.IEcho]
1	demo.visitor: [demo.IEcho]"
expect "vantle list as root" "$listed" "$(vantle list 2>&1)"
expect "vantle list as visitor" "$listed" "$(runuser -u visitor -- vantle list 2>&1)"
expect "a call as visitor" "Result: Parcel(36 bytes)" \
  "$(runuser -u visitor -- vantle call demo.visitor 1 i32 7 2>&1 | head -n 1)"

echo "== host unit"
# A host run from the template as the visitor's own unit: ready once its names are registered,
# its main process the visitor's, in the unit's cgroup, answering registryctl's ping, and shown
# with its unit by registryctl list and status.
mkdir -p /etc/vantle/hosts
printf 'NAMES=demo.unit.one demo.unit.two\nOPTIONS=--descriptor demo.IUnit\n' \
  >/etc/vantle/hosts/visitor.conf
timeout 30 systemctl start service-host@visitor.service ||
  fail "systemctl start service-host@visitor failed: $(systemctl status service-host@visitor 2>&1)"
host=$(systemctl show -P MainPID service-host@visitor.service)
[ "$host" != 0 ] || fail "service-host@visitor has no main process"
expect "the host unit's main process" service-host "$(cat "/proc/$host/comm")"
expect "the host unit's user" "$(id -u visitor)" "$(stat -c %u "/proc/$host")"
grep -q '/service-host@visitor\.service$' "/proc/$host/cgroup" ||
  fail "the host is not in its unit's cgroup: $(cat "/proc/$host/cgroup")"
for name in demo.unit.one demo.unit.two; do
  vantle list | grep -q "	$name: \[demo.IUnit\]$" || fail "$name is not listed: $(vantle list 2>&1)"
done
pinged=$(runuser -u visitor -- registryctl ping demo.unit.two 2 2>&1) ||
  fail "registryctl ping as visitor: $pinged"
case $pinged in
  "seq=1 time="*" ms [demo.IUnit]"*"--- demo.unit.two: 2 sent, 2 answered, min "*) ;;
  *) fail "registryctl ping of the host unit: $pinged" ;;
esac
# registryctl names the unit, the user and the serving process of each of its names.
listed=$(registryctl list 2>&1) || fail "registryctl list: $listed"
for name in demo.unit.one demo.unit.two; do
  grep -qE "^$name	$host	service-host	visitor	service-host@visitor\.service	[0-9T:-]+Z\$" \
    <<<"$listed" || fail "registryctl list lacks the unit's $name: $listed"
done
status=$(runuser -u visitor -- registryctl --json status demo.unit.two 2>&1) ||
  fail "registryctl status as visitor: $status"
case $status in
  *'"user":"visitor","pid":'"$host"',"process":"service-host","unit":"service-host@visitor.service"'*'"host_names":["demo.unit.one"]}') ;;
  *) fail "registryctl status of the host unit's name: $status" ;;
esac
timeout 30 systemctl stop service-host@visitor.service || fail "systemctl stop service-host@visitor failed"
for ((i = 0; i < 50; i++)); do
  [ "$(vantle check demo.unit.one)" = "Service demo.unit.one: not found" ] && break
  sleep 0.1
done
expect "demo.unit.one after the host unit stopped" "Service demo.unit.one: not found" \
  "$(vantle check demo.unit.one)"
rm -r /etc/vantle/hosts

echo "== policy reload"
# A reload of a file with a fault fails, and the daemon keeps its rules and its pid.
before=$(main_pid)
cp "$policy" /check/policy.good
printf 'own power visitor\ngrant sensors.* visitor\n' >>"$policy"
registryd --check-policy "$policy" >/dev/null 2>&1 && fail "--check-policy passed a bad file"
timeout 20 systemctl reload registryd.service 2>/dev/null &&
  fail "systemctl reload of a bad policy succeeded"
expect "the daemon after a failed reload" "active $before" \
  "$(systemctl is-active registryd.service) $(main_pid)"
bad_line=$(wc -l <"$policy")
# The reload's check names the rules the daemon serves on (the unit gives it the state directory).
journalctl -u registryd.service -o cat 2>/dev/null |
  grep -qF "registryd: $policy:$bad_line: unknown word \"grant\"; serving the last good rules of " ||
  fail "the journal lacks the fault: $(journalctl -u registryd.service -o cat | tail -n 5)"
expect "a visitor's host of the bad file's name" \
  "1: service-host: cannot register power: permission denied" "$(register visitor power)"
expect "a visitor's host under the kept rules" 0 "$(register visitor demo.kept)"
cp /check/policy.good "$policy"

echo "== restart"
before=$(main_pid)
restarted=$(date +%s%N)
systemctl restart registryd.service || fail "systemctl restart registryd failed"
endpoint_held || fail "the endpoint is gone after a restart"
answers "vantle list right after a restart" "$(vantle list 2>&1)"
echo "answered $(( ($(date +%s%N) - restarted) / 1000000 )) ms after the restart began"
# The visitor's host registers its name again by itself.
wait_listed demo.visitor
echo "answered with demo.visitor listed again $(( ($(date +%s%N) - restarted) / 1000000 )) ms after the restart began"
[ "$(main_pid)" != "$before" ] || fail "the restart kept the old daemon"

echo "== SIGKILL"
before=$(main_pid)
killed=$(date +%s%N)
systemctl kill --kill-who=main -s KILL registryd.service || fail "systemctl kill failed"
endpoint_held || fail "the endpoint is gone after SIGKILL"
# The client connects into the queue the service manager holds and is answered by the new
# daemon, however early it comes.
answers "vantle list right after SIGKILL" "$(timeout 20 vantle list 2>&1)"
echo "answered $(( ($(date +%s%N) - killed) / 1000000 )) ms after SIGKILL"
answers "vantle list as visitor after SIGKILL" "$(timeout 20 runuser -u visitor -- vantle list 2>&1)"
wait_listed demo.visitor
echo "answered with demo.visitor listed again $(( ($(date +%s%N) - killed) / 1000000 )) ms after SIGKILL"
wait_active
[ "$(main_pid)" != "$before" ] || fail "SIGKILL did not replace the daemon"
[ "$(systemctl show -P NRestarts registryd.service)" -ge 1 ] ||
  fail "the killed daemon was not restarted by its unit"

echo "== upgrade"
# Through the upgrade another user spins on the endpoint; it must never get it, and the socket
# unit keeps the endpoint while only the service restarts.
start_squatter
socket_since=$(systemctl show -P ActiveEnterTimestampMonotonic registryd.socket)
before=$(main_pid)
timeout 120 apt-get install -y --reinstall "$PWD"/vantle_*.deb >/check/apt-reinstall.log 2>&1 ||
  fail "apt-get reinstall failed: $(tail -n 5 /check/apt-reinstall.log)"
stop_squatter "the upgrade"
expect "registryd.socket across the upgrade" "$socket_since" \
  "$(systemctl show -P ActiveEnterTimestampMonotonic registryd.socket)"
wait_active
[ "$(main_pid)" != "$before" ] || fail "reinstalling did not restart the registry"
answers "vantle list after the upgrade" "$(vantle list 2>&1)"
wait_listed demo.visitor
# The edited conffile is kept as it is, and the new daemon applies it.
grep -qxF 'own demo.* visitor' "$policy" || fail "the upgrade lost the edit of $policy"
left=$(ls /etc/vantle/*.dpkg-* 2>/dev/null)
[ -z "$left" ] || fail "the upgrade left $left"
expect "a visitor's host after the upgrade" 0 "$(register visitor demo.upgraded)"

# A bad policy never takes the registry down: a restart on a file with a fault serves the last
# good rules (the unit's state directory keeps them) and says so; an upgrade on it fails in the
# postinst with the FILE:LINE and leaves the running registry as it was; --print-rules shows the
# rules in force beside the file's fault; mended, the package configures again.
bad_policy_kept() {
  local fault bad_line before status rules
  echo "== a bad policy across a restart and an upgrade"
  printf 'own "media player.*" visitor\n' >>"$policy"
  timeout 20 systemctl reload registryd.service || fail "reload of a quoted pattern failed"
  expect "a visitor's host of a name with a space" 0 "$(register visitor 'media player.one')"
  cp "$policy" /check/policy.good
  printf 'own power visitor\nown sensors.* "visitor\n' >>"$policy"
  bad_line=$(wc -l <"$policy")
  fault="$policy:$bad_line: unterminated quote in \"\\\"visitor\""
  timeout 20 systemctl restart registryd.service || fail "a restart on a bad policy failed"
  wait_active
  expect "registryd.socket after a restart on a bad policy" active \
    "$(systemctl is-active registryd.socket)"
  # Restarts in a row, faster than the service manager's default start limit allows (5 in
  # 10 s), never leave the units failed.
  local i
  for ((i = 0; i < 8; i++)); do
    systemctl kill --kill-who=main -s KILL registryd.service || fail "systemctl kill $i failed"
    sleep 0.2
    wait_active
  done
  expect "registryd.socket after 8 kills in a row" active "$(systemctl is-active registryd.socket)"
  journalctl -u registryd.service -o cat 2>/dev/null |
    grep -qF "registryd: $fault; serving the last good rules of " ||
    fail "the journal lacks the loud fault: $(journalctl -u registryd.service -o cat | tail -n 5)"
  expect "a visitor's host under the last good rules" 0 "$(register visitor demo.lastgood)"
  expect "a visitor's host of the bad file's name" \
    "1: service-host: cannot register power: permission denied" "$(register visitor power)"
  rules=$(registryd --print-rules 2>&1) || fail "registryd --print-rules failed: $rules"
  case "$(head -n 1 <<<"$rules")" in
    "registryd (pid $(main_pid)) serves "*" rules from the last good copy /var/lib/vantle/last-good.policy of "*) ;;
    *) fail "--print-rules after a restart on a bad policy: $rules" ;;
  esac
  grep -qxF "  not taken: $fault" <<<"$rules" || fail "--print-rules lacks the fault: $rules"
  grep -qxF "  /var/lib/vantle/last-good.policy:$((bad_line - 2)): own \"media player.*\" $(id -u visitor)" \
    <<<"$rules" || fail "--print-rules lacks the quoted rule: $rules"
  echo "print-rules after a restart on a bad policy: $(head -n 1 <<<"$rules")"

  before=$(main_pid)
  status=0
  timeout 120 apt-get install -y --reinstall "$PWD"/vantle_*.deb >/check/apt-bad.log 2>&1 ||
    status=$?
  [ "$status" != 0 ] || fail "apt-get reinstall on a bad policy succeeded"
  grep -qF "registryd: $fault" /check/apt-bad.log ||
    fail "the failed upgrade lacks the fault: $(tail -n 8 /check/apt-bad.log)"
  expect "the registry after the failed upgrade" "active $before" \
    "$(systemctl is-active registryd.service) $(main_pid)"
  answers "vantle list after the failed upgrade" "$(vantle list 2>&1)"
  vantle list 2>/dev/null | grep -q "	demo.lastgood: " ||
    fail "the failed upgrade lost names: $(vantle list 2>&1)"

  cp /check/policy.good "$policy"
  timeout 120 dpkg --configure -a >/check/dpkg-configure.log 2>&1 ||
    fail "dpkg --configure -a on the mended policy failed: $(tail -n 5 /check/dpkg-configure.log)"
  wait_active
  rules=$(registryd --print-rules 2>&1)
  case "$(head -n 1 <<<"$rules")" in
    "registryd (pid $(main_pid)) serves "*" rules from $policy, read "*) ;;
    *) fail "--print-rules after the mended upgrade: $rules" ;;
  esac
}
bad_policy_kept

# The hosts outlived every restart; they are the test's, not the package's: end them.
for pid in /proc/[0-9]*; do
  [ "$(cat "$pid/comm" 2>/dev/null)" = service-host ] && kill -TERM "${pid#/proc/}"
done
for ((i = 0; i < 100; i++)); do
  [ "$(vantle list 2>/dev/null)" = "Found 0 services:" ] && break
  sleep 0.05
done
expect "vantle list once the test's hosts have ended" "Found 0 services:" "$(vantle list 2>&1)"

echo "== remove"
# Removing stops the registry and keeps the conffile; purge removes it.
timeout 120 apt-get remove -y vantle >/check/apt-remove.log 2>&1 ||
  fail "apt-get remove failed: $(tail -n 5 /check/apt-remove.log)"
for unit in registryd.socket registryd.service; do
  state=$(systemctl is-active "$unit")
  [ "$state" = inactive ] || [ "$state" = failed ] || fail "$unit after remove: $state"
done
grep -qxF 'own demo.* visitor' "$policy" || fail "remove did not keep $policy"

echo "== purge"
mapfile -t packages < <(for deb in ./*.deb; do dpkg-deb -f "$deb" Package; done)
timeout 120 apt-get purge -y "${packages[@]}" >/check/apt-purge.log 2>&1 ||
  fail "apt-get purge failed: $(tail -n 5 /check/apt-purge.log)"
for unit in registryd.socket registryd.service; do
  state=$(systemctl is-active "$unit")
  [ "$state" = inactive ] || [ "$state" = failed ] || fail "$unit after purge: $state"
done
# A host ends once it sees its registry gone, which may take it a moment.
for ((i = 0; i < 50; i++)); do
  running=$(cat /proc/[0-9]*/comm 2>/dev/null | grep -Ex 'registryd|service-host' | sort -u)
  [ -z "$running" ] && break
  sleep 0.1
done
[ -z "$running" ] || fail "still running after purge: $running"
endpoint_held && fail "the endpoint is still held after purge"
[ ! -e /etc/vantle ] || fail "purge left $(find /etc/vantle)"
[ ! -e /var/lib/vantle ] && [ ! -e /var/lib/private/vantle ] ||
  fail "purge left the registry's state: $(ls -d /var/lib/vantle /var/lib/private/vantle 2>&1)"
left=$(find /etc/systemd /var/lib/systemd/deb-systemd-helper-enabled -name 'registryd*' 2>/dev/null)
[ -z "$left" ] || fail "purge left: $left"
finish ok
