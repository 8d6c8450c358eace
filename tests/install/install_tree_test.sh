#!/usr/bin/env bash
# `cmake --install` into a scratch DESTDIR under a prefix other than the configured one: the tree
# holds every file where GNUInstallDirs puts it, the files written at install time name that
# prefix, each public header compiles on its own, and a service written outside this tree
# builds with pkg-config against the installed headers and library and answers the installed
# vantle in a private registry.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test namespace
need c++ g++
need pkg-config pkgconf

prefix=/opt/vantle-test
root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
top=$root$prefix
libdir=$(cache_value CMAKE_INSTALL_LIBDIR)
version=$(cache_value CMAKE_PROJECT_VERSION)

# Nothing lands outside the prefix.
outside=$(cd "$root" && find . -mindepth 1 \( -type f -o -type l \) ! -path ".$prefix/*")
[ -z "$outside" ] || fail "installed outside $prefix: $outside"

for program in bin/vantle bin/registryctl bin/service-host sbin/registryd; do
  [ -x "$top/$program" ] || fail "$program is not installed as an executable"
done
for file in share/man/man1/vantle.1.gz share/man/man1/service-host.1.gz \
            share/man/man1/registryctl.1.gz share/man/man8/registryd.8.gz \
            share/bash-completion/completions/vantle share/bash-completion/completions/registryctl \
            share/zsh/vendor-completions/_vantle share/zsh/vendor-completions/_registryctl \
            lib/systemd/system/registryd.service lib/systemd/system/service-host@.service "$libdir/libvantle_platform.a" \
            "$libdir/libvantle_platform.so.$version" "$libdir/pkgconfig/vantle-platform.pc" \
            "$libdir/cmake/VantlePlatform/VantlePlatformConfig.cmake" "$libdir/wireshark/plugins/vantle.lua"; do
  [ -f "$top/$file" ] || fail "$file is not installed"
done
# The example policy, every rule of it commented out.
policy=$top/$(cache_value CMAKE_INSTALL_SYSCONFDIR)/vantle/registry.policy
cmp -s "$policy" "$src/contrib/registry.policy" || fail "the installed registry.policy is not contrib's"
if grep -qvE '^[[:space:]]*(#|$)' "$policy"; then
  fail "the installed registry.policy holds a rule: $(grep -vE '^[[:space:]]*(#|$)' "$policy")"
fi
for page in vantle.1 registryctl.1 service-host.1 registryd.8; do
  zcat "$top/share/man/man${page##*.}/$page.gz" | cmp -s - "$src/docs/man/$page" ||
    fail "the installed $page is not the page from docs/man"
done

# The components the packages are made from: each file in exactly one, the shared object's
# versioned names in runtime, what only a build needs in dev, everything else in tool. A
# component installed alone also brings its package's Debian documents (copyright, changelog,
# lintian overrides), which a plain install leaves out.
all=$(cd "$root" && find . \( -type f -o -type l \) | sort)
package_only="^\.$prefix/share/(doc/[^/]+|lintian/overrides)/"
if grep -E "$package_only" <<<"$all"; then
  fail "a plain install holds the packages' own documents"
