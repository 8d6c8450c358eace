#!/usr/bin/env bash
# Checks the sources and runs every test, in stages:
#   lint      clang-format --dry-run -Werror over every C++ file of the project, and clang-tidy
#             with the project's .clang-tidy over every source of the normal build (its
#             compile_commands.json in build/), one file per process, the slowest first
#   normal    the whole suite with ctest in build/
#   sanitize  the whole suite again in build-sanitize/, with AddressSanitizer and
#             UndefinedBehaviorSanitizer; any report from any process (the daemons included)
#             fails the run
#   fuzz      every fuzz target side by side, each for a bounded time (fuzz/run.sh)
#   valgrind  the memcheck entries (label valgrind): every vantle command line of the
#             end-to-end tables under valgrind, in the normal build
#   system    the packages in a booted Debian root (label system); needs root
# The Debian packages each stage needs are listed in tests/debian-packages. Run as root, the
# script installs those that are missing first (apt-get); run as another user, it skips the
# stages that lack some and ends with the one apt-get line that would run them. It ends with a
# summary: every stage passed, skipped (why) or failed, with its time, and the tests each stage
# skipped, with their reasons. Exit status: 0 when no stage failed, 1 otherwise, 2 on misuse.
# Usage: ./test.sh                 every stage
#        VANTLE_TEST_BUILDS=normal ./test.sh   only the stages named (lint, normal, sanitize,
#                                              fuzz, valgrind, system; separated by spaces)
set -euo pipefail
cd "$(dirname "$0")"

all_stages=(lint normal sanitize fuzz valgrind system)
read -ra stages <<<"${VANTLE_TEST_BUILDS:-${all_stages[*]}}"
for stage in "${stages[@]}"; do
  case " ${all_stages[*]} " in
    *" $stage "*) ;;
    *)
      echo "test.sh: unknown stage '$stage' (lint, normal, sanitize, fuzz, valgrind or system)" >&2
      exit 2
      ;;
  esac
done

jobs=$(nproc 2>/dev/null || echo 2)
packages_file=tests/debian-packages
is_root=
[ "$(id -u)" = 0 ] && is_root=1

# ---- Packages -----------------------------------------------------------------------------

