#!/usr/bin/env bash
# The installed platform library: the shared object carries the soname libvantle_platform.so.0
# with the .so link beside it, exports exactly names that the public headers declare (none of
# the internals), and find_package(VantlePlatform CONFIG) in a project outside the tree builds a
# service against the shared library and against the static archive; the shared one, found
# through its soname, serves the installed vantle in a private registry.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test namespace
need c++ g++
need readelf binutils

prefix=/opt/vantle-library-test
root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
top=$root$prefix
libdir=$top/lib
version=$(cache_value CMAKE_PROJECT_VERSION)
major=${version%%.*}

library=$libdir/libvantle_platform.so.$version
[ -f "$library" ] || fail "libvantle_platform.so.$version is not installed in lib/"
expect_equal soname "libvantle_platform.so.$major" \
  "$(readelf -dW "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
expect_equal "the .so.$major link" "libvantle_platform.so.$version" \
  "$(readlink "$libdir/libvantle_platform.so.$major")"
expect_equal "the .so link" "libvantle_platform.so.$major" "$(readlink "$libdir/libvantle_platform.so")"

# Every exported name is a class or function of the public headers (with its members, vtable
# and type information); the internals stay local.
public=$(cat "$top"/include/vantle/*.h |
  sed -nE 's/^(class|struct) ([A-Za-z0-9_]+) .*/\2/p; s/^[A-Za-z].* (operator)<<\(.*/\1/p;
       s/^[A-Za-z].* ([A-Za-z0-9_]+)\(.*/\1/p' |
  sort -u)
exported=$(nm -D -C --defined-only "$library" | sed -E 's/^[0-9a-f]+ [A-Za-z] //' |
  grep -v '^VANTLE_PLATFORM_0$' |
  sed -E 's/^(typeinfo name for|typeinfo for|vtable for|non-virtual thunk to) //; s/@@.*//')
[ -n "$exported" ] || fail "the library exports nothing"
stray=$(printf '%s\n' "$exported" | sed -nE 's/^vantle::([A-Za-z0-9_]+).*/\1/p' |
  sort -u | grep -vxF "$public" || true)
outside=$(printf '%s\n' "$exported" | grep -v '^vantle::' || true)
[ -z "$stray$outside" ] || fail "exported but not public: $stray $outside"
for name in vantle::defaultServiceManager vantle::Parcel::writeInt32 vantle::ObjectHost::publish; do
  grep -q "^$name(" <<<"$exported" || fail "$name is not exported"
done

# Installed with --strip (as CPack does), the archive loses what only a debugger reads and
# keeps what a link needs. Every build type names its source files in the symbol tables, which
# --strip takes out; the debug sections go too where the build type made them.
stripped=$scratch/stripped
DESTDIR=$stripped cmake --install "$build" --prefix "$prefix" --strip >"$scratch/strip.log" 2>&1 ||
  { cat "$scratch/strip.log" >&2; fail "cmake --install --strip failed"; }
archive=$libdir/libvantle_platform.a
stripped_archive=$stripped$prefix/lib/libvantle_platform.a
source_files() { readelf -sW "$1" | awk '$4 == "FILE"' | wc -l; }
[ "$(source_files "$archive")" -gt 0 ] ||
  fail "the unstripped archive names no source file to tell by"
expect_equal "source file names left after --strip" 0 "$(source_files "$stripped_archive")"
if readelf -SW "$stripped_archive" | grep -q '\.debug_'; then
  fail "libvantle_platform.a keeps debug sections after --strip"
fi
global_symbols() { nm -g --defined-only "$1" | awk 'NF == 3 { print $3 }' | sort; }
[ "$(global_symbols "$archive")" = "$(global_symbols "$stripped_archive")" ] ||
  fail "--strip changed the symbols the archive defines for a link"

# A project of its own, found through find_package only.
cmake -S "$src/tests/install/cmake_consumer" -B "$scratch/consumer" \
  -DCMAKE_PREFIX_PATH="$top" -DTINY_SERVICE_SOURCE="$src/tests/install/tiny_service.cpp" \
  >"$scratch/consumer.log" 2>&1 && cmake --build "$scratch/consumer" >>"$scratch/consumer.log" 2>&1 ||
  { cat "$scratch/consumer.log" >&2; fail "the find_package project does not build"; }
shared=$scratch/consumer/tiny_service_shared
grep -q "NEEDED.*\[libvantle_platform.so.$major\]" <<<"$(readelf -dW "$shared")" ||
  fail "tiny_service_shared does not need libvantle_platform.so.$major"
if grep -q 'NEEDED.*libvantle_platform' <<<"$(readelf -dW "$scratch/consumer/tiny_service_static")"; then
  fail "tiny_service_static needs the shared library"
fi

export LD_LIBRARY_PATH=$libdir
vantle=$top/bin/vantle
"$top/sbin/registryd" --background
"$shared" 'tiny shared' >"$scratch/tiny.out" &
wait_for_name "$vantle" 'tiny shared'
expect_equal "a call to the service linked with the shared library" "Result: Parcel(4 bytes)
  0x00000000: 0000002a                             '*...'" \
  "$("$vantle" call 'tiny shared' 1 i32 40 i32 2)"
echo "$test_name: ok"
