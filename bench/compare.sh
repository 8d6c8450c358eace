#!/usr/bin/env bash
# Measures vantle against its limits and against D-Bus, in one run, interleaved, as medians over
# repeated runs, and prints every target with its verdict. `vantle list` at N = 10 to 10,000
# names over 1, 4 and 64 hosts is set against its limit (an exec of a trivial static program
# plus 2N+1 round trips of one raw client taking turns between two raw peer processes, and with
# many hosts what passing a socket adds, once per host), against the two-process ideal beside it,
# and against `busctl tree` on a private dbus-daemon holding the same names; `vantle call`
# against `dbus-send --print-reply`; `vantle -h` against the trivial program linked as a static
# PIE, as vantle is (and beside it the plain static one); and the transport
# benchmark (invoke and lookup against the raw round trip). It installs the Debian packages it
# needs when run as root, builds the benchmarks, moves itself into private network, PID and
# mount namespaces (so that its registry and bus meet no other), prints the tables and one line
# per target, and can write them as CSV, as the results section of docs/performance.md and as a
# plot. Without the D-Bus tools the comparisons with them are skipped, with the reason. Every
# process it starts it ends by its PID. After the build a run takes one to several minutes, as the
# machine goes; --quick under one.
#
# With --old A --new B it compares two builds instead: each of A and B is a source tree (built
# in its build-bench folder) or a build folder configured with -DVANTLE_BENCH=ON, and each
# round runs the whole measurement once with A's programs and once with B's, A B A B ..., each
# in namespaces of its own with its own registry and hosts, then prints one table of every
# figure: A's median over the rounds, B's, B / A and B - A.
#
# Usage: bench/compare.sh [--build DIR] [--rounds R] [--csv FILE] [--update-docs] [--quick]
#                         [--pin CPU]
#        bench/compare.sh --old A --new B [--rounds R] [--csv FILE] [--quick] [--pin CPU]
#   --build DIR     build folder (default: build-bench), configured Release with -DVANTLE_BENCH=ON
#   --rounds R      rounds of every measurement (default 7, 3 with --quick); figures are medians
#   --csv FILE      also write every figure as CSV
#   --update-docs   rewrite the results in docs/performance.md and its plot docs/performance-list.png
#                   (with --pin: their pinned section and docs/performance-list-pinned.png)
#   --quick         N up to 1,000 and fewer rounds (a smoke run; the 10,000 targets are skipped)
#   --pin CPU       run everything on that one CPU (taskset), so that every process, the raw
#                   round trips' included, shares one and the kernel's placement drops out
#   --old A, --new B  the two builds to compare (source trees or build folders); --rounds is
#                   then the runs of each (default 5, 3 with --quick), --csv the table as CSV
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=build-bench
rounds=
csv=
update_docs=0
quick=0
pin=
old=
new=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --csv) csv=$2; shift 2 ;;
    --update-docs) update_docs=1; shift ;;
    --quick) quick=1; shift ;;
    --pin) pin=$2; shift 2 ;;
    --old) old=$2; shift 2 ;;
    --new) new=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
