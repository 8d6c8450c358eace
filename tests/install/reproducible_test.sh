#!/usr/bin/env bash
# Two clean builds of this source, copied to two folders of different names and lengths and
# built in folders of their own, install byte-identical trees (build IDs and debug information
# included), and `cpack` makes byte-identical packages from them.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
start_test
need cmake cmake
need tar tar
need dpkg-shlibdeps dpkg-dev

build_type=$(cache_value CMAKE_BUILD_TYPE)
generator=$(cache_value CMAKE_GENERATOR)
# Package archives carry file times; both builds take them from one fixed time.
export SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 1700000000)

# build_copy NAME: copies the source to $scratch/NAME/src, builds it in $scratch/NAME/out and
# installs it under /usr into $scratch/NAME/root.
build_copy() {
  local top=$scratch/$1
  mkdir -p "$top/src"
  tar -C "$src" --exclude='./build*' --exclude=./.git --exclude=./.cache -cf - . |
    tar -C "$top/src" -xf -
  {
    cmake -S "$top/src" -B "$top/out" -G "$generator" -DCMAKE_BUILD_TYPE="$build_type" \
      -DBUILD_TESTING=OFF &&
      cmake --build "$top/out" -j "$jobs" &&
      DESTDIR=$top/root cmake --install "$top/out" --prefix /usr
  } >"$top/build.log" 2>&1 || { tail -30 "$top/build.log" >&2; fail "the build in $top failed"; }
  (cd "$top/out" && cpack -B "$top/packages") >>"$top/build.log" 2>&1 ||
    { tail -30 "$top/build.log" >&2; fail "cpack in $top failed"; }
}

# The two builds run side by side, each on half the cores.
jobs=$((($(nproc 2>/dev/null || echo 2) + 1) / 2))
build_copy one &
first=$!
second_status=0
(build_copy second-with-a-longer-name) || second_status=$?
wait "$first" || exit 1
[ $second_status -eq 0 ] || exit 1
a=$scratch/one
b=$scratch/second-with-a-longer-name

[ -x "$a/root/usr/bin/vantle" ] || fail "the first build installed no vantle"
diff -r --no-dereference "$a/root" "$b/root" >"$scratch/diff" ||
  fail "the installed trees differ: $(head -20 "$scratch/diff")"
debs=$(cd "$a/packages" && ls ./*.deb)
[ -n "$debs" ] || fail "cpack made no package"
expect_equal "package files" "$debs" "$(cd "$b/packages" && ls ./*.deb)"
for deb in "$a"/packages/*.deb; do
  cmp "$deb" "$b/packages/${deb##*/}" || fail "${deb##*/} differs between the two builds"
done
echo "$test_name: ok"
