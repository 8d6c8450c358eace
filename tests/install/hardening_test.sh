#!/usr/bin/env bash
# Every installed program and shared library passes hardening-check: PIE, stack protector,
# FORTIFY functions, read-only relocations and immediate binding (and control-flow protection
# where the C runtime it is linked with carries it too). hardening-check reads a program's
# undefined symbols, which a static program has none of, so for the static vantle the test
# checks those three from the program itself: an executable of type DYN without interpreter
# (a static PIE), and calls to __stack_chk_fail and to the __*_chk functions.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test
need hardening-check devscripts
need readelf binutils
need objdump binutils

[ "$(cache_value VANTLE_SANITIZE)" != ON ] || skip "a sanitizer build is not hardened the same way"
case $(cache_value CMAKE_BUILD_TYPE) in
  Debug | "") skip "FORTIFY needs an optimised build" ;;
esac

root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }

# Control-flow protection only survives linking when every object has it, the C runtime's
# start files included; this system's may lack it.
options=()
if ! grep -q 'x86 feature: IBT, SHSTK' <<<"$(readelf -n "$(c++ -print-file-name=Scrt1.o)")"; then
  echo "$test_name: not checking control-flow protection: the C runtime start files lack it"
  options+=(--nocfprotection)
fi

checked=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file")" = $'\x7fELF' ] || continue
  checked=$((checked + 1))
  if grep -q 'Requesting program interpreter' <<<"$(readelf -lW "$file")" ||
     [[ $file == *.so* ]]; then
    hardening-check "${options[@]}" "$file" >"$scratch/report" ||
      fail "hardening-check rejects ${file#"$root"}: $(cat "$scratch/report")"
    continue
  fi
  # A static program.
  hardening-check "${options[@]}" --nopie --nostackprotector --nofortify "$file" \
    >"$scratch/report" || fail "hardening-check rejects ${file#"$root"}: $(cat "$scratch/report")"
  readelf -hW "$file" | grep -Eq 'Type: +DYN' || fail "${file#"$root"} is not a static PIE"
  objdump -d --no-show-raw-insn "$file" >"$scratch/code"
  grep -q 'call.*<__stack_chk_fail>' "$scratch/code" ||
    fail "${file#"$root"} has no stack protection"
  grep -Eq 'call.*<__[a-z0-9_]+_chk>' "$scratch/code" ||
    fail "${file#"$root"} calls no FORTIFY function"
done < <(find "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib" -type f -print0)
[ "$checked" -ge 4 ] || fail "only $checked programs and libraries found to check"
echo "$test_name: ok"
