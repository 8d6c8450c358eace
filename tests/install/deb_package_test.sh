#!/usr/bin/env bash
# `cpack -G DEB` from the build: the package's control fields are right, its Depends is what
# dpkg-shlibdeps computes for the programs in it, the programs are stripped, every file is
# root's and matches md5sums, everything lies under /usr and names /usr, and the programs
# unpacked from it (dpkg-deb -x) print the usage text and make a registry round trip, with
# names that hold a space and quotes, in a private namespace.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test namespace
need cpack cmake
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need file file

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/package" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB failed"; }
debs=("$scratch"/package/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${#debs[@]} packages, not one"
deb=${debs[0]}
version=$(cache_value CMAKE_PROJECT_VERSION)
arch=$(dpkg --print-architecture)
expect_equal "package file name" "vantle_${version}_$arch.deb" "${deb##*/}"

field() { dpkg-deb -f "$deb" "$1"; }
expect_equal Package vantle "$(field Package)"
expect_equal Version "$version" "$(field Version)"
expect_equal Architecture "$arch" "$(field Architecture)"
expect_equal Section admin "$(field Section)"
[ -n "$(field Maintainer)" ] || fail "the package has no Maintainer"
[ "$(field Description | wc -l)" -gt 1 ] || fail "the package has no extended description"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
mkdir -p "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"

# Depends as dpkg-shlibdeps computes it for the dynamically linked programs in the package.
mkdir -p "$scratch/shlibs/debian"
: >"$scratch/shlibs/debian/control"
dynamic=()
for program in "$root"/usr/bin/* "$root"/usr/sbin/*; do
  description=$(file -b "$program")
  [[ $description == *', stripped'* ]] || fail "${program#"$root"} is not stripped: $description"
  [[ $description == *'dynamically linked'* ]] && dynamic+=("$program")
done
[ ${#dynamic[@]} -gt 0 ] || fail "no dynamically linked program in the package"
computed=$(cd "$scratch/shlibs" && dpkg-shlibdeps -O "${dynamic[@]}" 2>/dev/null |
           sed -n 's/^shlibs:Depends=//p')
expect_equal Depends "$computed" "$(field Depends)"
case $computed in
  *'libc6 (>= '*'libstdc++6 (>= '*) ;;
  *) fail "Depends lacks versioned libc6 and libstdc++6: $computed" ;;
esac

# Owners, places and checksums.
others=$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')
[ -z "$others" ] || fail "files not owned by root/root: $others"
outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./usr/' | grep -vx '\./' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"
for file in usr/bin/vantle usr/bin/service-host usr/sbin/registryd \
            usr/lib/systemd/system/registryd.service usr/share/man/man1/vantle.1.gz \
            usr/share/man/man8/registryd.8.gz usr/share/man/man1/service-host.1.gz \
            usr/share/bash-completion/completions/vantle usr/include/vantle/parcel.h; do
  [ -f "$root/$file" ] || fail "the package lacks /$file"
done
(cd "$root" && md5sum --quiet -c "$scratch/control/md5sums") || fail "md5sums do not match"
grep -qx 'ExecStart=/usr/sbin/registryd' \
  "$root/usr/lib/systemd/system/registryd.service" ||
  fail "the packaged unit does not start /usr/sbin/registryd"
pc=$(find "$root/usr/lib" -name vantle-platform.pc)
[ -n "$pc" ] && grep -qx 'prefix=/usr' "$pc" ||
  fail "the packaged vantle-platform.pc does not name /usr"

# The unpacked programs at work.
vantle=$root/usr/bin/vantle
status=0
message=$("$vantle" -h 2>&1 >/dev/null) || status=$?
expect_equal "vantle -h without a registry: status" 20 "$status"
expect_equal "vantle -h without a registry: message" \
  "vantle: Unable to get default service manager!" "$message"

"$root/usr/sbin/registryd" --background
usage=$("$vantle" -h)
expect_equal "the unpacked vantle -h" "Usage: vantle [-h|-?]
       vantle list
       vantle check SERVICE
       vantle call SERVICE CODE [i32 INT | s16 STR] ...
Options:
   i32: Write the integer INT into the send parcel.
   s16: Write the UTF-16 string STR into the send parcel." "$usage"

"$root/usr/bin/service-host" --background --descriptor 'pkg.IEcho' 'bar baz' "it's \"quoted\""
expect_equal "vantle list" "Found 2 services:
0	bar baz: [pkg.IEcho]
1	it's \"quoted\": [pkg.IEcho]" "$("$vantle" list)"
expect_equal "vantle call" "Result: Parcel(28 bytes)
  0x00000000: 00000001 00000009 006b0070 002e0067  '........p.k.g...'
  0x00000010: 00450049 00680063 0000006f           'I.E.c.h.o...'" \
  "$("$vantle" call 'bar baz' 9)"
expect_equal "vantle check of the name with quotes" "Service it's \"quoted\": found" \
  "$("$vantle" check "it's \"quoted\"")"
echo "$test_name: ok"
