#!/usr/bin/env bash
# The packages in a booted Debian: a minimal root made with mmdebstrap (cached between runs,
# keyed by a hash of its package list and apt sources), booted with systemd-nspawn, in which
# inside_check.sh installs the packages with apt, checks that the socket and service units are
# enabled and running, that another user spinning on the endpoint from before the install never
# holds it through the install, a restart of the socket unit and ten quick restarts of the
# service (root's client answered after each), that the daemon runs as a dynamic user with an
# exposure rating of 0.5 or less, that a process under its confinement can neither signal PID 1
# nor start a unit nor write under /run/lock nor see the system bus, the journal's sockets or
# userdb, that it
# raises its open-file limit under that confinement, that the installed policy file's rules
# apply (another user's host is refused until a rule and `systemctl reload` grant it names;
# root's never is; a reload of a bad file fails and the rules stay), that root and that user
# list and call, that a restart and a SIGKILL of the
# daemon keep the endpoint, that an upgrade restarts the service alone and keeps the edited
# conffile while another user spinning on the endpoint never gets it, that a restart on a bad
# policy serves the last good rules and an upgrade on it fails in the postinst with the FILE:LINE
# and leaves the registry as it was (--print-rules shows the rules in force), that remove keeps
# the conffile, and that purge removes it and the registry's state and leaves nothing running.
# Every step is bounded by a
# timeout.
#
# Usage: booted_systemd_test.sh SOURCE_DIR BUILD_DIR (exits 77, skipped, where it cannot run)
set -euo pipefail
source "$(dirname "$0")/../install/lib.sh"
[ "$(id -u)" = 0 ] || skip "booting a root with systemd-nspawn needs root"
need mmdebstrap mmdebstrap
need systemd-nspawn systemd-container
need flock util-linux
start_test

cache=${VANTLE_SYSTEM_TEST_CACHE:-/var/cache/vantle-system-test}
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || skip "the host names no Debian release (VERSION_CODENAME) to build a root of"
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] && sources+=("$file")
done
[ ${#sources[@]} -gt 0 ] || skip "the host has no apt sources"
# What the packages and the check need, present beforehand, so that installing them inside the
# booted root needs no network (it has none). No procps: the packages must not need it.
include=systemd,systemd-sysv,passwd,util-linux,libstdc++6,libgcc-s1
key=$( (echo "$suite $include"; cat "${sources[@]}") | sha256sum | cut -c1-16)
tarball=$cache/root-$suite-$key.tar

mkdir -p "$cache"
(
  flock -w 900 9 || fail "another run holds $cache for more than 15 minutes"
  if [ ! -f "$tarball" ]; then
    echo "$test_name: making the Debian root $tarball (once)"
    timeout -k 10 900 mmdebstrap --variant=minbase --format=tar --include="$include" --quiet \
      "$suite" "$tarball.part" "${sources[@]}" >"$scratch/mmdebstrap.log" 2>&1 ||
      { rm -f "$tarball.part"; tail -n 20 "$scratch/mmdebstrap.log" >&2
        skip "mmdebstrap could not make a $suite root from the host's apt sources"; }
    mv "$tarball.part" "$tarball"
  fi
) 9>"$cache/lock"

build_packages "$scratch/check/debs"
root=$scratch/root
mkdir -p "$root"
tar -C "$root" -xf "$tarball"
cp "$src/tests/system/inside_check.sh" "$scratch/check/"
cat >"$root/etc/systemd/system/vantle-system-check.service" <<UNIT
[Unit]
Description=vantle packages check
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/check/inside_check.sh
TimeoutStartSec=240
UNIT
mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
ln -s ../vantle-system-check.service "$root/etc/systemd/system/multi-user.target.wants/"
# A booted root whose check never powers it off still ends here.
echo "$test_name: booting"
status=0
timeout -k 10 300 systemd-nspawn --quiet --directory="$root" --boot --private-network \
  --register=no --keep-unit --console=pipe --bind="$scratch/check:/check" \
  </dev/null >"$scratch/boot.log" 2>&1 || status=$?
result=$(cat "$scratch/check/result" 2>/dev/null || true)
if [ "$result" != ok ]; then
  echo "--- boot log (last lines)" >&2
  tail -n 30 "$scratch/boot.log" >&2
  echo "--- steps" >&2
  cat "$scratch/check/steps" >&2 2>/dev/null || true
  [ -n "$result" ] || fail "the booted root gave no result (systemd-nspawn status $status)"
  fail "inside the booted root: $result"
fi
grep -E '^(answered|exposure|squatter|print-rules) ' "$scratch/check/steps" | sed "s/^/$test_name: /"
echo "$test_name: ok"
