#!/usr/bin/env bash
# The manual pages: mandoc's linter and man-db's renderer find nothing to warn about, and the
# pages stay true to the programs. Every message, log line, usage line and example output that
# a page shows is produced here by the real program, in a private registry, and must appear in
# the rendered page exactly (with the page's placeholder words, such as NAME, in place of the
# values used here), so a page that drifts from its program fails.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test namespace
need mandoc mandoc
need man man-db

pages=(vantle.1 registryctl.1 registryd.8 service-host.1)
for page in "${pages[@]}"; do
  file=$src/docs/man/$page
  lint=$(mandoc -Tlint -W warning "$file" 2>&1) || fail "mandoc -Tlint: $page: $lint"
  [ -z "$lint" ] || fail "mandoc -Tlint: $page: $lint"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings=w -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man --warnings: $page: $warnings"
  LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$file" >"$scratch/$page.txt" 2>/dev/null
  [ -s "$scratch/$page.txt" ] || fail "man -l renders nothing for $page"
done

# documented PAGE LINE...: each LINE stands as a line of its own in the rendered PAGE, at the
# page's indentation. A tab in LINE matches the spaces it renders as.
documented() {
  local page=$1 line pattern
  shift
  for line in "$@"; do
    if [[ $line == *$'\t'* ]]; then
      pattern=${line//$'\t'/ }
      tr -s ' ' <"$scratch/$page.txt" | grep -qxF -- " $pattern" ||
        fail "$page does not show the line: $line"
    else
      grep -qxF -- "       $line" "$scratch/$page.txt" || fail "$page does not show the line: $line"
    fi
  done
}

# stderr_of COMMAND...: the command's standard error (its status is not looked at).
stderr_of() {
  "$@" 2>&1 >/dev/null || true
}

bin=$build/bin
vantle=$bin/vantle
documented vantle.1 "$(stderr_of "$vantle" list)"
documented service-host.1 "$(stderr_of "$bin/service-host" demo)"
documented registryctl.1 "$(stderr_of "$bin/registryctl" ping demo)"

"$bin/registryd" --background --verbose 2>"$scratch/registry.log"
"$bin/service-host" --background --verbose demo 2>"$scratch/demo.log"
"$bin/service-host" --background --descriptor demo.ISensor 'sensor one' 2>/dev/null

# vantle(1): the usage text, the diagnostics, the output forms and the examples.
mapfile -t usage < <("$vantle" -h)
[ "${#usage[@]}" -eq 7 ] || fail "vantle -h printed ${#usage[@]} lines, not the usage text"
documented vantle.1 "${usage[@]}"
documented vantle.1 \
  "$(stderr_of "$vantle" bogus | sed 's/bogus$/WORD/')" \
  "$(stderr_of "$vantle" check)" \
  "$(stderr_of "$vantle" call)" \
  "$(stderr_of "$vantle" call demo)" \
  "$(stderr_of "$vantle" call nosuch 1 | sed 's/ nosuch / SERVICE /')" \
  "$(stderr_of "$vantle" call demo 1 i32)" \
  "$(stderr_of "$vantle" call demo 1 s16)" \
  "$(stderr_of "$vantle" call demo 1 bogus | sed 's/bogus$/WORD/')" \
  "$("$vantle" list 2>&1 >/dev/full)" \
  "$("$vantle" check demo | sed 's/ demo:/ SERVICE:/')" \
  "$("$vantle" check nosuch | sed 's/ nosuch:/ SERVICE:/')" \
  "$("$vantle" list | head -n 1 | sed -E 's/ [0-9]+ / N /')"
mapfile -t listing < <("$vantle" list)
documented vantle.1 "${listing[@]}"
"$bin/service-host" --background --call-status -5 failing 2>/dev/null
"$bin/service-host" --background --exit-on-registry-loss leaving 2>"$scratch/leaving.log"
documented vantle.1 "$(stderr_of "$vantle" call failing 1 | sed 's/-5$/N/')"
mapfile -t result < <("$vantle" call demo 1 i32 5)
documented vantle.1 "${result[@]}"

# service-host(1): its call log line, its messages and its example.
mapfile -t result < <("$vantle" call 'sensor one' 3 i32 7)
documented service-host.1 "${result[@]}"
call_line=$(grep -m1 ' code=1 ' "$scratch/demo.log") || fail "service-host logged no call"
call_line=$(sed -E 's/demo uid=[0-9]+ pid=[0-9]+ /NAME uid=UID pid=PID /' <<<"$call_line")
documented service-host.1 \
  "$(sed -E 's/code=1 size=[0-9]+$/code=CODE size=SIZE/' <<<"$call_line")" \
  "$(stderr_of "$bin/service-host" demo |
     sed 's/register demo: name already registered$/register NAME: REASON/')" \
  "$(stderr_of "$bin/service-host" | head -n 1)" \
  "$(stderr_of "$bin/service-host" --bogus x | head -n 1 | sed 's/--bogus$/OPTION/')" \
  "$(stderr_of "$bin/service-host" x --descriptor | head -n 1 | sed 's/ --descriptor / OPTION /')" \
  "$(stderr_of "$bin/service-host" --call-status abc x | head -n 1 | sed 's/abc$/WORD/')"
