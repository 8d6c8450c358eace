#!/usr/bin/env bash
# The Debian packages CPack makes from the build: vantle, libvantle-platform-dev and, when the
# build has the shared library, libvantle-platform0. Their control fields are right, vantle's
# Depends is what dpkg-shlibdeps computes for its programs and the -dev package depends on the
# exact runtime, the programs are stripped, every file is root's, lies under /usr (but for the
# policy file, vantle's one conffile, in /etc) and matches md5sums, the library lies in the
# multiarch folder, each package has its DEP-5 copyright and its Debian changelog, vantle
# carries its maintainer scripts, and the programs unpacked from it (dpkg-deb -x) print the
# usage text and make a registry round trip, with names that hold a space and quotes, in a
# private namespace.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test namespace
need file file

build_packages "$scratch/package"
version=$(cache_value CMAKE_PROJECT_VERSION)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expected=(libvantle-platform-dev vantle)
shared=$(find "$build" -name 'libvantle_platform.so.0*' -print -quit)
[ -z "$shared" ] || expected=(libvantle-platform-dev libvantle-platform0 vantle)
made=$(for deb in "${debs[@]}"; do echo "${deb##*/}"; done)
expect_equal "package files" "$(printf "%s_${version}_$arch.deb\n" "${expected[@]}")" "$made"

# Fields, owners, places, checksums and documents of every package.
for package in "${expected[@]}"; do
  deb=$scratch/package/${package}_${version}_$arch.deb
  field() { dpkg-deb -f "$deb" "$1"; }
  expect_equal "$package: Package" "$package" "$(field Package)"
  expect_equal "$package: Version" "$version" "$(field Version)"
  expect_equal "$package: Architecture" "$arch" "$(field Architecture)"
  expect_equal "$package: Maintainer" "vantle maintainers <maintainers@vantle.dev>" \
    "$(field Maintainer)"
  [ "$(field Description | wc -l)" -gt 1 ] || fail "$package has no extended description"
  others=$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')
  [ -z "$others" ] || fail "$package: files not owned by root/root: $others"
  # Only vantle's conffile (and its folders) lies outside /usr.
  conffile_paths=
  [ "$package" != vantle ] || conffile_paths='./etc/|./etc/vantle/|./etc/vantle/registry.policy'
  outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./usr/' | grep -vx '\./' |
            grep -Evx "${conffile_paths:-^$}" || true)
  [ -z "$outside" ] || fail "$package: files outside /usr: $outside"
  root=$scratch/root/$package
  mkdir -p "$root"
  dpkg-deb -x "$deb" "$root"
  mkdir -p "$scratch/control/$package"
  dpkg-deb -e "$deb" "$scratch/control/$package"
  (cd "$root" && md5sum --quiet -c "$scratch/control/$package/md5sums") ||
    fail "$package: md5sums do not match"
  doc=$root/usr/share/doc/$package
  expect_equal "$package: copyright format" \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "$(head -n 1 "$doc/copyright" 2>/dev/null)"
  expect_equal "$package: changelog's first line" \
    "$package ($version) unstable; urgency=medium" "$(zcat "$doc/changelog.gz" | head -n 1)"
done
expect_equal "Section of vantle" admin "$(dpkg-deb -f "$scratch/package/vantle_${version}_$arch.deb" Section)"
expect_equal "Section of the -dev package" libdevel \
  "$(dpkg-deb -f "$scratch/package/libvantle-platform-dev_${version}_$arch.deb" Section)"
dev_depends=$(dpkg-deb -f "$scratch/package/libvantle-platform-dev_${version}_$arch.deb" Depends)
if [ -n "$shared" ]; then
  expect_equal "Depends of the -dev package" "libvantle-platform0 (= $version)" "$dev_depends"
  [ -n "$(find "$scratch/root/libvantle-platform0/usr/lib/$multiarch" -name 'libvantle_platform.so.0*')" ] ||
    fail "libvantle-platform0 lacks the shared library in /usr/lib/$multiarch"
fi

# The -dev package: headers, the static library and a pkg-config file naming /usr, in the
# multiarch folder.
dev=$scratch/root/libvantle-platform-dev
for file in usr/include/vantle/parcel.h "usr/lib/$multiarch/libvantle_platform.a" \
            "usr/lib/$multiarch/pkgconfig/vantle-platform.pc"; do
  [ -f "$dev/$file" ] || fail "libvantle-platform-dev lacks /$file"
done
grep -qx 'prefix=/usr' "$dev/usr/lib/$multiarch/pkgconfig/vantle-platform.pc" ||
  fail "the packaged vantle-platform.pc does not name /usr"

# vantle: its files, its Depends as dpkg-shlibdeps computes it for the dynamically linked
# programs in it (nothing else: the unit's reload is registryd's own), and its maintainer
# scripts.
deb=$scratch/package/vantle_${version}_$arch.deb
root=$scratch/root/vantle
for file in usr/bin/vantle usr/bin/registryctl usr/bin/service-host usr/sbin/registryd \
            usr/lib/systemd/system/registryd.service usr/lib/systemd/system/registryd.socket \
            usr/lib/systemd/system/service-host@.service \
            usr/share/man/man1/vantle.1.gz usr/share/man/man8/registryd.8.gz \
            usr/share/man/man1/registryctl.1.gz \
            usr/share/man/man1/service-host.1.gz usr/share/bash-completion/completions/vantle \
            usr/share/bash-completion/completions/registryctl \
            usr/share/zsh/vendor-completions/_registryctl \
            "usr/lib/$multiarch/wireshark/plugins/vantle.lua" \
            usr/share/lintian/overrides/vantle; do
  [ -f "$root/$file" ] || fail "vantle lacks /$file"
done
[ ! -e "$root/usr/include" ] || fail "vantle holds development files"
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
expect_equal Depends "$computed" "$(dpkg-deb -f "$deb" Depends)"
grep -q '^ExecReload=/usr/sbin/registryd ' "$root/usr/lib/systemd/system/registryd.service" ||
  fail "the unit's reload runs another program: does the package need it?"
case $computed in
  *'libc6 (>= '*'libstdc++6 (>= '*) ;;
  *) fail "Depends lacks versioned libc6 and libstdc++6: $computed" ;;
esac
for script in postinst prerm postrm; do
  file=$scratch/control/vantle/$script
  [ -x "$file" ] || fail "vantle has no executable $script"
  sh -n "$file" || fail "vantle's $script is not valid sh"
  grep -q 'registryd.socket' "$file" || fail "vantle's $script leaves out registryd.socket"
done
grep -qx 'ExecStart=/usr/sbin/registryd --policy /etc/vantle/registry.policy' \
  "$root/usr/lib/systemd/system/registryd.service" ||
  fail "the packaged unit does not start /usr/sbin/registryd with /etc/vantle/registry.policy"

# The policy file: contrib's example, in /etc, the one conffile of the packages.
cmp -s "$root/etc/vantle/registry.policy" "$src/contrib/registry.policy" ||
  fail "vantle lacks contrib's registry.policy as /etc/vantle/registry.policy"
expect_equal "vantle's conffiles" /etc/vantle/registry.policy \
  "$(cat "$scratch/control/vantle/conffiles" 2>/dev/null)"
for package in "${expected[@]}"; do
  [ "$package" = vantle ] || [ ! -e "$scratch/control/$package/conffiles" ] ||
    fail "$package has conffiles: $(cat "$scratch/control/$package/conffiles")"
done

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
