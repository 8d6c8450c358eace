#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build folder of their own and runs them side by
# side, each for a bounded time, starting from its seeds (fuzz/corpus/TARGET) and past crashes
# (fuzz/regressions/TARGET), then prints the executions per target. A crash, a sanitizer report,
# a leak or a hung input fails the run; the input that did it is kept under the build folder,
# and belongs in fuzz/regressions/TARGET once the fault is fixed. New inputs the fuzzer finds go
# to a scratch folder, so the seeds in the repository stay as they are.
# Usage: fuzz/run.sh [TARGET...]       (default: every folder under fuzz/corpus)
# Environment: VANTLE_FUZZ_SECONDS (30 per target), VANTLE_FUZZ_BUILD_DIR (build-fuzz).
# Exit status: 0 all clean, 1 a target failed or the build broke, 2 clang or libFuzzer missing.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${VANTLE_FUZZ_SECONDS:-30}
build=${VANTLE_FUZZ_BUILD_DIR:-build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)

# libFuzzer ships with clang's runtime libraries, a package apart from clang itself.
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz/run.sh: clang++ not found (Debian packages: clang libclang-rt-14-dev)" >&2
  exit 2
fi
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe_dir/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" \
  >"$probe_dir/probe.log" 2>&1; then
  cat "$probe_dir/probe.log" >&2
  echo "fuzz/run.sh: clang++ cannot link libFuzzer (Debian package: libclang-rt-14-dev)" >&2
  exit 2
fi

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DVANTLE_FUZZ=ON -DVANTLE_WERROR=ON \
  -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" --target fuzz_targets -j "$jobs"

# The targets that play the registry take network and mount namespaces of their own, which
# only root may make once libFuzzer has started its threads: as another user, each target
# starts as root of a user namespace of its own.
isolate=()
[ "$(id -u)" = 0 ] || isolate=(unshare --user --map-root-user)

# Reports end the process with libFuzzer's own exit code, and leaks count as crashes.
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1

# The targets run side by side, one process each and at most one per core, each for its own
# full time: on enough cores the run takes the time of one target, not of all of them. Each
# writes to its own log, read once it has ended.
status=0
summary=()
started=()
pids=()
codes=()
# finish I: waits for the I-th target started and keeps its exit code.
finish() {
  local rc=0
  wait "${pids[$1]}" || rc=$?
  codes[$1]=$rc
}
echo "== fuzzing ${targets[*]} side by side, ${seconds}s each"
for target in "${targets[@]}"; do
  if [ ${#started[@]} -ge "$jobs" ]; then
    finish $((${#started[@]} - jobs))
  fi
  program="$build/bin/${target}_fuzz"
  if [ ! -x "$program" ]; then
    echo "fuzz/run.sh: no fuzz program for '$target' ($program)" >&2
    status=1
    continue
  fi
  work="$build/fuzz-work/$target"
  artifacts="$build/fuzz-artifacts/$target"
  rm -rf "$work" "$artifacts"
  mkdir -p "$work" "$artifacts"
  inputs=("fuzz/corpus/$target")
  [ -d "fuzz/regressions/$target" ] && inputs+=("fuzz/regressions/$target")
  "${isolate[@]}" "$program" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "${inputs[@]}" >"$build/fuzz-$target.log" 2>&1 &
  started+=("$target")
  pids+=($!)
done

for i in "${!started[@]}"; do
  [ -n "${codes[$i]:-}" ] || finish "$i"
  target=${started[$i]}
  artifacts="$build/fuzz-artifacts/$target"
  log="$build/fuzz-$target.log"
  rc=${codes[$i]}
  executions=$(awk '/^stat::number_of_executed_units:/ { print $2 }' "$log")
  if [ "$rc" -ne 0 ]; then
    status=1
    tail -n 60 "$log" >&2
    echo "fuzz/run.sh: $target failed (exit $rc); inputs kept in $artifacts:" >&2
    ls -1 "$artifacts" >&2 || true
    summary+=("$(printf '%-16s FAILED after %s executions' "$target" "${executions:-?}")")
  else
    summary+=("$(printf '%-16s %12s executions in %ss' "$target" "$executions" "$seconds")")
  fi
done

echo "== fuzz executions per target"
printf '  %s\n' "${summary[@]}"
exit $status
