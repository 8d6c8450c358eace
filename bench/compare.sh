#!/usr/bin/env bash
# Measures vantle against its limits and against D-Bus, in one run, interleaved, as medians over
# repeated runs: `vantle list` at N = 10 to 10,000 names spread over 1, 4 and 64 hosts, next to
# the ideal (an exec of a trivial static program plus 2N+1 raw round trips measured in the same
# run) and to `busctl tree` on a private dbus-daemon holding the same names; `vantle call` next
# to `dbus-send --print-reply`; `vantle -h` next to the trivial program; and the transport
# benchmark (invoke and lookup next to the raw round trip). It installs the Debian packages it
# needs when run as root, builds the benchmarks, moves itself into private network, PID and
# mount namespaces (so that its registry and bus meet no other), prints a table of medians and
# ratios with the targets, and can write them as CSV, as the results section of
# docs/performance.md and as a plot. Every process it starts it ends by its PID.
#
# Usage: bench/compare.sh [--build DIR] [--rounds R] [--csv FILE] [--update-docs] [--quick]
#                         [--pin CPU]
#   --build DIR     build folder (default: build-bench), configured Release with -DVANTLE_BENCH=ON
#   --rounds R      rounds of every measurement (default 7); each reported figure is a median
#   --csv FILE      also write every figure as CSV
#   --update-docs   rewrite the results in docs/performance.md and its plot docs/performance-list.png
#                   (with --pin: their pinned section and docs/performance-list-pinned.png)
#   --quick         N up to 1,000 only (a smoke run)
#   --pin CPU       run everything on that one CPU (taskset), so that every process, the raw
#                   round trip's included, shares one and the kernel's placement drops out
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=build-bench
rounds=7
csv=
update_docs=0
quick=0
pin=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --csv) csv=$2; shift 2 ;;
    --update-docs) update_docs=1; shift ;;
    --quick) quick=1; shift ;;
    --pin) pin=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case $build in /*) ;; *) build=$root/$build ;; esac
case $csv in '' | /*) ;; *) csv=$PWD/$csv ;; esac
if ! [[ $rounds =~ ^[0-9]+$ ]] || [ "$rounds" -lt 1 ] || [ "$rounds" -gt 100 ]; then
  echo "compare.sh: --rounds takes 1 to 100" >&2
  exit 2
fi

# ---------------------------------------------------------------------------------------------
# Outside the namespaces: packages and the build.
if [ -z "${VANTLE_COMPARE_INSIDE:-}" ]; then
  packages=(cmake g++ make pkgconf util-linux dbus dbus-bin systemd libsystemd-dev
            libbenchmark-dev gnuplot-nox)
  missing=()
  for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      # A package may stand under another name on an older release (dbus-bin); what counts is
      # that its programs are there.
      case $package in
        dbus-bin) command -v dbus-send >/dev/null && continue ;;
        pkgconf) command -v pkg-config >/dev/null && continue ;;
      esac
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "compare.sh: missing Debian packages: ${missing[*]}" >&2
      echo "install them as root: apt-get install ${missing[*]}" >&2
      exit 2
    fi
    echo "== installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi

  jobs=$(nproc 2>/dev/null || echo 2)
  [ "$jobs" -gt 6 ] && jobs=6
  echo "== building in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTLE_BENCH=ON \
    -DVANTLE_SANITIZE=OFF >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
  cmake --build "$build" -j "$jobs" >"$build.build.log" 2>&1 || { tail -50 "$build.build.log" >&2; exit 1; }
  rm -f "$build.configure.log" "$build.build.log"

  namespaces=(--net --pid --mount-proc --fork --kill-child)
  [ "$(id -u)" -ne 0 ] && namespaces=(--user --map-root-user "${namespaces[@]}")
  args=(--build "$build" --rounds "$rounds")
  [ -n "$csv" ] && args+=(--csv "$csv")
  [ "$update_docs" = 1 ] && args+=(--update-docs)
  [ "$quick" = 1 ] && args+=(--quick)
  [ -n "$pin" ] && args+=(--pin "$pin")
  pinned=()
  [ -n "$pin" ] && pinned=(taskset -c "$pin")
  VANTLE_COMPARE_INSIDE=1 exec "${pinned[@]}" unshare "${namespaces[@]}" bash "$0" "${args[@]}"
fi

# ---------------------------------------------------------------------------------------------
# Inside: a private registry and bus, the hosts of each configuration, and the timers.
bin=$build/bin
for program in vantle registryd service-host program_timer transport_bench trivial_static \
  dbus_names; do
  [ -x "$bin/$program" ] || { echo "compare.sh: $bin/$program was not built" >&2; exit 1; }
done
work=$(mktemp -d /tmp/vantle-compare-XXXXXX)
started=()

# end PID...: ends each process by its PID and reaps it.
end() {
  local pid
  for pid in "$@"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "$@"; do
    wait "$pid" 2>/dev/null || true
  done
}
cleanup() {
  [ ${#started[@]} -gt 0 ] && end "${started[@]}"
  [ -n "${VANTLE_COMPARE_KEEP:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

# wait_for WHAT COMMAND...: retries the command every 10 ms, for at most 30 s.
wait_for() {
  local what=$1 tries
  shift
  for ((tries = 0; tries < 3000; tries++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.01
  done
  echo "compare.sh: timed out waiting for $what" >&2
  exit 1
}

bus_address=unix:path=$work/bus
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$bus_address</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_names_per_connection">20000</limit>
  <limit name="max_completed_connections">10000</limit>
  <limit name="max_connections_per_user">10000</limit>
  <limit name="max_replies_per_connection">10000</limit>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile 2>"$work/dbus.log" &
dbus_pid=$!
started+=("$dbus_pid")
"$bin/registryd" 2>"$work/registryd.log" &
registry_pid=$!
started+=("$registry_pid")
wait_for "the bus" test -S "$work/bus"
wait_for "the registry" "$bin/vantle" list

rows=()  # "kind key value...", gathered for the table, the CSV and the docs

# name I: the I-th name of a configuration, the same on both sides.
name() { printf 'bench.s%05d' "$1"; }

# start_hosts N HOSTS: N names over HOSTS service-hosts and as many D-Bus owners; waits until
# every name is served on both sides.
host_pids=()
start_hosts() {
  local n=$1 hosts=$2 h first count i names
  host_pids=()
  for ((h = 0; h < hosts; h++)); do
    first=$((h * n / hosts))
    count=$(((h + 1) * n / hosts - first))
    names=()
    for ((i = first; i < first + count; i++)); do names+=("$(name "$i")"); done
    "$bin/service-host" "${names[@]}" 2>>"$work/hosts.log" &
    host_pids+=($!)
    "$bin/dbus_names" "$bus_address" bench.s "$first" "$count" "$work/ready.$h" \
      2>>"$work/dbus_names.log" &
    host_pids+=($!)
  done
  started+=("${host_pids[@]}")
  for ((h = 0; h < hosts; h++)); do
    wait_for "D-Bus names of owner $h" test -e "$work/ready.$h"
    wait_for "the names of host $h" check_found "$(name $(((h + 1) * n / hosts - 1)))"
  done
}
check_found() { "$bin/vantle" check "$1" | grep -q ': found$'; }
stop_hosts() {
  end "${host_pids[@]}"
  local pid kept=()
  for pid in "${started[@]}"; do
    [[ " ${host_pids[*]} " == *" $pid "* ]] || kept+=("$pid")
  done
  started=("${kept[@]}")
  host_pids=()
  rm -f "$work"/ready.*
}

# The listing must be whole and right before it is timed.
verify_list() {
  local n=$1 out found
  out=$("$bin/vantle" list)
  found=$(grep -c ': \[demo\.IEcho\]$' <<<"$out" || true)
  if [ "${out%%$'\n'*}" != "Found $n services:" ] || [ "$found" -ne "$n" ]; then
    echo "compare.sh: vantle list shows $found of $n services" >&2
    exit 1
  fi
  out=$(busctl --address="$bus_address" tree 2>&1 | grep -c '^Service bench\.s' || true)
  if [ "$out" -ne "$n" ]; then
    echo "compare.sh: busctl tree shows $out of $n services" >&2
    exit 1
  fi
}

# timer CASES: runs program_timer on the cases file, output in $work/timed.
timer() {
  "$bin/program_timer" --rounds "$rounds" "$1" >"$work/timed"
  if awk '$6 > 0 { bad = 1 } END { exit !bad }' "$work/timed"; then
    echo "compare.sh: a timed program failed:" >&2
    cat "$work/timed" >&2
    exit 1
  fi
}
field() { awk -v l="$1" -v c="$2" '$1 == l { print $c }' "$work/timed"; }

ns=(10 100 1000 10000)
[ "$quick" = 1 ] && ns=(10 100 1000)
for n in "${ns[@]}"; do
  for spread in 1 4 64; do
    hosts=$((spread < n ? spread : n))
    echo "== list: $n names over $hosts host(s)"
    start_hosts "$n" "$hosts"
    verify_list "$n"
    repeat=$((1000 / n > 1 ? 1000 / n : 1))
    cat >"$work/cases" <<EOF
trivial $((repeat * 2)) $bin/trivial_static
list $repeat $bin/vantle list
busctl $repeat $(command -v busctl) --address=$bus_address tree
EOF
    timer "$work/cases"
    rows+=("list $n $hosts $(field trivial 2) $(field raw_rtt 2) $(field list 2) $(field busctl 2) \
$(field list 4)")
    if [ "$n" = 10000 ] && [ "$spread" = 4 ]; then
      rows+=("registry_rss $n $hosts $(awk '/^VmRSS:/ { print $2 }' /proc/"$registry_pid"/status)")
    fi
    if [ "$n" = 10 ] && [ "$spread" = 1 ]; then
      echo "== call, -h and the transport"
      cat >"$work/cases" <<EOF
trivial 20 $bin/trivial_static
help 20 $bin/vantle -h
call 20 $bin/vantle call $(name 0) 1 i32 5
dbus_send 20 $(command -v dbus-send) --bus=$bus_address --print-reply --dest=$(name 0) / demo.IEcho.Echo int32:5
EOF
      "$bin/vantle" call "$(name 0)" 1 i32 5 | grep -q '^Result: Parcel(' ||
        { echo "compare.sh: vantle call failed" >&2; exit 1; }
      dbus-send --bus="$bus_address" --print-reply --dest="$(name 0)" / demo.IEcho.Echo int32:5 |
        grep -q 'int32 5' || { echo "compare.sh: dbus-send got no echo" >&2; exit 1; }
      timer "$work/cases"
      rows+=("call 1 1 $(field call 2) $(field dbus_send 2)")
      rows+=("help 0 0 $(field help 2) $(field trivial 2)")
      # Short batches in many rounds: every case sees the same spells of the machine.
      "$bin/transport_bench" --rounds $((rounds * 10 + 1)) --count 100 "$(name 0)" \
        >"$work/transport"
      while read -r label value _; do
        rows+=("transport $label 0 $value")
      done <"$work/transport"
    fi
    stop_hosts
  done
done

# ---------------------------------------------------------------------------------------------
# The report: every figure above, each target with its verdict.
report=$work/report.md
csv_rows=$work/report.csv
echo "measure,n,hosts,vantle_us,reference,reference_us,ratio,target,met" >"$csv_rows"
transport_value() {
  local label=$1 row kind key
  for row in "${rows[@]}"; do
    read -r kind key _ value <<<"$row"
    [ "$kind" = transport ] && [ "$key" = "$label" ] && { echo "$value"; return; }
  done
}
{
  echo "| \`vantle list\`, N names | hosts | vantle | ideal | vantle / ideal | \`busctl tree\` | busctl / vantle | vantle per name | peak RSS |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} >"$report"
plot_data=$work/plot.dat
: >"$plot_data"
for row in "${rows[@]}"; do
  set -- $row
  case $1 in
    list)
      # kind n hosts trivial_us rtt_us list_us busctl_us list_rss_kib
      awk -v n="$2" -v h="$3" -v t="$4" -v r="$5" -v l="$6" -v b="$7" -v rss="$8" \
        -v csv="$csv_rows" -v plot="$plot_data" 'BEGIN {
          ideal = t + (2 * n + 1) * r
          ri = l / ideal; rb = b / l
          ti = (n >= 100 && h == 4) ? "<=1.25" : ""
          mi = ti == "" ? "" : (ri <= 1.25 ? "yes" : "no")
          tb = (n >= 1000 && h == 4) ? ">=2.5" : ""
          mb = tb == "" ? "" : (rb >= 2.5 ? "yes" : "no")
          printf "| %d | %d | %.2f ms | %.2f ms | %.2f%s | %.2f ms | %.2f%s | %.1f µs | %.0f KiB |\n",
            n, h, l / 1000, ideal / 1000, ri, mi == "" ? "" : " (" mi ")", b / 1000, rb,
            mb == "" ? "" : " (" mb ")", (l - t) / n, rss
          printf "list,%d,%d,%.1f,ideal,%.1f,%.3f,%s,%s\n", n, h, l, ideal, ri, ti, mi >> csv
          printf "list,%d,%d,%.1f,busctl_tree,%.1f,%.3f,%s,%s\n", n, h, l, b, rb, tb, mb >> csv
          if (h == 4 || (n < 4 && h == n)) printf "%d %.3f %.3f %.3f\n", n, l / 1000, ideal / 1000, b / 1000 >> plot
        }' >>"$report"
      ;;
  esac
done
{
  echo
  echo "| one run | vantle | reference | ratio | target |"
  echo "|---|---:|---:|---:|---|"
} >>"$report"
for row in "${rows[@]}"; do
  set -- $row
  case $1 in
    call)
      awk -v v="$4" -v d="$5" -v csv="$csv_rows" 'BEGIN {
        r = d / v; m = r >= 3 ? "yes" : "no"
        printf "| `vantle call NAME 1 i32 5` vs `dbus-send --print-reply` | %.2f ms | %.2f ms | %.2f × faster | ≥ 3 × faster: %s |\n", v / 1000, d / 1000, r, m
        printf "call,1,1,%.1f,dbus_send,%.1f,%.3f,>=3,%s\n", v, d, r, m >> csv }' >>"$report"
      ;;
    help)
      awk -v v="$4" -v t="$5" -v csv="$csv_rows" 'BEGIN {
        r = v / t; m = r <= 1.3 ? "yes" : "no"
        printf "| `vantle -h` vs the trivial static program | %.3f ms | %.3f ms | %.2f | ≤ 1.3: %s |\n", v / 1000, t / 1000, r, m
        printf "help,0,0,%.1f,trivial_static,%.1f,%.3f,<=1.3,%s\n", v, t, r, m >> csv }' >>"$report"
      ;;
    registry_rss)
      awk -v k="$4" -v csv="$csv_rows" 'BEGIN {
        m = k <= 8192 ? "yes" : "no"
        printf "| `registryd` RSS holding 10,000 names | %.0f KiB | 8,192 KiB | %.2f | ≤ 8 MiB: %s |\n", k, k / 8192, m
        printf "registry_rss,10000,4,%.0f,limit_kib,8192,%.3f,<=8192,%s\n", k, k / 8192, m >> csv }' >>"$report"
      ;;
    list)
      if [ "$2" = 10000 ] && [ "$3" = 4 ]; then
        awk -v k="$8" -v csv="$csv_rows" 'BEGIN {
          m = k <= 4096 ? "yes" : "no"
          printf "| `vantle list` peak RSS at 10,000 names | %.0f KiB | 4,096 KiB | %.2f | ≤ 4 MiB: %s |\n", k, k / 4096, m
          printf "list_rss,10000,4,%.0f,limit_kib,4096,%.3f,<=4096,%s\n", k, k / 4096, m >> csv }' >>"$report"
      fi
      ;;
  esac
done
# Linear in N: the cost per name at 10,000 names against that at 1,000 (4 hosts).
per_name() {
  local row
  for row in "${rows[@]}"; do
    set -- $row
    if [ "$1" = list ] && [ "$2" = "$want_n" ] && [ "$3" = 4 ]; then
      awk -v t="$4" -v l="$6" -v n="$2" 'BEGIN { printf "%.3f", (l - t) / n }'
      return
    fi
  done
}
want_n=1000
at_1000=$(per_name)
want_n=10000
at_10000=$(per_name)
if [ -n "$at_1000" ] && [ -n "$at_10000" ]; then
  awk -v a="$at_1000" -v b="$at_10000" -v csv="$csv_rows" 'BEGIN {
    r = b / a; m = r <= 1.25 ? "yes" : "no"
    printf "| `vantle list` per name at 10,000 vs at 1,000 names (4 hosts) | %.1f µs | %.1f µs | %.2f | linear (≤ 1.25): %s |\n", b, a, r, m
    printf "list_per_name,10000,4,%.3f,per_name_at_1000,%.3f,%.3f,<=1.25,%s\n", b, a, r, m >> csv }' >>"$report"
fi
for pair in "invoke_empty raw_16 1.15" "invoke_16 raw_16 1.15" "invoke_4k raw_4k" "lookup raw_16 1.3" \
  "list_step raw_16" "raw_fd_16 raw_16"; do
  set -- $pair
  awk -v l="$1" -v b="$2" -v v="$(transport_value "$1")" -v r="$(transport_value "$2")" \
    -v t="${3:-}" -v csv="$csv_rows" 'BEGIN {
      ratio = v / r; m = t == "" ? "" : (ratio <= t ? "yes" : "no")
      printf "| transport: `%s` vs `%s` | %.2f µs | %.2f µs | %.2f | %s |\n", l, b, v, r, ratio,
        t == "" ? "" : "≤ " t ": " m
      printf "transport,%s,0,%.2f,%s,%.2f,%.3f,%s,%s\n", l, v, b, r, ratio, t == "" ? "" : "<=" t, m >> csv }' \
    >>"$report"
done

echo
cat "$report"
[ -n "$csv" ] && cp "$csv_rows" "$csv" && echo && echo "CSV written to $csv"

if [ "$update_docs" = 1 ]; then
  # A pinned run has a section and a plot of its own, beside the ordinary run's.
  section=results
  [ -n "$pin" ] && section=results-pinned
  doc=$root/docs/performance.md
  png_name=performance-list${pin:+-pinned}.png
  png=$root/docs/$png_name
  gnuplot <<EOF
set terminal pngcairo size 900,560 font "sans,11"
set output "$png"
set title "vantle list: time against the number of names (4 hosts; medians${pin:+; one CPU})"
set xlabel "names (N)"
set ylabel "wall time (ms)"
set logscale xy
set grid
set key top left
set format x "%.0f"
plot "$plot_data" using 1:4 with linespoints lw 2 pt 5 title "busctl tree", \
     "$plot_data" using 1:2 with linespoints lw 2 pt 7 title "vantle list", \
     "$plot_data" using 1:3 with linespoints lw 2 dt 2 pt 6 title "ideal: exec + (2N+1) raw round trips"
EOF
  {
    echo "<!-- $section:begin (written by bench/compare.sh --update-docs${pin:+ --pin}) -->"
    echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc --all) cores${pin:+ (everything pinned to CPU $pin)}, $rounds rounds, commit" \
      "$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown):"
    echo
    cat "$report"
    echo
    echo "![vantle list, the ideal and busctl tree against N]($png_name)"
    echo "<!-- $section:end -->"
  } >"$work/results"
  if [ -f "$doc" ] && grep -q "<!-- $section:begin" "$doc"; then
    awk -v results="$work/results" -v begin="<!-- $section:begin" -v finish="<!-- $section:end" '
      index($0, begin) == 1 { while ((getline line < results) > 0) print line; skip = 1; next }
      index($0, finish) == 1 { skip = 0; next }
      !skip { print }' "$doc" >"$work/doc" && cp "$work/doc" "$doc"
  else
    cat "$work/results" >>"$doc"
  fi
  echo "docs/performance.md and docs/$png_name updated"
fi