tr -s ' \n' ' ' <"$scratch/service-host.1.txt" |
  grep -qF "name already registered (another host holds it)" ||
  fail "service-host.1 does not name the refusal reason 'name already registered'"

# --help and --version of both daemons: status 0, the answer on standard output and nothing on
# standard error; a failed write of it is reported, and the page shows that message.
version=$(cache_value CMAKE_PROJECT_VERSION)
for program in registryd service-host; do
  for option in --help --version; do
    status=0
    out=$("$bin/$program" "$option" 2>"$scratch/err") || status=$?
    expect_equal "$program $option: status" 0 "$status"
    [ ! -s "$scratch/err" ] || fail "$program $option wrote to standard error: $(cat "$scratch/err")"
    [ -n "$out" ] || fail "$program $option wrote nothing"
  done
  expect_equal "$program --version" "$program $version" "$("$bin/$program" --version)"
done
expect_equal "registryd --help" "$(stderr_of "$bin/registryd" --bogus)" "$("$bin/registryd" --help)"
expect_equal "service-host --help" "$(stderr_of "$bin/service-host" --bogus x | tail -n +2)" \
  "$("$bin/service-host" --help)"
documented registryd.8 \
  "$("$bin/registryd" --version 2>&1 >/dev/full | sed 's/output: .*$/output: REASON/')"
documented service-host.1 \
  "$("$bin/service-host" --version 2>&1 >/dev/full | sed 's/output: .*$/output: REASON/')"

# registryd(8): its messages and its log lines.
printf 'own demo.* root\nbogus\n' >"$scratch/bad.policy"
mapfile -t usage < <(stderr_of "$bin/registryd" --bogus)
[ "${#usage[@]}" -eq 4 ] || fail "registryd --bogus printed ${#usage[@]} lines, not the usage"
documented registryd.8 "${usage[@]}"
# The policy's messages, from --check-policy, which writes those of a start.
printf 'own demo.* 1001\nown sensors.* 1002 1001 no-such-user.vantle # shared\nown demo.power root\n' \
  >"$scratch/good.policy"
mapfile -t granted < <("$bin/registryd" --check-policy "$scratch/good.policy" 2>/dev/null |
                       sed "s|^$scratch/good.policy:|/etc/vantle/registry.policy:|")
documented registryd.8 "${granted[@]}"
mkfifo "$scratch/fifo"
head -c 1100000 /dev/zero >"$scratch/large"
documented registryd.8 \
  "$(stderr_of "$bin/registryd" --check-policy "$scratch/good.policy" |
     sed -E 's|^registryd: .*/good.policy:2: unknown user "[^"]*"|registryd: FILE:LINE: unknown user "USER"|')" \
  "$(stderr_of "$bin/registryd" --check-policy "$scratch/fifo" | sed "s|$scratch/fifo|FILE|")" \
  "$(stderr_of "$bin/registryd" --check-policy "$scratch/large" | sed "s|$scratch/large|FILE|")" \
  "$(stderr_of "$bin/registryd" --policy "$scratch/good.policy" --reload 999999999 |
     grep -v unknown | sed 's/999999999: .*/PID: REASON/')" \
  "$(stderr_of "$bin/registryd")" \
  "$(stderr_of "$bin/registryd" --policy "$scratch/bad.policy" |
     sed -E 's|^registryd: .*/bad.policy:2: .*|registryd: FILE:LINE: REASON|')" \
  "$(stderr_of python3 "$src/tests/install/hand_over.py" tcp "$bin/registryd" |
     sed 's/socket: the socket handed over is not a Unix stream socket$/socket: REASON/')"
# The start line of the registry started above: no policy, the name bound by itself.
documented registryd.8 "$(grep -m1 '^registryd: started: ' "$scratch/registry.log" |
  sed -E -e 's|^(registryd: started: )no policy file(, endpoint /run/vantle/registry )bound(, open-file limit )[0-9]+ \(.*\)$|\1POLICY\2HOW\3LIMIT (RAISED)|')"