# packages_of STAGE KIND: the packages of that kind (needs, tests) the stage lists, one a line;
# the needs of "all" count for every stage.
packages_of() {
  awk -v stage="$1" -v kind="$2" '
    /^[ \t]*(#|$)/ || $2 != kind { next }
    { n = split($1, names, ",")
      for (i = 1; i <= n; i++)
        if (names[i] == stage || (names[i] == "all" && kind == "needs"))
          for (j = 3; j <= NF; j++) print $j }' "$packages_file"
}

# installed PACKAGE: whether dpkg has it; without dpkg every package counts as there, and a
# stage that lacks a tool fails or skips on its own.
installed() {
  command -v dpkg-query >/dev/null 2>&1 || return 0
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# missing_of STAGE KIND...: the packages of those kinds that are not installed, on one line.
missing_of() {
  local stage=$1 kind package
  shift
  for kind in "$@"; do
    for package in $(packages_of "$stage" "$kind"); do
      installed "$package" || echo "$package"
    done
  done | sort -u | tr '\n' ' ' | sed 's/ $//'
  echo  # one line each, also when the callers join the lines of several stages
}

# As root: install what the chosen stages lack, saying so first. A failure leaves the stages
# that still lack something to be skipped below.
if [ -n "$is_root" ] && command -v apt-get >/dev/null 2>&1; then
  wanted=$(for stage in "${stages[@]}"; do missing_of "$stage" needs tests; done |
    tr ' ' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//')
  if [ -n "$wanted" ]; then
    mkdir -p build
    echo "test.sh: installing the missing Debian packages with apt-get (log build/apt-get.log):" \
      "$wanted"
    # shellcheck disable=SC2086 # one word per package
    if ! { DEBIAN_FRONTEND=noninteractive apt-get update &&
           DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $wanted; } \
         </dev/null >build/apt-get.log 2>&1; then
      tail -n 20 build/apt-get.log >&2
      echo "test.sh: apt-get failed; the stages that still lack packages are skipped" >&2
    fi
  fi
fi

# ---- Stages -------------------------------------------------------------------------------

# configure DIR [CMAKE ARGS...]: configure DIR the way every stage does, quietly.
configure() {
  local dir=$1
  shift
  mkdir -p "$dir"
  # BUILD_TESTING said each time: a tree configured without the tests (the package build's
  # command, in the wrong folder) would otherwise stay so.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTLE_WERROR=ON -DBUILD_TESTING=ON \
    "$@" >"$dir/configure.log" || { cat "$dir/configure.log" >&2; return 1; }
}

# skipped_tests JUNIT: one line per test that ctest reported as skipped: REASON, a tab, NAME.
# The reason is the line after gtest's "FILE:LINE: Skipped", or what follows "SKIPPED: " in a
# script's output.
skipped_tests() {
  [ -f "$1" ] || return 0
  awk '
    function decode(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
      gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
      return s
    }
    /<testcase / {
      name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
      skipped = $0 ~ /status="notrun"/; reason = ""; next_is_reason = 0; next
    }
    skipped && reason == "" {
      line = $0; sub(/^[ \t]*<system-out>/, "", line)
      if (next_is_reason) { reason = line; next_is_reason = 0 }
      else if (line ~ /: Skipped$/) next_is_reason = 1
      else if (line ~ /: SKIPPED: /) { sub(/.*: SKIPPED: /, "", line); reason = line }
    }
    /<\/testcase>/ {
      if (skipped) print decode(reason == "" ? "no reason given" : reason) "\t" decode(name)
      skipped = 0
    }' "$1"
}

# run_suite STAGE DIR CTEST-ARGS... [-- CMAKE ARGS...]: configure, build and test in DIR; the
# tests ctest skipped go to DIR/skipped-STAGE.txt.
run_suite() {
  local stage=$1 dir=$2 ctest_args=() status=0
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    ctest_args+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  rm -f "$dir/skipped-$stage.txt"
  configure "$dir" "$@" || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  rm -f "$dir/ctest-$stage.xml"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --output-junit "$PWD/ctest-$stage.xml" \
    "${ctest_args[@]}") || status=1
  skipped_tests "$dir/ctest-$stage.xml" >"$dir/skipped-$stage.txt"
  return $status
}

# The project's own C++ files, build folders left out.
cxx_files() {
  find tool ctl platform tests fuzz bench -type f \( -name '*.cpp' -o -name '*.h' \) | sort
}

# tidy_order: the normal build's sources, each once (not those it generates), the slowest to check first, so that no
# long file starts last. A file's cost is its time in milliseconds in the last run
# (build/lint-times), or for a file not timed yet its size in bytes and 100 per include, which
# come out near its time in milliseconds.
tidy_order() {
  sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' build/compile_commands.json | sort -u |
    while IFS= read -r file; do
      local cost
      # Sources the build generates (ICU's data) are no project code.
      case $file in "$PWD"/build/*) continue ;; esac
      cost=$(awk -v f="$file" '$2 == f { print $1; exit }' build/lint-times 2>/dev/null)
      if [ -z "$cost" ]; then
        cost=$(( $(wc -c <"$file") + 100 * $(grep -c '^#include' "$file") ))
      fi
      printf '%s %s\n' "$cost" "$file"
    done | sort -rn | cut -d' ' -f2-
}

# run_lint: format check and clang-tidy over the normal build's sources; 1 on any finding.
run_lint() {
  local lint_status=0 out total done_count pid file tidy_status
  echo "-- clang-format"
  cxx_files | xargs clang-format --dry-run -Werror || lint_status=1
  configure build || return 1
  out=build/lint
  rm -rf "$out"
  mkdir -p "$out"
  tidy_order >"$out/files"
  total=$(wc -l <"$out/files")
  echo "-- clang-tidy: $total files, $jobs at a time"
  # One file per process; each writes its findings to a file of its own and its time to
  # lint-times, so that the output stays whole and the next run orders by it.
  : >"$out/times"
  # shellcheck disable=SC2016 # expanded by the inner shell
  tr '\n' '\0' <"$out/files" |
    xargs -0 -P "$jobs" -n 1 bash -c '
      start=$(date +%s%N)
      status=0
      clang-tidy -p build --quiet --warnings-as-errors="*" "$1" \
        >"$0/$(printf %s "$1" | tr / _).log" 2>&1 || status=1
      printf "%s %s %s\n" $((($(date +%s%N) - start) / 1000000)) "$1" $status >>"$0/times"
      exit $status' "$out" &
  pid=$!
  # A line of progress every 15 s while it runs.
  while ! wait_for "$pid" 15; do
    done_count=$(wc -l <"$out/times")
    echo "-- clang-tidy: $done_count of $total files checked"
  done
  wait "$pid" || lint_status=1
  awk '{ print $1, $2 }' "$out/times" >build/lint-times
  # The findings, without clang-tidy's count of the warnings it suppressed.
  while read -r _ file tidy_status; do
    [ "$tidy_status" = 0 ] && continue
    grep -Ev '^[0-9]+ warnings? (generated|treated as errors?)\.?$' \
      "$out/$(printf %s "$file" | tr / _).log" >&2 || true
  done <"$out/times"
  [ $lint_status -eq 0 ] && echo "lint: no finding"
  return $lint_status
}

# wait_for PID SECONDS: true once PID has ended, false when SECONDS passed first.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$1" 2>/dev/null
}

run_sanitize() {
  local reports status=0
  # Reports go to files, so that one written by a daemon in the background is not lost; the
  # folder lets every uid write, as tests run programs as other users.
  reports=$(mktemp -d "${TMPDIR:-/tmp}/vantle-sanitizer-reports.XXXXXX")
  chmod 1777 "$reports"
  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
  # install.reproducible builds the tree afresh without the sanitizers, the same two builds as
  # in the normal stage: it runs there only.
  run_suite sanitize build-sanitize -LE 'valgrind|system' -E '^install\.reproducible$' \
    -- -DVANTLE_SANITIZE=ON || status=1
  unset ASAN_OPTIONS UBSAN_OPTIONS
  if compgen -G "$reports/*" >/dev/null; then
    echo "test.sh: sanitizer reports:" >&2
    cat "$reports"/* >&2
    status=1
  fi
  rm -rf "$reports"
  return $status
}

# run_fuzz: 0 clean, 1 a failure, 77 skipped (the reason in skip_reason).
run_fuzz() {
  local fuzz_status=0
  fuzz/run.sh || fuzz_status=$?
  if [ $fuzz_status -eq 2 ]; then
    skip_reason="clang++ cannot build libFuzzer programs (Debian packages: clang libclang-rt-14-dev)"
    return 77
  fi
  return $fuzz_status
}

# stage_dir STAGE: the build folder of a test stage; nothing for the others.
stage_dir() {
  case $1 in
    normal | valgrind | system) echo build ;;
    sanitize) echo build-sanitize ;;
  esac
}

# all_skipped DIR STAGE: true when ctest ran tests in the stage and skipped every one; prints
# their reasons, each once.
all_skipped() {
  local junit=$1/ctest-$2.xml tests skipped
  [ -n "$1" ] && [ -f "$junit" ] || return 1
  tests=$(sed -n 's/^[ \t]*tests="\([0-9]*\)".*/\1/p' "$junit" | head -n 1)
  skipped=$(sed -n 's/^[ \t]*skipped="\([0-9]*\)".*/\1/p' "$junit" | head -n 1)
  [ -n "$tests" ] && [ "$tests" -gt 0 ] && [ "$tests" = "$skipped" ] || return 1
  cut -f1 "$1/skipped-$2.txt" | sort -u | paste -sd ';' | sed 's/;/; /g'
}

# ---- The run and its summary --------------------------------------------------------------

declare -A result=() seconds=()
status=0
skip_reason=
for stage in "${stages[@]}"; do
  missing=$(missing_of "$stage" needs)
  if [ -n "$missing" ]; then
    result[$stage]="skipped (missing Debian packages: $missing)"
    echo "== $stage: skipped: the Debian packages $missing are missing"
    continue
  fi
  if [ "$stage" = system ] && [ -z "$is_root" ]; then
    result[$stage]="skipped (needs root: it makes a Debian root and boots it in a container)"
    echo "== system: skipped: it needs root"
    continue
  fi
  start=$SECONDS
  rc=0
  case $stage in
    lint)
      echo "== format and lint (build/)"
      run_lint || rc=$?
      ;;
    normal)
      echo "== normal build (build/)"
      run_suite normal build -LE 'valgrind|system' || rc=$?
      ;;
    sanitize)
      echo "== sanitizer build (build-sanitize/)"
      run_sanitize || rc=$?
      ;;
    fuzz)
      echo "== fuzz targets (build-fuzz/), ${VANTLE_FUZZ_SECONDS:-30}s each, side by side"
      run_fuzz || rc=$?
      ;;
    valgrind)
      echo "== memcheck of every vantle run of the end-to-end tables (build/)"
      run_suite valgrind build -L valgrind || rc=$?
      ;;
    system)
      echo "== the packages in a booted Debian root (build/)"
      run_suite system build -L system || rc=$?
      ;;
  esac
  seconds[$stage]=$((SECONDS - start))
  # A test stage whose every test skipped is a skipped stage, for the tests' reasons.
  if [ $rc -eq 0 ] && reasons=$(all_skipped "$(stage_dir "$stage")" "$stage"); then
    skip_reason=$reasons
    rc=77
  fi
  case $rc in
    0) result[$stage]=passed ;;
    77) result[$stage]="skipped ($skip_reason)" ;;
    *) result[$stage]=failed; status=1 ;;
  esac
done

# minutes SECONDS: "4m05s".
minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

echo
echo "== summary ($(minutes "$SECONDS") in all)"
for stage in "${stages[@]}"; do
  time=
  [ -n "${seconds[$stage]:-}" ] && time=" in $(minutes "${seconds[$stage]}")"
  printf '  %-9s %s%s\n' "$stage" "${result[$stage]}" "$time"
  list=
  [ -n "$(stage_dir "$stage")" ] && list=$(stage_dir "$stage")/skipped-$stage.txt
  if [ "${result[$stage]%% *}" != skipped ] && [ -s "$list" ]; then
    echo "            $(wc -l <"$list") tests skipped:"
    # Grouped by reason, each reason once with its tests under it.
    sort "$list" | awk -F'\t' '
      $1 != last { print "              " $1 ":"; last = $1 }
      { print "                " $2 }'
  fi
done

# Every package a stage or a test that was skipped for want of it needs, in one line.
missing_all=$(for stage in "${stages[@]}"; do missing_of "$stage" needs tests; done |
  tr ' ' '\n' | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//')
if [ -n "$missing_all" ]; then
  echo "To run what lacked packages, as root: apt-get install -y --no-install-recommends $missing_all"
fi
exit "$status"