case $build in /*) ;; *) build=$root/$build ;; esac
case $csv in '' | /*) ;; *) csv=$PWD/$csv ;; esac
if [ -n "$old$new" ]; then
  if [ -z "$old" ] || [ -z "$new" ]; then
    echo "compare.sh: --old and --new go together" >&2
    exit 2
  fi
  if [ "$update_docs" = 1 ]; then
    echo "compare.sh: --update-docs writes one build's figures; not with --old and --new" >&2
    exit 2
  fi
  [ -z "$rounds" ] && { [ "$quick" = 1 ] && rounds=3 || rounds=5; }
fi
[ -z "$rounds" ] && { [ "$quick" = 1 ] && rounds=3 || rounds=7; }
if ! [[ $rounds =~ ^[0-9]+$ ]] || [ "$rounds" -lt 1 ] || [ "$rounds" -gt 100 ]; then
  echo "compare.sh: --rounds takes 1 to 100" >&2
  exit 2
fi
if [ -n "$pin" ] && ! [[ $pin =~ ^[0-9]+$ ]]; then
  echo "compare.sh: --pin takes one CPU number" >&2
  exit 2
fi

# ---------------------------------------------------------------------------------------------
# Outside the namespaces: packages and the build.
if [ -z "${VANTLE_COMPARE_INSIDE:-}" ]; then
  # Needed to build and time vantle at all; the D-Bus side and the plot only when they can be had.
  required=(cmake g++ make pkgconf util-linux libbenchmark-dev)
  optional=(dbus dbus-bin systemd libsystemd-dev gnuplot-nox)
  missing=()
  for package in "${required[@]}" "${optional[@]}"; do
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
  if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ]; then
    echo "== installing ${missing[*]}"
    if apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      "${missing[@]}" >/dev/null; then
      missing=()
    else
      echo "compare.sh: could not install ${missing[*]}" >&2
    fi
  fi
  for package in "${missing[@]}"; do
    if [[ " ${required[*]} " == *" $package "* ]]; then
      echo "compare.sh: missing Debian packages: ${missing[*]}" >&2
      echo "install them as root: apt-get install ${missing[*]}" >&2
      exit 2
    fi
  done
  [ ${#missing[@]} -gt 0 ] && echo "compare.sh: without ${missing[*]}: what needs them is skipped" >&2

  jobs=$(nproc 2>/dev/null || echo 2)
  [ "$jobs" -gt 6 ] && jobs=6
  # build_bench SOURCE DIR: configures DIR for the benchmarks of SOURCE and builds them; with no
  # SOURCE, builds the folder DIR as it was configured.
  build_bench() {
    echo "== building in $2"
    if [ -n "$1" ]; then
      cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DVANTLE_BENCH=ON -DVANTLE_SANITIZE=OFF \
        >"$2.configure.log" 2>&1 || { cat "$2.configure.log" >&2; exit 1; }
    fi
    cmake --build "$2" -j "$jobs" >"$2.build.log" 2>&1 || { tail -50 "$2.build.log" >&2; exit 1; }
    rm -f "$2.configure.log" "$2.build.log"
  }

  # side_build DIR: the build folder of one side of --old/--new, built: DIR itself when it is a
  # build folder, DIR/build-bench when it is a source tree.
  side_build() {
    local dir
    dir=$(cd "$1" 2>/dev/null && pwd) || { echo "compare.sh: no folder $1" >&2; exit 2; }
    if [ -f "$dir/CMakeCache.txt" ]; then
      build_bench "" "$dir" >&2
      echo "$dir"
    elif [ -f "$dir/CMakeLists.txt" ]; then
      build_bench "$dir" "$dir/build-bench" >&2
      echo "$dir/build-bench"
    else
      echo "compare.sh: $1 is neither a source tree nor a build folder" >&2
      exit 2
    fi
  }

  # compare_builds: the --old/--new mode. Each round runs the measurement once on each side, in
  # turn, each run in namespaces of its own, and keeps its figures as CSV; then one table of the
  # medians over the rounds.
  compare_builds() {
    local old_build new_build work round side dir
    old_build=$(side_build "$old")
    new_build=$(side_build "$new")
    work=$(mktemp -d /tmp/vantle-compare-XXXXXX)
    # shellcheck disable=SC2064 # the folder is known now
    trap "rm -rf '$work'" EXIT
    local run_args=(--rounds 1)
    [ "$quick" = 1 ] && run_args+=(--quick)
    [ -n "$pin" ] && run_args+=(--pin "$pin")
    for ((round = 1; round <= rounds; round++)); do
      for side in old new; do
        dir=$old_build
        [ "$side" = new ] && dir=$new_build
        echo "== round $round of $rounds: $side, $dir"
        if ! VANTLE_COMPARE_INSIDE=1 "${pinned[@]}" unshare "${namespaces[@]}" bash "$0" \
          --build "$dir" "${run_args[@]}" --csv "$work/$side.$round.csv" \
          >"$work/$side.$round.log" 2>&1; then
          cat "$work/$side.$round.log" >&2
          echo "compare.sh: run $round of the $side build failed" >&2
          exit 1
        fi
      done
    done

    # Every time of a run (not the targets), once: side, its place in the run, figure, µs.
    for side in old new; do
      for ((round = 1; round <= rounds; round++)); do
        awk -F, -v side="$side" 'NR > 1 && $1 != "target" {
            if ($1 == "list") key = "vantle list, N = " $2 ", hosts = " $3
            else if ($1 == "call") key = "vantle call"
            else if ($1 == "help") key = "vantle -h"
            else if ($1 == "transport") key = "transport " $2
            else if ($1 == "raw") key = "raw round trip, two processes (the machine)"
            else key = $1
            if (!(key in seen)) { seen[key] = 1; printf "%s\t%d\t%s\t%s\n", side, NR, key, $4 }
            # A transport figure names the raw one it is set against: that is a figure too.
            key = "transport " $5
            if ($1 == "transport" && !(key in seen)) {
              seen[key] = 1; printf "%s\t%d\t%s\t%s\n", side, NR, key, $6 } }' \
          "$work/$side.$round.csv"
      done
    done >"$work/samples"
    sort -t $'\t' -k1,1 -k3,3 -k4,4g "$work/samples" | awk -F '\t' '
      { k = $1 SUBSEP $3; v[k, ++n[k]] = $4
        if (!($3 in place) || $2 < place[$3]) place[$3] = $2 }
      END {
        for (k in n) {
          c = n[k]
          median[k] = c % 2 ? v[k, (c + 1) / 2] : (v[k, c / 2] + v[k, c / 2 + 1]) / 2
        }
        for (key in place)
          if ((("old" SUBSEP key) in median) && (("new" SUBSEP key) in median))
            printf "%d\t%s\t%s\t%s\n", place[key], key, median["old" SUBSEP key], median["new" SUBSEP key]
      }' | sort -n | cut -f 2- >"$work/medians"

    echo
    echo "A (old): $old_build"
    echo "B (new): $new_build"
    echo "runs of each: $rounds, A B A B ..., on $(nproc --all) cores${pin:+, everything on CPU $pin}; medians"
    echo
    echo "| figure | A | B | B / A | B - A |"
    echo "|---|---:|---:|---:|---:|"
    awk -F '\t' '{ printf "| %s | %.2f µs | %.2f µs | %.3f | %+.2f µs |\n", $1, $2, $3, ($2 > 0 ? $3 / $2 : 0), $3 - $2 }' \
      "$work/medians"
    if [ -n "$csv" ]; then
      {
        echo "figure,old_us,new_us,new_over_old,difference_us"
        awk -F '\t' '{ gsub(/,/, ";", $1); printf "%s,%s,%s,%.4f,%.2f\n", $1, $2, $3, ($2 > 0 ? $3 / $2 : 0), $3 - $2 }' \
          "$work/medians"
      } >"$csv"
      echo
      echo "CSV written to $csv"
    fi
  }

  namespaces=(--net --pid --mount-proc --fork --kill-child)
  [ "$(id -u)" -ne 0 ] && namespaces=(--user --map-root-user "${namespaces[@]}")
  pinned=()
  [ -n "$pin" ] && pinned=(taskset -c "$pin")

  if [ -n "$old" ]; then
    compare_builds
    exit
  fi

  build_bench "$root" "$build"
  args=(--build "$build" --rounds "$rounds")
  [ -n "$csv" ] && args+=(--csv "$csv")
  [ "$update_docs" = 1 ] && args+=(--update-docs)
  [ "$quick" = 1 ] && args+=(--quick)
  [ -n "$pin" ] && args+=(--pin "$pin")
  VANTLE_COMPARE_INSIDE=1 exec "${pinned[@]}" unshare "${namespaces[@]}" bash "$0" "${args[@]}"
fi

# ---------------------------------------------------------------------------------------------
# Inside: a private registry and bus, the hosts of each configuration, and the timers.
# A /run/vantle of the namespace's own, where the registry's endpoint lies, so that the
# machine's registry is out of sight (on a /run of its own where the machine has no /run/vantle,
# so that nothing is made in the machine's).
mount --make-rprivate /
[ -d /run/vantle ] || { mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run && mkdir -m 0755 /run/vantle; }
mount -t tmpfs -o mode=0755,nosuid,nodev,noexec tmpfs /run/vantle
bin=$build/bin
for program in vantle registryd service-host program_timer transport_bench trivial_static \
  trivial_static_pie; do
  [ -x "$bin/$program" ] || { echo "compare.sh: $bin/$program was not built" >&2; exit 1; }
done
# What the D-Bus side lacks, if anything: the comparisons that need it are skipped with this.
no_bus=
if [ ! -x "$bin/dbus_names" ]; then
  no_bus="bench/dbus_names was not built: libsystemd-dev is missing"
elif ! command -v dbus-daemon >/dev/null; then
  no_bus="dbus-daemon is not installed"
fi
no_busctl=$no_bus
[ -z "$no_busctl" ] && ! command -v busctl >/dev/null && no_busctl="busctl is not installed"
no_dbus_send=$no_bus
[ -z "$no_dbus_send" ] && ! command -v dbus-send >/dev/null && no_dbus_send="dbus-send is not installed"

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
if [ -z "$no_bus" ]; then
  cat >"$work/bus.conf" <<BUS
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
BUS
  dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile 2>"$work/dbus.log" &
  started+=("$!")
  wait_for "the bus" test -S "$work/bus"
fi
"$bin/registryd" 2>"$work/registryd.log" &
registry_pid=$!
started+=("$registry_pid")
wait_for "the registry" "$bin/vantle" list

rows=()  # "kind key value...", gathered for the tables, the targets, the CSV and the docs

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
    if [ -z "$no_bus" ]; then
      "$bin/dbus_names" "$bus_address" bench.s "$first" "$count" "$work/ready.$h" \
        2>>"$work/dbus_names.log" &
      host_pids+=($!)
    fi
  done
  started+=("${host_pids[@]}")
  for ((h = 0; h < hosts; h++)); do
    [ -z "$no_bus" ] && wait_for "D-Bus names of owner $h" test -e "$work/ready.$h"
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
  [ -n "$no_busctl" ] && return 0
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
# field LABEL COLUMN: a figure of the last timer run; 0 for a case that was not run.
field() { awk -v l="$1" -v c="$2" '$1 == l { v = $c } END { print v == "" ? 0 : v }' "$work/timed"; }

# The configurations "N HOSTS": what the targets name, and enough around them to see the trend.
configs=("10 1" "100 1" "100 4" "100 64" "1000 1" "1000 4" "1000 64" "10000 4")
[ "$quick" = 1 ] && configs=("10 1" "100 4" "100 64" "1000 4")
for config in "${configs[@]}"; do
  read -r n hosts <<<"$config"
  echo "== list: $n names over $hosts host(s)"
  start_hosts "$n" "$hosts"
  verify_list "$n"
  repeat=$((1000 / n > 1 ? 1000 / n : 1))
  {
    echo "trivial $((repeat * 2)) $bin/trivial_static"
    echo "list $repeat $bin/vantle list"
    [ -z "$no_busctl" ] && echo "busctl $repeat $(command -v busctl) --address=$bus_address tree"
  } >"$work/cases"
  timer "$work/cases"
  rows+=("list $n $hosts $(field trivial 2) $(field raw_rtt 2) $(field list 2) $(field busctl 2) \
$(field list 4) $(field alt_rtt 2) $(field alt_stream_rtt 2) $(field raw_fd_rtt 2)")
  if [ "$n" = 10000 ] && [ "$hosts" = 4 ]; then
    rows+=("registry_rss $n $hosts $(awk '/^VmRSS:/ { print $2 }' /proc/"$registry_pid"/status)")
  fi
  if [ "$n" = 10 ] && [ "$hosts" = 1 ]; then
    echo "== call, -h and the transport"
    "$bin/vantle" call "$(name 0)" 1 i32 5 | grep -q '^Result: Parcel(' ||
      { echo "compare.sh: vantle call failed" >&2; exit 1; }
    {
      echo "trivial 20 $bin/trivial_static"
      echo "trivial_pie 20 $bin/trivial_static_pie"
      echo "help 20 $bin/vantle -h"
      echo "call 20 $bin/vantle call $(name 0) 1 i32 5"
      if [ -z "$no_dbus_send" ]; then
        dbus-send --bus="$bus_address" --print-reply --dest="$(name 0)" / demo.IEcho.Echo \
          int32:5 | grep -q 'int32 5' || { echo "compare.sh: dbus-send got no echo" >&2; exit 1; }
        echo "dbus_send 20 $(command -v dbus-send) --bus=$bus_address --print-reply --dest=$(name 0) / demo.IEcho.Echo int32:5"
      fi
    } >"$work/cases"
    timer "$work/cases"
    rows+=("call 1 1 $(field call 2) $(field dbus_send 2)")
    rows+=("help 0 0 $(field help 2) $(field trivial_pie 2) $(field trivial 2)")
    # Short batches in many rounds: every case sees the same spells of the machine.
    "$bin/transport_bench" --rounds $((rounds * 10 + 1)) --count 100 "$(name 0)" \
      >"$work/transport"
    while read -r label value _; do
      rows+=("transport $label 0 $value")
    done <"$work/transport"
  fi
  stop_hosts
done

# ---------------------------------------------------------------------------------------------
# The report: every figure above, then each target with its verdict.
report=$work/report.md
csv_rows=$work/report.csv
targets=$work/targets
list_data=$work/list.dat  # n hosts vantle/limit busctl/vantle rss per_name
plot_data=$work/plot.dat
: >"$targets"
: >"$list_data"
: >"$plot_data"
echo "measure,n,hosts,vantle_us,reference,reference_us,ratio,target,met" >"$csv_rows"
placement="own placement"
[ -n "$pin" ] && placement="everything on CPU $pin"
transport_value() {
  local label=$1 row kind key value
  for row in "${rows[@]}"; do
    read -r kind key _ value <<<"$row"
    [ "$kind" = transport ] && [ "$key" = "$label" ] && { echo "$value"; return; }
  done
  echo 0
}
{
  echo "| \`vantle list\`, N names | hosts | vantle | limit | vantle / limit | two-process ideal | vantle / ideal | \`busctl tree\` | busctl / vantle | vantle per name | peak RSS |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
} >"$report"
for row in "${rows[@]}"; do
  set -- $row
  [ "$1" = list ] || continue
  # kind n hosts trivial raw list busctl rss alt alt_stream raw_fd (microseconds, KiB)
  awk -v n="$2" -v h="$3" -v t="$4" -v r="$5" -v l="$6" -v b="$7" -v rss="$8" -v a="$9" \
    -v fd="${11}" -v csv="$csv_rows" -v plot="$plot_data" -v data="$list_data" 'BEGIN {
      # With many hosts each first contact passes a socket: the limit pays for that once a host.
      contacts = h > 4 ? h * (fd > r ? fd - r : 0) : 0
      limit = t + (2 * n + 1) * a + contacts
      ideal = t + (2 * n + 1) * r
      rl = l / limit; ri = l / ideal; rb = b > 0 ? b / l : 0
      printf "| %d | %d | %.2f ms | %.2f ms%s | %.2f | %.2f ms | %.2f | %s | %s | %.1f µs | %.0f KiB |\n",
        n, h, l / 1000, limit / 1000, (contacts > 0 ? " †" : ""), rl, ideal / 1000, ri,
        (b > 0 ? sprintf("%.2f ms", b / 1000) : "–"), (b > 0 ? sprintf("%.2f", rb) : "–"),
        (l - t) / n, rss
      printf "list,%d,%d,%.1f,limit,%.1f,%.3f,,\n", n, h, l, limit, rl >> csv
      printf "list,%d,%d,%.1f,two_process_ideal,%.1f,%.3f,,\n", n, h, l, ideal, ri >> csv
      if (b > 0) printf "list,%d,%d,%.1f,busctl_tree,%.1f,%.3f,,\n", n, h, l, b, rb >> csv
      printf "%d %d %.4f %.4f %.0f %.3f\n", n, h, rl, rb, rss, (l - t) / n >> data
      if (h == 4 || (n < 4 && h == n) || (n == 10 && h == 1))
        printf "%d %.3f %.3f %.3f %.3f\n", n, l / 1000, limit / 1000, ideal / 1000, b / 1000 >> plot
    }' >>"$report"
done
{
  echo
  echo "† with, for each host's first contact, what passing a socket adds to a round trip."
  echo
  echo "| raw round trips (16 B) in the run of | hosts | two processes | one client, two peers | the same over stream | a socket passed adds |"
  echo "|---:|---:|---:|---:|---:|---:|"
} >>"$report"
for row in "${rows[@]}"; do
  set -- $row
  [ "$1" = list ] || continue
  awk -v n="$2" -v h="$3" -v r="$5" -v a="$9" -v s="${10}" -v fd="${11}" -v csv="$csv_rows" 'BEGIN {
    printf "| N = %d | %d | %.2f µs | %.2f µs | %.2f µs | %.2f µs |\n", n, h, r, a, s, fd - r
    printf "raw,%d,%d,%.2f,alternating,%.2f,%.3f,,\n", n, h, r, a, a / r >> csv
    printf "raw,%d,%d,%.2f,alternating_stream,%.2f,%.3f,,\n", n, h, r, s, s / r >> csv
    printf "raw,%d,%d,%.2f,socket_passed,%.2f,%.3f,,\n", n, h, r, fd, fd / r >> csv }' >>"$report"
done
{
  echo
  echo "| one run | vantle | reference | ratio |"
  echo "|---|---:|---:|---:|"
} >>"$report"
for row in "${rows[@]}"; do
  set -- $row
  case $1 in
    call)
      awk -v v="$4" -v d="$5" -v csv="$csv_rows" 'BEGIN {
        if (d == 0) { printf "| `vantle call NAME 1 i32 5` (no `dbus-send`) | %.2f ms | – | – |\n", v / 1000; exit }
        printf "| `vantle call NAME 1 i32 5` vs `dbus-send --print-reply` | %.2f ms | %.2f ms | %.2f × faster |\n", v / 1000, d / 1000, d / v
        printf "call,1,1,%.1f,dbus_send,%.1f,%.3f,,\n", v, d, d / v >> csv }' >>"$report"
      ;;
    help)
      awk -v v="$4" -v t="$5" -v s="$6" -v csv="$csv_rows" 'BEGIN {
        printf "| `vantle -h` vs the trivial static PIE (like with like) | %.3f ms | %.3f ms | %.2f |\n", v / 1000, t / 1000, v / t
        printf "| `vantle -h` vs the trivial static program (not PIE) | %.3f ms | %.3f ms | %.2f |\n", v / 1000, s / 1000, v / s
        printf "help,0,0,%.1f,trivial_static_pie,%.1f,%.3f,,\n", v, t, v / t >> csv
        printf "help,0,0,%.1f,trivial_static,%.1f,%.3f,,\n", v, s, v / s >> csv }' >>"$report"
      ;;
    registry_rss)
      awk -v k="$4" 'BEGIN {
        printf "| `registryd` RSS holding 10,000 names | %.0f KiB | 8,192 KiB | %.2f |\n", k, k / 8192 }' >>"$report"
      ;;
  esac
done
for pair in "invoke_empty raw_16" "invoke_16 raw_16" "invoke_4k raw_4k" "lookup raw_16" \
  "invoke_empty raw_loop_16" "lookup raw_loop_16" \
  "list_step alt_16 2" "list_step_loop alt_loop_16 2" "raw_stream_16 raw_16" "alt_16 raw_16" \
  "raw_loop_16 raw_16" "alt_stream_16 alt_16" "alt_loop_16 alt_16" "raw_fd_16 raw_16"; do
  set -- $pair
  awk -v l="$1" -v b="$2" -v k="${3:-1}" -v v="$(transport_value "$1")" \
    -v r="$(transport_value "$2")" -v csv="$csv_rows" 'BEGIN {
      printf "| transport: `%s` vs %s`%s` | %.2f µs | %.2f µs | %.2f |\n", l, (k > 1 ? k " × " : ""), b, v, r * k, v / (r * k)
      printf "transport,%s,0,%.2f,%s,%.2f,%.3f,,\n", l, v, b, r * k, v / (r * k) >> csv }' >>"$report"
done

# target DESCRIPTION VALUE OP BOUND: one line with the verdict, in the list and in the CSV.
target() {
  awk -v d="$1" -v v="$2" -v op="$3" -v b="$4" -v p="$placement" -v csv="$csv_rows" 'BEGIN {
    ok = op == "<=" ? v <= b : v >= b
    printf "target %s %s %s, %s : %s (%.2f vs %s)\n", d, op, b, p, ok ? "met" : "missed", v, b
    gsub(/,/, ";", d)
    printf "target,,,%.3f,%s,,,%s%s,%s\n", v, d, op, b, ok ? "yes" : "no" >> csv }' >>"$targets"
}
skip() { echo "target $1, $placement : skipped ($2)" >>"$targets"; }
# list_figure N HOSTS COLUMN: a figure of list.dat, empty when that configuration was not run.
list_figure() { awk -v n="$1" -v h="$2" -v c="$3" '$1 == n && $2 == h { print $c }' "$list_data"; }
not_run="not run with --quick"
for n in 100 1000 10000; do
  value=$(list_figure "$n" 4 3)
  [ -n "$value" ] && target "list N=$n over 4 hosts, vantle / limit" "$value" "<=" 1.25 ||
    skip "list N=$n over 4 hosts, vantle / limit <= 1.25" "$not_run"
done
value=$(list_figure 100 64 3)
[ -n "$value" ] && target "list N=100 over 64 hosts, vantle / limit" "$value" "<=" 1.5 ||
  skip "list N=100 over 64 hosts, vantle / limit <= 1.5" "$not_run"
for n in 100 1000 10000; do
  value=$(list_figure "$n" 4 4)
  if [ -n "$no_busctl" ]; then
    skip "list N=$n over 4 hosts, busctl tree / vantle >= 2.5" "$no_busctl"
  elif [ -n "$value" ]; then
    target "list N=$n over 4 hosts, busctl tree / vantle" "$value" ">=" 2.5
  else
    skip "list N=$n over 4 hosts, busctl tree / vantle >= 2.5" "$not_run"
  fi
done
per_1000=$(list_figure 1000 4 6)
per_10000=$(list_figure 10000 4 6)
if [ -n "$per_1000" ] && [ -n "$per_10000" ]; then
  target "list linear in N, per name at N=10000 / at N=1000 (4 hosts)" \
    "$(awk -v a="$per_1000" -v b="$per_10000" 'BEGIN { print b / a }')" "<=" 1.25
else
  skip "list linear in N, per name at N=10000 / at N=1000 (4 hosts) <= 1.25" "$not_run"
fi
for row in "${rows[@]}"; do
  set -- $row
  case $1 in
    call)
      if [ -n "$no_dbus_send" ]; then
        skip "call, dbus-send --print-reply / vantle call >= 3" "$no_dbus_send"
      else
        target "call, dbus-send --print-reply / vantle call" \
          "$(awk -v v="$4" -v d="$5" 'BEGIN { print d / v }')" ">=" 3
      fi
      ;;
    help) target "vantle -h / trivial static PIE" "$(awk -v v="$4" -v t="$5" 'BEGIN { print v / t }')" "<=" 1.3 ;;
  esac
done
target "transport invoke_empty / raw_16" \
  "$(awk -v v="$(transport_value invoke_empty)" -v r="$(transport_value raw_16)" 'BEGIN { print v / r }')" "<=" 1.15
target "transport lookup (connected) / raw_16" \
  "$(awk -v v="$(transport_value lookup)" -v r="$(transport_value raw_16)" 'BEGIN { print v / r }')" "<=" 1.3
value=$(list_figure 10000 4 5)
[ -n "$value" ] && target "list peak RSS at N=10000 in KiB" "$value" "<=" 4096 ||
  skip "list peak RSS at N=10000 in KiB <= 4096" "$not_run"
value=
for row in "${rows[@]}"; do
  set -- $row
  [ "$1" = registry_rss ] && value=$4
done
[ -n "$value" ] && target "registryd RSS holding 10000 names in KiB" "$value" "<=" 8192 ||
  skip "registryd RSS holding 10000 names in KiB <= 8192" "$not_run"
{
  echo
  echo '```'
  cat "$targets"
  echo '```'
} >>"$report"

echo
cat "$report"
echo
echo "targets met: $(grep -c ': met (' "$targets" || true), missed: $(grep -c ': missed (' "$targets" || true), skipped: $(grep -c ': skipped (' "$targets" || true)"
[ -n "$csv" ] && cp "$csv_rows" "$csv" && echo && echo "CSV written to $csv"

if [ "$update_docs" = 1 ]; then
  # A pinned run has a section and a plot of its own, beside the ordinary run's.
  section=results
  [ -n "$pin" ] && section=results-pinned
  doc=$root/docs/performance.md
  png_name=performance-list${pin:+-pinned}.png
  png=$root/docs/$png_name
  plot_line=
  if command -v gnuplot >/dev/null; then
    busctl_plot=
    [ -z "$no_busctl" ] && busctl_plot="\"$plot_data\" using 1:5 with linespoints lw 2 pt 5 title \"busctl tree\", "
    gnuplot <<PLOT
set terminal pngcairo size 900,560 font "sans,11"
set output "$png"
set title "vantle list: time against the number of names (4 hosts, N = 10 on 1; medians${pin:+; one CPU})"
set xlabel "names (N)"
set ylabel "wall time (ms)"
set logscale xy
set grid
set key top left
set format x "%.0f"
plot $busctl_plot"$plot_data" using 1:2 with linespoints lw 2 pt 7 title "vantle list", \
     "$plot_data" using 1:3 with linespoints lw 2 dt 2 pt 6 title "limit: exec + (2N+1) alternating round trips", \
     "$plot_data" using 1:4 with linespoints lw 1 dt 3 pt 4 title "exec + (2N+1) two-process round trips"
PLOT
    plot_line="![vantle list, its limit and busctl tree against N]($png_name)"
  fi
  {
    echo "<!-- $section:begin (written by bench/compare.sh --update-docs${pin:+ --pin}) -->"
    model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
    command="bench/compare.sh --rounds $rounds --update-docs${pin:+ --pin $pin}"
    [ "$quick" = 1 ] && command+=" --quick"
    echo "Measured on $(nproc --all) cores${model:+ ($model)}${pin:+, everything pinned to CPU $pin}," \
      "$rounds rounds: \`$command\`"
    echo
    cat "$report"
    if [ -n "$plot_line" ]; then
      echo
      echo "$plot_line"
    fi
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
  echo "docs/performance.md${plot_line:+ and docs/$png_name} updated"
fi
