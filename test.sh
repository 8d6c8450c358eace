#!/usr/bin/env bash
# Configures, builds and runs every test with ctest, twice: a normal build in build/, then one
# with AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/, where any report from
# any process (the daemons included) fails the run. Prints ctest's summary for each.
# Then three more stages: the fuzz targets, each run for a bounded time (fuzz/run.sh), the
# memcheck entries (label valgrind), which run every vantle command line of the end-to-end
# tables under valgrind in the normal build, and the packages in a booted Debian root (label
# system), which is skipped with the reason where it cannot run.
# Usage: ./test.sh                 every stage
#        VANTLE_TEST_BUILDS=normal ./test.sh   only the normal build (or: sanitize, fuzz,
#                                              valgrind, system)
set -euo pipefail
cd "$(dirname "$0")"

missing=()
need() { command -v "$1" >/dev/null 2>&1 || missing+=("$1 (Debian package: $2)"); }
need cmake cmake
need c++ g++
need make make
need unshare util-linux
if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -f /usr/local/include/gtest/gtest.h ]; then
  missing+=("GoogleTest headers (Debian package: libgtest-dev)")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "test.sh: missing tools:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  echo "install them with: apt-get install cmake g++ make util-linux libgtest-dev" >&2
  exit 2
fi

jobs=$(nproc 2>/dev/null || echo 2)

# The memcheck entries and the booted system run in their own stages, not with the rest.
ctest_labels=(-LE 'valgrind|system')

# run_suite DIR [CMAKE ARGS...]: configure, build and test in DIR.
run_suite() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTLE_WERROR=ON "$@" \
    >"$dir/configure.log" || { cat "$dir/configure.log" >&2; return 1; }
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "${ctest_labels[@]}")
}

status=0
builds=${VANTLE_TEST_BUILDS:-normal sanitize fuzz valgrind system}
for build in $builds; do
  case $build in
    normal)
      echo "== normal build (build/)"
      run_suite build || status=1
      ;;
    sanitize)
      echo "== sanitizer build (build-sanitize/)"
      reports=$PWD/build-sanitize/sanitizer-reports
      rm -rf "$reports"
      mkdir -p "$reports"
      # Reports go to files, so that one written by a daemon in the background is not lost.
      export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0"
      export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
      run_suite build-sanitize -DVANTLE_SANITIZE=ON || status=1
      unset ASAN_OPTIONS UBSAN_OPTIONS
      if compgen -G "$reports/*" >/dev/null; then
        echo "test.sh: sanitizer reports:" >&2
        cat "$reports"/* >&2
        status=1
      fi
      ;;
    # ---- fuzzing and memcheck ----
    fuzz)
      echo "== fuzz targets (build-fuzz/), ${VANTLE_FUZZ_SECONDS:-30}s each"
      fuzz_status=0
      fuzz/run.sh || fuzz_status=$?
      if [ $fuzz_status -eq 2 ]; then
        echo "test.sh: fuzz stage skipped: clang++ with libFuzzer is missing" \
          "(Debian packages: clang libclang-rt-14-dev)" >&2
      elif [ $fuzz_status -ne 0 ]; then
        status=1
      fi
      ;;
    valgrind)
      echo "== memcheck of every vantle run of the end-to-end tables (build/)"
      if ! command -v valgrind >/dev/null 2>&1; then
        echo "test.sh: valgrind is missing (Debian package: valgrind)" >&2
        status=1
      else
        ctest_labels=(-L valgrind)
        run_suite build || status=1
        ctest_labels=(-LE 'valgrind|system')
      fi
      ;;
    system)
      echo "== the packages in a booted Debian root (build/)"
      ctest_labels=(-L system)
      run_suite build || status=1
      ctest_labels=(-LE 'valgrind|system')
      ;;
    *)
      echo "test.sh: unknown build '$build' (normal, sanitize, fuzz, valgrind or system)" >&2
      exit 2
      ;;
  esac
done
exit $status
