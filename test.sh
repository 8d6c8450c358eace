#!/usr/bin/env bash
# First checks the sources (stage lint): clang-format --dry-run -Werror over every C++ file of
# the project, and clang-tidy with the project's .clang-tidy over every source of the normal
# build (its compile_commands.json in build/), in parallel; any finding fails the run.
# Then configures, builds and runs every test with ctest, twice: a normal build in build/, then
# one with AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/, where any report
# from any process (the daemons included) fails the run. Prints ctest's summary for each.
# Then three more stages: the fuzz targets, each run for a bounded time (fuzz/run.sh), the
# memcheck entries (label valgrind), which run every vantle command line of the end-to-end
# tables under valgrind in the normal build, and the packages in a booted Debian root (label
# system), which is skipped with the reason where it cannot run.
# Usage: ./test.sh                 every stage
#        VANTLE_TEST_BUILDS=normal ./test.sh   only the normal build (or: lint, sanitize, fuzz,
#                                              valgrind, system; several separated by spaces)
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
  configure "$dir" "$@" || return 1
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "${ctest_labels[@]}")
}

# configure DIR [CMAKE ARGS...]: configure DIR the way every stage does, quietly.
configure() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTLE_WERROR=ON "$@" \
    >"$dir/configure.log" || { cat "$dir/configure.log" >&2; return 1; }
}

# The project's own C++ files, build folders left out.
cxx_files() {
  find tool platform tests fuzz bench -type f \( -name '*.cpp' -o -name '*.h' \) | sort
}

# run_lint: format check and clang-tidy over the normal build's sources; 1 on any finding.
run_lint() {
  local lint_status=0 tool
  for tool in clang-format clang-tidy; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "test.sh: $tool is missing (Debian package: $tool)" >&2
      return 1
    fi
  done
  echo "-- clang-format"
  cxx_files | xargs clang-format --dry-run -Werror || lint_status=1
  echo "-- clang-tidy"
  configure build || return 1
  # Every source file the normal build compiles, each once.
  sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' build/compile_commands.json | sort -u |
    xargs -P "$jobs" -n 4 clang-tidy -p build --quiet --warnings-as-errors='*' \
      2> >(grep -Ev '^[0-9]+ warnings? (generated|treated as errors?)\.?$' >&2) ||
    lint_status=1
  [ $lint_status -eq 0 ] && echo "lint: no finding"
  return $lint_status
}

status=0
builds=${VANTLE_TEST_BUILDS:-lint normal sanitize fuzz valgrind system}
for build in $builds; do
  case $build in
    lint)
      echo "== format and lint (build/)"
      run_lint || status=1
      ;;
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
      echo "test.sh: unknown build '$build' (lint, normal, sanitize, fuzz, valgrind or system)" >&2
      exit 2
      ;;
  esac
done
exit $status
