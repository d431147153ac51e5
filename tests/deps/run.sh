#!/usr/bin/env bash
# scripts/deps.sh against stand-ins for dpkg-query, id, apt-get and clang:
# which packages each target asks for, that root gets one `apt-get update`
# and one install of exactly the missing ones, that anyone else gets the one
# line to run and a failure, and that nothing happens when nothing is
# missing.
#
#   bash tests/deps/run.sh SOURCE_DIR
set -uo pipefail
source=${1:?usage: $0 SOURCE_DIR}
script=$source/scripts/deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stubs=$work/bin
mkdir -p "$stubs"

# dpkg-query -W -f=... PACKAGE: "installed" for the names in $INSTALLED.
cat > "$stubs/dpkg-query" <<'STUB'
#!/bin/sh
for p in $INSTALLED; do [ "$p" = "$3" ] && { printf installed; exit 0; }; done
printf not-installed
STUB
cat > "$stubs/id" <<'STUB'
#!/bin/sh
echo "$FAKE_UID"
STUB
cat > "$stubs/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >> "$APT_LOG"
STUB
cat > "$stubs/clang" <<'STUB'
#!/bin/sh
[ "$1" = -dumpversion ] && echo "$FAKE_CLANG"
STUB
chmod +x "$stubs"/*

failures=0
# expect NAME UID INSTALLED CLANG STATUS OUTPUT APTLOG TARGET...
expect() {
  local name=$1 uid=$2 installed=$3 clang=$4 status=$5 output=$6 aptlog=$7
  shift 7
  # Only the stand-ins are on the path (bash itself is run by its full path).
  local path=$stubs
  rm -f "$work/apt.log"
  touch "$work/apt.log"
  if [[ -z $clang ]]; then
    mv "$stubs/clang" "$work/clang.off"
  fi
  local got rc
  got=$(env PATH="$path" INSTALLED="$installed" FAKE_UID="$uid" FAKE_CLANG="$clang" \
        APT_LOG="$work/apt.log" "$BASH" "$script" "$@" 2>&1)
  rc=$?
  [[ -z $clang ]] && mv "$work/clang.off" "$stubs/clang"
  local log
  log=$(cat "$work/apt.log")
  if [[ $rc != "$status" || $got != "$output" || $log != "$aptlog" ]]; then
    echo "FAILED: $name"
    echo "  status $rc, want $status"
    echo "  output: $got"
    echo "  want:   $output"
    echo "  apt-get calls: $log"
    echo "  want:          $aptlog"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

base="g++ cmake ninja-build libssl-dev libfuse3-dev"
testing="$base fuse3 libgtest-dev faketime mandoc"
line() { echo "    apt-get update && apt-get install -y --no-install-recommends $*"; }
installing() {
  printf 'deps: installing %s\napt-get update\napt-get install -y --no-install-recommends %s' "$*" "$*"
}

expect "nothing missing: nothing done, even for a user" 1000 "$testing" 14.0.6 0 "" "" test
expect "a user is told the one line for what is missing" 1000 "cmake g++" 14.0.6 1 \
  "deps: missing packages: ninja-build libssl-dev libfuse3-dev
deps: run this as root, then the make command again:
$(line ninja-build libssl-dev libfuse3-dev)" "" demo
expect "root installs exactly what is missing, after one update" 0 "$base" 14.0.6 0 \
  "deps: installing fuse3 libgtest-dev faketime mandoc" \
  "apt-get update
apt-get install -y --no-install-recommends fuse3 libgtest-dev faketime mandoc" test
expect "several targets: each package once" 0 "" 14.0.6 0 \
  "deps: installing $base dpkg-dev file lintian" \
  "apt-get update
apt-get install -y --no-install-recommends $base dpkg-dev file lintian" demo package build
expect "fuzz: the runtime of the installed clang's version" 0 \
  "cmake ninja-build libssl-dev libfuse3-dev clang" \
  17.0.1 0 "deps: installing libclang-rt-17-dev" \
  "apt-get update
apt-get install -y --no-install-recommends libclang-rt-17-dev" fuzz
expect "fuzz without clang: clang and the runtime that goes with it" 1000 \
  "cmake ninja-build libssl-dev libfuse3-dev" "" 1 \
  "deps: missing packages: clang libclang-rt-dev
deps: run this as root, then the make command again:
$(line clang libclang-rt-dev)" "" fuzz
expect "an unknown target is refused" 0 "" 14.0.6 2 "deps: unknown target tests" "" tests

if ((failures)); then
  echo "deps: $failures case(s) failed"
  exit 1
fi
