#!/usr/bin/env bash
# The zsh completion for vantle, in a real interactive zsh on a terminal, against a live
# registry in a private namespace whose names hold a space, ":", "=", "$", a quote, a leading
# "-", a non-ASCII letter, and ": [" (which a listing line also uses as its separator, under a
# descriptor that holds it too). Each line is typed and Tab pressed; the test keeps the
# candidates the completion offered (recorded by a wrapper around compadd) and the line zsh
# then holds, so that zsh's own word splitting and quoting are part of the check.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test namespace
need zsh zsh
need python3 python3

export LC_ALL=C.UTF-8
bin=$build/bin
export PATH=$bin:$PATH
matches=$scratch/matches

cat >"$scratch/.zshrc" <<EOF
PS1='$ '
fpath=('$src/contrib/zsh-completion' \$fpath)
autoload -Uz compinit && compinit -u -D
unsetopt beep
# Records the candidates each call offers after matching what is typed, then adds them.
compadd() {
  if (( \${@[(I)-[OAD]*]} )); then
    builtin compadd "\$@"
    return
  fi
  local -a hits
  builtin compadd -O hits "\$@"
  (( \${#hits} )) && print -rl -- "\${hits[@]}" >>'$matches'
  builtin compadd "\$@"
}
record() { print -r -- "--- \$BUFFER" >>'$matches' }
zle -N record
bindkey '^T' record
EOF

# complete LINE...: types each LINE into one zsh, presses Tab, records, clears the line. Sets
# `cases` to one entry per LINE: its sorted candidates, one a line, then "--- " and the line
# after Tab, escaped as printf %b reads it.
complete() {
  : >"$matches"
  ZDOTDIR=$scratch HISTFILE=/dev/null TERM=dumb timeout 60 python3 - "$matches" "$@" <<'PY'
# Each line is typed only once the one before has been recorded, so that no key meets a busy
# shell; the shell's exit ends the reading.
import os, pty, select, sys, time
path, lines = sys.argv[1], sys.argv[2:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp("zsh", ["zsh", "-d", "-i"])
def wait_for(done, seconds):
    seen, until = b"", time.time() + seconds
    while time.time() < until and not done(seen):
        if select.select([fd], [], [], 0.05)[0]:
            try:
                seen += os.read(fd, 4096)
            except OSError:
                return
def recorded():
    with open(path, "rb") as f:
        return sum(1 for l in f.read().split(b"\n") if l.startswith(b"--- "))
wait_for(lambda seen: b"$ " in seen, 10)
for count, line in enumerate(lines, 1):
    # Tab completes, C-t records the line, C-e C-u clears it.
    os.write(fd, line.encode() + b"\t\x14\x05\x15")
    wait_for(lambda seen: recorded() >= count, 10)
os.write(fd, b"exit\n")
wait_for(lambda seen: False, 0.5)
os.waitpid(pid, 0)
PY
  mapfile -t cases < <(python3 - "$matches" <<'PY'
import sys
hits = []
for line in open(sys.argv[1], encoding="utf-8").read().split("\n"):
    if line.startswith("--- "):
        text = "\n".join(sorted(hits) + [line])
        print(text.replace("\\", "\\\\").replace("\n", "\\n"))
        hits = []
    elif line:
        hits.append(line)
PY
)
}

# check_cases SPEC...: each SPEC is "LINE|CANDIDATES|AFTER": CANDIDATES joined with "~", AFTER
# the line after Tab (empty for: as typed).
check_cases() {
  local -a typed=() specs=("$@")
  local spec
  for spec in "${specs[@]}"; do typed+=("${spec%%|*}"); done
  complete "${typed[@]}"
  [ ${#cases[@]} -eq ${#specs[@]} ] ||
    fail "recorded ${#cases[@]} completions for ${#specs[@]} lines: $(cat "$matches")"
  local i line want_hits after want got
  for ((i = 0; i < ${#specs[@]}; i++)); do
    spec=${specs[i]}
    line=${spec%%|*}
    spec=${spec#*|}
    want_hits=${spec%%|*}
    after=${spec#*|}
    [ -n "$after" ] || after=$line
    want=
    [ -z "$want_hits" ] || want=$(tr '~' '\n' <<<"$want_hits" | LC_ALL=C sort)$'\n'
    want+="--- $after"
    got=$(printf '%b' "${cases[i]}")
    expect_equal "completion of '$line'" "$want" "$got"
  done
}

# No registry: no names and no message.
check_cases 'vantle check ||' 'vantle call ||' 'vantle |call~check~list|' 'registryctl ping ||'

# A registry that takes connections and never answers: the completion gives up within its few
# seconds and offers nothing, instead of holding the shell.
python3 -c '
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
if os.path.exists("/run/vantle/registry"):
    os.unlink("/run/vantle/registry")
s.bind("/run/vantle/registry")
s.listen(64)
print("ready", flush=True)
held = []
while True:
    held.append(s.accept()[0])
' >"$scratch/silent.out" &
silent=$!
for ((i = 0; i < 50; i++)); do
  [ -s "$scratch/silent.out" ] && break
  sleep 0.1
done
started=$SECONDS
check_cases 'vantle check ||'
[ $((SECONDS - started)) -le 8 ] || fail "completion against a silent registry took $((SECONDS - started)) s"
kill "$silent"
wait "$silent" 2>/dev/null || true

registryd --background
service-host --background -- 'demo one' "odd:na=me\$'x" 'café' -dash 2>"$scratch/hosts.log"
service-host --background --descriptor 'x: [y' 'a: [b' 2>>"$scratch/hosts.log"
wait_for_name vantle 'a: [b'

names="-dash~a: [b~café~demo one~odd:na=me\$'x"
keys='action=~categories=~component=~data=~launchFlags=~type='
check_cases \
  'vantle c|call~check|' \
  'vantle -|-?~-h|' \
  'vantle -h l|list|vantle -h list ' \
  'vantle -- |call~check~list|' \
  'vantle -- -||' \
  "vantle check |$names|" \
  "vantle call |$names|" \
  'vantle check de|demo one|vantle check demo\ one ' \
  "vantle check 'de|demo one|vantle check 'demo one' " \
  "vantle check odd:n|odd:na=me\$'x|vantle check odd:na=me\\\$\\'x " \
  'vantle call a|a: [b|vantle call a:\ \[b ' \
  'vantle call caf|café|vantle call café ' \
  'vantle check nothing-like-it||' \
  'vantle list ||' \
  'vantle check demo\ one ||' \
  'vantle call demo\ one 1 |i32~intent~null~s16|' \
  'vantle call demo\ one 1 i32 ||' \
  'vantle call demo\ one 1 i32 -5 n|null|vantle call demo\ one 1 i32 -5 null ' \
  'vantle call demo\ one 1 s16 intent |i32~intent~null~s16|' \
  "vantle call demo\\ one 1 null intent |$keys|" \
  'vantle call demo\ one 1 intent la|launchFlags=|vantle call demo\ one 1 intent launchFlags=' \
  'vantle call demo\ one 1 intent action=x i32 c|categories=~component=|' \
  'vantle call demo\ one 1 intent action=||' \
  'vantle call demo\ one 1 intent = ||' \
  'vantle call demo\ one 1 bogus ||'

# registryctl: its options anywhere before "--", its command, the user of explain, capture's
# FILE, and after ping, status and holders one name, after stats, monitor and capture's FILE any
# number, that vantle's completion offers.
mkdir "$scratch/captures"
touch "$scratch/captures/calls one.pcapng"
check_cases \
  'registryctl |capture~explain~holders~list~monitor~ping~rules~stats~status~usage~watch|' \
  'registryctl st|stats~status|registryctl stat' \
  'registryctl statu|status|registryctl status ' \
  "registryctl status |$names|" \
  "registryctl watch |$names|" \
  'registryctl explain root de|demo one|registryctl explain root demo\ one ' \
  'registryctl list ||' \
  'registryctl -|--bytes~--code~--help~--json~--uid~--version~-h|' \
  'registryctl --json p|ping|registryctl --json ping ' \
  "registryctl ping |$names|" \
  'registryctl ping --json de|demo one|registryctl ping --json demo\ one ' \
  "registryctl ping 'de|demo one|registryctl ping 'demo one' " \
  'registryctl ping demo\ one ||' \
  'registryctl holders de|demo one|registryctl holders demo\ one ' \
  'registryctl holders demo\ one ||' \
  'registryctl stats demo\ one de|demo one|registryctl stats demo\ one demo\ one ' \
  "registryctl monitor |$names|" \
  'registryctl monitor --uid 0 de|demo one|registryctl monitor --uid 0 demo\ one ' \
  'registryctl monitor --code ||' \
  "registryctl capture $scratch/captures/c|calls\\ one.pcapng|registryctl capture $scratch/captures/calls\\ one.pcapng " \
  'registryctl capture out.pcapng de|demo one|registryctl capture out.pcapng demo\ one ' \
  'registryctl bogus ||'

# Names go when their host does.
end_host_of 'x: \[y' 'a: [b'
check_cases 'vantle check a||'
echo "$test_name: ok"
