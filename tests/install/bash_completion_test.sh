#!/usr/bin/env bash
# The bash completion for vantle, against a live registry in a private namespace whose names
# hold a space, ":", "=", "$", a quote, a leading "-", a non-ASCII letter, and ": [" (which a
# listing line also uses as its separator, under a descriptor that holds it too).
#
# Most cases call the completion function as bash does (COMP_LINE, COMP_POINT, COMP_WORDS,
# COMP_CWORD) and read COMPREPLY. The last ones type into a real interactive bash on a terminal
# and press Tab, so that readline's own word splitting and quoting are part of the check.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test namespace
need python3 python3

export LC_ALL=C.UTF-8
bin=$build/bin
export PATH=$bin:$PATH
completion=$src/contrib/bash-completion/vantle
source "$completion"
source "$src/contrib/bash-completion/registryctl"

# complete_line LINE: runs the completion for LINE with the cursor at its end; sets `got` to
# COMPREPLY, one reply per line. COMP_WORDS is LINE split at blanks, as bash splits plain words.
complete_line() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "_${COMP_WORDS[0]}" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" \
    "${COMP_WORDS[COMP_CWORD - 1]:-}" 2>"$scratch/stderr"
  [ ! -s "$scratch/stderr" ] ||
    fail "completing '$line' wrote to standard error: $(cat "$scratch/stderr")"
  got=$(printf '%s\n' "${COMPREPLY[@]}")
  [ ${#COMPREPLY[@]} -gt 0 ] || got=
}

# expect LINE REPLY...: the completion of LINE offers exactly REPLY..., in this order.
expect() {
  local line=$1
  shift
  complete_line "$line"
  local want=
  [ $# -eq 0 ] || want=$(printf '%s\n' "$@")
  expect_equal "completion of '$line'" "$want" "$got"
}

# No registry: no names and no message.
expect 'vantle check '
expect 'vantle call '
expect 'vantle ' check list call
expect 'registryctl ping '

registryd --background
service-host --background -- 'demo one' "odd:na=me\$'x" 'café' -dash 2>"$scratch/hosts.log"
service-host --background --descriptor 'x: [y' 'a: [b' 2>>"$scratch/hosts.log"
wait_for_name vantle 'a: [b'

all_names=(-dash 'a:\ \[b' café 'demo\ one' "odd:na=me\\\$\\'x")
expect 'vantle ' check list call
expect 'vantle c' check call
expect 'vantle -' -h '-\?'
expect 'vantle -h l' list
expect 'vantle -- ' check list call
expect 'vantle -- -'
expect 'vantle check ' "${all_names[@]}"
expect 'vantle call ' "${all_names[@]}"
expect 'vantle check d' 'demo\ one'
expect 'vantle check demo\ o' 'demo\ one'
expect "vantle check 'demo " 'demo one'
expect 'vantle check "odd:' "odd:na=me\\\$'x"
expect 'vantle check odd:' "na=me\\\$\\'x"
expect 'vantle check odd:na=' "me\\\$\\'x"
expect 'vantle call a' 'a:\ \[b'
expect 'vantle call caf' 'café'
expect 'vantle check nothing-like-it'
expect 'vantle list '
expect 'vantle check demo\ one '
expect 'vantle call demo\ one '
expect 'vantle call demo\ one 1 ' i32 s16 null intent
expect 'vantle call demo\ one 1 i32 '
expect 'vantle call demo\ one 1 i32 -5 n' null
expect 'vantle call demo\ one 1 s16 intent ' i32 s16 null intent
expect 'vantle call demo\ one 1 null intent ' \
  action= data= type= launchFlags= component= categories=
expect 'vantle call demo\ one 1 intent la' launchFlags=
expect 'vantle call demo\ one 1 intent action=x i32 c' component= categories=
expect 'vantle call demo\ one 1 intent action='
expect 'vantle call demo\ one 1 intent = '
expect 'vantle call demo\ one 1 bogus '

# registryctl: its options anywhere before "--" (--uid and --code with their values), its
# command, capture's FILE, and after ping, status, watch and holders one name, after stats,
# monitor and capture's FILE any number, as vantle's completion offers them.
expect 'registryctl ' list status rules explain usage ping watch stats holders monitor capture
expect 'registryctl -' --help --version --json -h --uid --code --bytes
expect 'registryctl --json p' ping
expect 'registryctl ping ' "${all_names[@]}"
expect 'registryctl status ' "${all_names[@]}"
expect 'registryctl watch ' "${all_names[@]}"
expect 'registryctl explain root d' 'demo\ one'
expect 'registryctl explain roo' root
expect 'registryctl usage roo' root
expect 'registryctl rules '
expect 'registryctl list '
expect 'registryctl ping --json d' 'demo\ one'
expect 'registryctl -- ping -' -dash
expect "registryctl ping 'demo " 'demo one'
expect 'registryctl ping demo\ one '
expect 'registryctl holders ' "${all_names[@]}"
expect 'registryctl holders demo\ one '
expect 'registryctl stats ' "${all_names[@]}"
expect 'registryctl stats demo\ one --json d' 'demo\ one'
expect 'registryctl monitor ' "${all_names[@]}"
expect 'registryctl monitor demo\ one --uid 0 d' 'demo\ one'
expect 'registryctl monitor --uid '
expect 'registryctl --code 0x1 monitor c' 'café'
mkdir "$scratch/captures"
touch "$scratch/captures/calls one.pcapng"
expect "registryctl capture $scratch/captures/c" "$scratch/captures/calls one.pcapng"
expect 'registryctl capture out.pcapng ' "${all_names[@]}"
expect 'registryctl capture --uid 0 out.pcapng d' 'demo\ one'
expect 'registryctl bogus '
# The completion file loads vantle's helpers itself when bash has not loaded them.
expect_equal "registryctl's completion in a shell without vantle's" 'ping' "$(
  bash --norc --noprofile -c 'source "$1"; COMP_LINE="registryctl p"; COMP_POINT=13
    COMP_WORDS=(registryctl p); COMP_CWORD=1; _registryctl registryctl p registryctl
    printf "%s\n" "${COMPREPLY[@]}"' bash "$src/contrib/bash-completion/registryctl")"

# Without COMP_LINE (a caller that sets only COMP_WORDS) the words are taken as they are.
unset COMP_LINE COMP_POINT
COMP_WORDS=(vantle check de)
COMP_CWORD=2
_vantle vantle de check
expect_equal "completion from COMP_WORDS alone" 'demo\ one' "${COMPREPLY[*]}"

# Real Tab presses: each line is typed, Tab pressed, and the line readline then holds is kept.
cat >"$scratch/bashrc" <<EOF
PS1='$ '
source '$completion'
bind -x '"\C-t": printf "%s\n" "\$READLINE_LINE" >>"$scratch/lines"'
EOF
typed=('vantle check de' "vantle check 'de" 'vantle check odd:n' 'vantle call a'
       'vantle call demo\ one 5 intent act' 'vantle call demo\ one 5 nu')
HISTFILE=/dev/null TERM=dumb timeout 30 python3 - "$scratch/bashrc" "${typed[@]}" <<'EOF'
# Readline takes the keys in the order they were typed, however slow the completion is, so
# everything is typed at once after the first prompt; the shell's exit ends the reading.
import os, pty, select, sys, time
rc, lines = sys.argv[1], sys.argv[2:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "--noprofile", "--rcfile", rc, "-i"])
seen = b""
deadline = time.time() + 10
while b"$ " not in seen and time.time() < deadline:
    if select.select([fd], [], [], 0.1)[0]:
        seen += os.read(fd, 4096)
keys = b""
for line in lines:
    # Tab completes, C-t records the line, C-e C-u clears it.
    keys += line.encode() + b"\t\x14\x05\x15"
os.write(fd, keys + b"exit\n")
while True:
    try:
        if not os.read(fd, 4096):
            break
    except OSError:
        break
os.waitpid(pid, 0)
EOF
expect_equal "the lines after pressing Tab" "vantle check demo\\ one 
vantle check 'demo one' 
vantle check odd:na=me\\\$\\'x 
vantle call a:\\ \\[b 
vantle call demo\\ one 5 intent action=
vantle call demo\\ one 5 null " "$(cat "$scratch/lines" 2>/dev/null)"

# Names go when their host does.
end_host_of 'x: \[y' 'a: [b'
expect 'vantle check a'
echo "$test_name: ok"