for verb in list lookup add; do
  line=$(grep -m1 -E "^$verb( |$)" "$scratch/registry.log") ||
    fail "registryd logged no '$verb' line"
  documented registryd.8 "$(sed -E -e 's/^lookup [^ ]+ uid=[0-9]+ pid=[0-9]+$/lookup NAME uid=UID pid=PID/' \
    -e 's/^add [^ ]+ uid=[0-9]+ pid=[0-9]+$/add NAME uid=UID pid=PID/' <<<"$line")"
done

# registryctl(1): the usage text, the diagnostics and the lines of a ping, as placeholders.
registryctl=$bin/registryctl
mapfile -t usage < <("$registryctl" --help)
[ "${#usage[@]}" -eq 23 ] || fail "registryctl --help printed ${#usage[@]} lines, not the usage text"
documented registryctl.1 "${usage[@]}"
expect_equal "registryctl's usage text without a command" "$("$registryctl" --help)" \
  "$(stderr_of "$registryctl")"
documented registryctl.1 \
  "$(stderr_of "$registryctl" bogus | head -n 1 | sed 's/bogus$/WORD/')" \
  "$(stderr_of "$registryctl" --bogus | head -n 1 | sed 's/--bogus$/WORD/')" \
  "$(stderr_of "$registryctl" ping | head -n 1)" \
  "$(stderr_of "$registryctl" ping a 1 2 | head -n 1)" \
  "$(stderr_of "$registryctl" ping a x | head -n 1 | sed 's/ x$/ WORD/')" \
  "$(stderr_of "$registryctl" list x | head -n 1)" \
  "$(stderr_of "$registryctl" status | head -n 1)" \
  "$(stderr_of "$registryctl" explain root | head -n 1)" \
  "$(stderr_of "$registryctl" usage a b | head -n 1)" \
  "$(stderr_of "$registryctl" watch a b | head -n 1)" \
  "$(stderr_of "$registryctl" watch '' | head -n 1)" \
  "$(stderr_of "$registryctl" watch 'a*b' | sed 's/ a\*b / PATTERN /')" \
  "$(stderr_of "$registryctl" explain no-such-user x | sed 's/ no-such-user$/ USER/')" \
  "$(stderr_of "$registryctl" status nosuch | sed 's/ nosuch / NAME /')" \
  "$(stderr_of "$registryctl" ping nosuch | sed 's/ nosuch / NAME /')" \
  "$(stderr_of "$registryctl" holders | head -n 1)" \
  "$(stderr_of "$registryctl" holders '' | head -n 1)" \
  "$(stderr_of "$registryctl" holders nosuch | sed 's/ nosuch / NAME /')" \
  "$(stderr_of "$registryctl" capture | head -n 1)" \
  "$(stderr_of "$registryctl" stats --bytes | head -n 1)" \
  "$(stderr_of "$registryctl" monitor --uid x demo | sed 's/ x$/ WORD/')" \
  "$(stderr_of "$registryctl" monitor --code x demo | sed 's/ x$/ WORD/')" \
  "$(stderr_of "$registryctl" capture /nonexistent/f demo | sed 's|/nonexistent/f: .*$|FILE: REASON|')" \
  "$("$registryctl" ping demo 2>&1 >/dev/full)"
mapfile -t pinged < <("$registryctl" ping demo 2 | sed -E -e 's/^seq=[0-9]+ /seq=N /' \
  -e 's/[0-9]+\.[0-9]{3} ms/T ms/g' -e 's/\[demo\.IEcho\]$/[DESCRIPTOR]/' \
  -e 's/^--- demo: 2 sent, 2 answered/--- NAME: S sent, A answered/')
documented registryctl.1 "${pinged[@]}"

# A registry that goes away: the host's message, and the registry's "remove" line when a host
# ends. SIGTERM the host of "failing" first, then the registry itself.
for pid in /proc/[0-9]*; do
  pid=${pid#/proc/}
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = registryd ] && registry=$pid
done
"$vantle" check failing >/dev/null
kill -TERM "$registry"
for ((i = 0; i < 50; i++)); do
  grep -q 'connection lost' "$scratch/demo.log" && grep -q 'connection lost' "$scratch/leaving.log" &&
    break
  sleep 0.1
done
documented service-host.1 "$(grep -m1 'connection lost' "$scratch/demo.log")" \
  "$(grep -m1 'connection lost' "$scratch/leaving.log")"
# The host that stays registers its name again with the next registry.
"$bin/registryd" --background 2>/dev/null
for ((i = 0; i < 50; i++)); do
  grep -q 'registry back' "$scratch/demo.log" && break
  sleep 0.1
done
documented service-host.1 "$(grep -m1 'registry back' "$scratch/demo.log" | sed 's/back, 1 /back, N /')"
echo "$test_name: ok"
