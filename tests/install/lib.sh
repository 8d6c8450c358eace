# Shared helpers of the install tests, sourced by each *_test.sh. Each test gets the source and
# build folders as its two arguments, works in a scratch folder of its own, and exits 77 (which
# CTest reports as skipped) only when a tool it needs cannot be had on this machine.

src=${1:?usage: TEST SOURCE_DIR BUILD_DIR}
build=${2:?usage: TEST SOURCE_DIR BUILD_DIR}
src=$(cd "$src" && pwd)
build=$(cd "$build" && pwd)
test_name=$(basename "$0" .sh)

skip() {
  echo "$test_name: SKIPPED: $*"
  exit 77
}

fail() {
  echo "$test_name: FAIL: $*" >&2
  exit 1
}

# need TOOL PACKAGE: skips the test when TOOL is not installed.
need() {
  command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (Debian package: $2)"
}

# need_real_root WHY: skips the test unless it runs as root outside a user namespace, where
# other uids exist (a user namespace maps only the uid that made it).
need_real_root() {
  local inside outside count
  read -r inside outside count </proc/self/uid_map
  if [ "$(id -u)" != 0 ] || [ "$inside $outside $count" != "0 0 4294967295" ]; then
    skip "needs root outside a user namespace: $*"
  fi
}

# copy_for_other_uids PROGRAM...: copies each program into a folder under /tmp that every uid
# may enter and read, since the build may lie where only its owner can (a clone in a 0700
# home); sets `shared_bin` to it. Removed at exit with the scratch folder.
copy_for_other_uids() {
  shared_bin=$(mktemp -d /tmp/vantle-shared-bin.XXXXXX)
  cp "$@" "$shared_bin/"
  chmod 0755 "$shared_bin" "$shared_bin"/*
}

# cache_value NAME: a value from the build's CMakeCache.txt.
cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}


# end_processes: ends every other process of this pid namespace (daemons included), with a
# bounded wait, and removes the scratch folder. Installed as the EXIT trap.
end_processes() {
  local pid stat left i
  if [ -n "${VANTLE_INSTALL_TEST_INSIDE:-}" ]; then
    for pid in /proc/[0-9]*; do
      pid=${pid#/proc/}
      [ "$pid" = $$ ] || kill -TERM "$pid" 2>/dev/null || true
    done
    # Builtins only from here, so that the check starts no process of its own.
    for ((i = 0; i < 50; i++)); do
      left=
      for pid in /proc/[0-9]*; do
        [ "${pid#/proc/}" = $$ ] && continue
        read -r stat 2>/dev/null <"$pid/stat" || continue
        stat=${stat##*) }
        [ "${stat%% *}" = Z ] || left=1
      done
      [ -z "$left" ] && break
      sleep 0.1
    done
  fi
  rm -rf "$scratch" ${shared_bin:+"$shared_bin"}
}

# private_registry_folder: a tmpfs of this mount namespace's own on /run/vantle, where the
# registry's endpoint lies, so that the machine's registry is out of sight; where the machine has
# no /run/vantle, a /run of the namespace's own first, so that nothing is made in the machine's.
private_registry_folder() {
  mount --make-rprivate / || fail "cannot make the mounts private"
  if [ ! -d /run/vantle ]; then
    mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run && mkdir -m 0755 /run/vantle ||
      fail "cannot make a /run of this namespace's own"
  fi
  mount -t tmpfs -o mode=0755,nosuid,nodev,noexec tmpfs /run/vantle ||
    fail "cannot mount a tmpfs on /run/vantle"
}

# start_test [namespace]: makes the scratch folder and installs the clean-up. With "namespace",
# first re-runs this script inside private network, pid and mount namespaces with a
# /run/vantle of their own, so that the registry it starts is its own and every process it
# starts ends with it.
start_test() {
  if [ "${1:-}" = namespace ] && [ -z "${VANTLE_INSTALL_TEST_INSIDE:-}" ]; then
    need unshare util-linux
    local -a ns=(unshare --net --pid --fork --kill-child --mount --mount-proc)
    if [ "$(id -u)" != 0 ]; then
      ns=(unshare --user --map-root-user --net --pid --fork --kill-child --mount --mount-proc)
    fi
    VANTLE_INSTALL_TEST_INSIDE=1 exec timeout -k 5 100 "${ns[@]}" bash "$0" "$src" "$build"
  fi
  [ "${1:-}" = namespace ] && private_registry_folder
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantle-$test_name.XXXXXX")
  trap end_processes EXIT
}

# build_packages DIR: makes the Debian packages of the build into DIR with the configuration the
# build's `package` target uses; sets `debs` to their files.
build_packages() {
  need cpack cmake
  need dpkg-deb dpkg
  need dpkg-shlibdeps dpkg-dev
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$1" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB failed"; }
  debs=("$1"/*.deb)
  [ -f "${debs[0]}" ] || fail "cpack made no package"
}

# wait_for_name VANTLE NAME: waits up to 5 s until `VANTLE check NAME` finds NAME.
wait_for_name() {
  local i
  for ((i = 0; i < 50; i++)); do
    [ "$("$1" check "$2" 2>/dev/null)" = "Service $2: found" ] && return 0
    sleep 0.1
  done
  fail "the name '$2' was not registered within 5 s"
}

# end_host_of PATTERN NAME: ends every service-host whose command line holds PATTERN (a grep
# pattern) and waits up to 5 s until `vantle check NAME` no longer finds NAME.
end_host_of() {
  local pid i
  for pid in /proc/[0-9]*; do
    if [ "$(cat "$pid/comm" 2>/dev/null)" = service-host ] &&
       tr '\0' ' ' <"$pid/cmdline" | grep -q "$1"; then
      kill -TERM "${pid#/proc/}"
    fi
  done
  for ((i = 0; i < 50; i++)); do
    [ "$(vantle check "$2")" = "Service $2: not found" ] && return 0
    sleep 0.1
  done
}

# no_registry WHEN: nothing answers on the registry's name (asked with $vantle).
no_registry() {
  local status=0
  timeout 10 "$vantle" list >/dev/null 2>&1 || status=$?
  expect_equal "vantle list $1: status" 20 "$status"
}

# end_registry CLIENT...: sends SIGTERM to every registryd here and waits until `CLIENT list`
# finds none.
end_registry() {
  local pid i
  for pid in /proc/[0-9]*; do
    [ "$(cat "$pid/comm" 2>/dev/null)" = registryd ] && kill -TERM "${pid#/proc/}"
  done
  for ((i = 0; i < 50; i++)); do
    "$@" list >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  fail "the registry did not end"
}

# expect_equal WHAT EXPECTED ACTUAL
expect_equal() {
  if [ "$2" != "$3" ]; then
    fail "$1: expected
$2
got
$3"
  fi
}
