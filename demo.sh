#!/usr/bin/env bash
# Shows vantle at work: builds the programs if needed, starts a registry and a few sample
# services in private network, pid and mount namespaces, and runs vantle there. Nothing is left
# running afterwards: the namespace's processes end with it.
# Usage: ./demo.sh              list, check and call, each shown with its command line
#        ./demo.sh ARGS...      vantle ARGS, exiting with vantle's status
# The build folder is build/ (VANTLE_BUILD_DIR overrides it).
set -euo pipefail
cd "$(dirname "$0")"
build=${VANTLE_BUILD_DIR:-build}
bin=$build/bin

# build_progress LOG: copies the build's output to LOG and, on a terminal, shows the build's own
# percentage on one line that it rewrites and clears at the end, so that a successful run
# leaves only the demo's output behind. Parallel jobs may print their lines out of order: the
# figure shown only grows.
build_progress() {
  local line shown='' percent=-1
  : >"$1"
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$1"
    if [ -t 2 ] && [[ $line =~ ^\[\ *([0-9]+)%\] ]] && [ "${BASH_REMATCH[1]}" -gt "$percent" ]; then
      percent=${BASH_REMATCH[1]}
      printf '\r\033[Kdemo.sh: building: %s%%' "$percent" >&2
      shown=1
    fi
  done
  [ -z "$shown" ] || printf '\r\033[K' >&2
}

# Outside the namespace: build when a program is missing or older than a source, then move in.
if [ -z "${VANTLE_DEMO_INSIDE:-}" ]; then
  stale=
  for program in vantle registryd service-host; do
    [ -x "$bin/$program" ] || stale=1
  done
  if [ -z "$stale" ] && [ -n "$(find tool platform CMakeLists.txt -newer "$bin/vantle" \
                                  -print -quit)" ]; then
    stale=1
  fi
  if [ -n "$stale" ]; then
    mkdir -p "$build"
    log=$build/demo-build.log
    echo "demo.sh: building vantle, registryd and service-host (log: $log)" >&2
    if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
           cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
             --target programs; } 2>&1 | build_progress "$log"; then
      cat "$log" >&2
      echo "demo.sh: the build failed (log: $log)" >&2
      exit 1
    fi
  fi
  if [ "$(id -u)" -eq 0 ]; then
    isolate=(unshare --net --pid --mount --fork --kill-child)
  else
    isolate=(unshare --user --map-root-user --net --pid --mount --fork --kill-child)
  fi
  VANTLE_DEMO_INSIDE=1 exec "${isolate[@]}" "$0" "$@"
fi

# Inside: one registry and the sample services, each reporting its own interface descriptor.
# A /run/vantle of the namespace's own, where the registry's endpoint lies, so that the
# machine's registry is out of sight (on a /run of its own where the machine has no /run/vantle,
# so that nothing is made in the machine's).
mount --make-rprivate /
[ -d /run/vantle ] || { mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run && mkdir -m 0755 /run/vantle; }
mount -t tmpfs -o mode=0755,nosuid,nodev,noexec tmpfs /run/vantle
"$bin/registryd" --background
service() { "$bin/service-host" --background --descriptor "$2" "$1"; }
service display demo.display.IDisplayManager
service audio.policy demo.media.IAudioPolicyService
service power demo.os.IPowerManager
service location demo.location.ILocationManager

if [ $# -gt 0 ]; then
  status=0
  "$bin/vantle" "$@" || status=$?
  exit "$status"
fi

# Runs vantle with the words, after showing its command line; a blank line between runs.
shown=
show() {
  [ -z "$shown" ] || printf '\n'
  shown=1
  printf '$ vantle'
  printf ' %q' "$@"
  printf '\n'
  "$bin/vantle" "$@" || true
}
show list
show check power
show check vibrator
show call power 1 i32 5 s16 hello