fi
declare -A package_of=([tool]=vantle [runtime]=libvantle-platform0 [dev]=libvantle-platform-dev)
union=
for component in tool runtime dev; do
  DESTDIR=$scratch/$component cmake --install "$build" --prefix "$prefix" \
    --component "$component" >/dev/null 2>&1 || fail "cmake --install --component $component failed"
  files=$(cd "$scratch/$component" && find . \( -type f -o -type l \) | sort)
  while IFS= read -r file; do
    case $file in
      */share/doc/vantle/* | */share/lintian/overrides/vantle) want=tool ;;
      */share/doc/libvantle-platform0/* | */share/lintian/overrides/libvantle-platform0) want=runtime ;;
      */share/doc/libvantle-platform-dev/*) want=dev ;;
      *.so.[0-9]*) want=runtime ;;
      .$prefix/include/* | *.a | *.so | */pkgconfig/* | */cmake/VantlePlatform/*) want=dev ;;
      *) want=tool ;;
    esac
    [ "$want" = "$component" ] || fail "${file#.} is in component $component, not $want"
  done <<<"$files"
  for document in copyright changelog.gz; do
    grep -qx "\.$prefix/share/doc/${package_of[$component]}/$document" <<<"$files" ||
      fail "component $component lacks its package's $document"
  done
  union+=$files$'\n'
done
expect_equal "the files of the three components together, without the packages' documents" \
  "$all" "$(sort <<<"${union%$'\n'}" | grep -Ev "$package_only")"

# Exactly the public headers and the generated version header, and each one compiles alone with
# the installed flags.
expect_equal "installed headers" "$( (cd "$src/platform/include/vantle" && ls ./*.h; echo ./version.h) |
  sort)" "$(cd "$top/include/vantle" && ls ./*.h)"
grep -qx "#define VANTLE_VERSION_STRING \"$version\"" "$top/include/vantle/version.h" ||
  fail "vantle/version.h does not hold the version $version"
export PKG_CONFIG_LIBDIR=$top/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
pkg-config --validate vantle-platform || fail "pkg-config rejects vantle-platform.pc"
expect_equal "pkg-config version" "$version" "$(pkg-config --modversion vantle-platform)"
grep -qx "prefix=$prefix" "$top/$libdir/pkgconfig/vantle-platform.pc" ||
  fail "vantle-platform.pc does not name the prefix $prefix"
grep -qx "ExecStart=$prefix/sbin/registryd --policy $prefix/etc/vantle/registry.policy" \
  "$top/lib/systemd/system/registryd.service" ||
  fail "registryd.service does not start $prefix/sbin/registryd with the installed policy"
read -ra cflags <<<"$(pkg-config --cflags vantle-platform)"
read -ra libs <<<"$(pkg-config --libs vantle-platform)"
for header in "$top"/include/vantle/*.h; do
  printf '#include <vantle/%s>\n' "${header##*/}" |
    c++ -std=c++20 -fsyntax-only -Werror -x c++ "${cflags[@]}" - ||
    fail "vantle/${header##*/} does not compile on its own against the installed headers"
done

# A service from outside the tree: no include path or library of the build is used. It links the
# shared library, which it finds in the installed tree.
c++ -std=c++20 -Wall -Wextra -Werror -o "$scratch/tiny_service" \
  "$src/tests/install/tiny_service.cpp" "${cflags[@]}" "${libs[@]}" ||
  fail "tiny_service does not build with pkg-config"

export LD_LIBRARY_PATH=$top/$libdir
grep -q "libvantle_platform.so.0 => $top/$libdir/" <<<"$(ldd "$scratch/tiny_service")" ||
  fail "tiny_service does not use the installed shared library: $(ldd "$scratch/tiny_service")"
vantle=$top/bin/vantle
"$top/sbin/registryd" --background
"$scratch/tiny_service" 'tiny adder' >"$scratch/tiny.out" &
tiny=$!
wait_for_name "$vantle" 'tiny adder'
expect_equal "vantle list" "Found 1 services:
0	tiny adder: [tiny.IAdder]" "$("$vantle" list)"
expect_equal "a call to the tiny service" "Result: Parcel(4 bytes)
  0x00000000: 0000002a                             '*...'" \
  "$("$vantle" call 'tiny adder' 1 i32 40 i32 2)"

# Ending the service withdraws its name.
kill -TERM "$tiny"
status=0
wait "$tiny" || status=$?
expect_equal "tiny_service's exit status after SIGTERM" 0 "$status"
expect_equal "vantle check after the service ended" "Service tiny adder: not found" \
  "$("$vantle" check 'tiny adder')"
echo "$test_name: ok"
