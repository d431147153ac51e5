#!/usr/bin/env bash
# The Makefile's handling of build trees, against a stand-in for cmake: a
# target run again after a configure that failed starts that tree afresh
# (the cache the failed run left is gone before the next configure), a
# generated tree is not configured again, and `make clean` removes every
# build tree the targets make.
#
#   bash tests/make/run.sh SOURCE_DIR
set -uo pipefail
source=${1:?usage: $0 SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# cmake --preset NAME -B DIR ...: notes a cache already there, writes one,
# then fails when $FAIL is set or writes build.ninja. cmake --build DIR:
# fails as ninja does without build.ninja.
cat > "$work/cmake" <<'STUB'
#!/bin/bash
log=$STUB_LOG
if [[ $1 == --preset ]]; then
  dir=$4
  mkdir -p "$dir"
  [[ -e $dir/CMakeCache.txt ]] && echo "configure over a stale cache" >> "$log"
  echo "configure $2" >> "$log"
  echo "BUILD_TESTING:BOOL=OFF" > "$dir/CMakeCache.txt"
  [[ -n ${FAIL:-} ]] && exit 1
  touch "$dir/build.ninja"
elif [[ $1 == --build ]]; then
  [[ -f $2/build.ninja ]] || { echo "ninja: error: loading 'build.ninja'" >> "$log"; exit 1; }
  echo "build" >> "$log"
fi
exit 0
STUB
chmod +x "$work/cmake"

failures=0
check() {  # check DESCRIPTION WANT GOT
  if [[ $2 == "$3" ]]; then
    echo "ok: $1"
  else
    printf 'FAILED: %s\n  got:  %s\n  want: %s\n' "$1" "$3" "$2"
    failures=$((failures + 1))
  fi
}
trees=(BUILD=$work/b ASAN=$work/a TSAN=$work/t BENCH_BUILD=$work/bb FUZZ_BUILD=$work/f
       PACKAGE_BUILD=$work/p)
mk() { env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make -s -C "$source" CMAKE="$work/cmake" DEPS=true "${trees[@]}" "$@" >/dev/null 2>&1; }
export STUB_LOG=$work/log

: > "$STUB_LOG"
FAIL=1 mk build
check "a failed configure fails the target" "configure plain" "$(cat "$STUB_LOG")"
: > "$STUB_LOG"
mk build
check "run again, the tree is configured afresh and built" \
  "configure plain
build" "$(cat "$STUB_LOG")"
: > "$STUB_LOG"
mk build
check "a generated tree is only built" "build" "$(cat "$STUB_LOG")"

for d in a t bb f p; do mkdir -p "$work/$d" && touch "$work/$d/CMakeCache.txt"; done
mk clean
left=$(cd "$work" && ls -d b a t bb f p 2>/dev/null | tr '\n' ' ')
check "make clean removes every build tree" "" "$left"

if ((failures)); then
  echo "make: $failures case(s) failed"
  exit 1
fi
