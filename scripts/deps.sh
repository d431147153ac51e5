#!/usr/bin/env bash
# Installs the Debian packages a make target needs and this machine lacks.
#
#   bash scripts/deps.sh TARGET...
#
# TARGET is a make target (build demo install test package bench fuzz), or
# make for make itself.
#
# The Makefile runs it before every target that builds, .ci/run before
# anything else. As root it runs `apt-get update` once and installs exactly
# the missing packages; as any other user it prints the one apt-get line to
# run and fails. When nothing is missing it does nothing. Off Debian (no
# dpkg-query) it only says what it would have wanted.
set -euo pipefail

# What each target needs, on top of `make` itself.
programs=(g++ cmake ninja-build libssl-dev libfuse3-dev)
declare -A wants=(
  [make]="make"
  [build]="${programs[*]}"
  [demo]="${programs[*]}"
  [install]="${programs[*]}"
  [test]="${programs[*]} fuse3 libgtest-dev faketime mandoc"
  [package]="${programs[*]} dpkg-dev file lintian"
  [bench]="${programs[*]} fuse3 libbenchmark-dev"
  [fuzz]="cmake ninja-build libssl-dev libfuse3-dev clang"
)

if (($# == 0)); then
  echo "usage: $0 TARGET... (one of: ${!wants[*]})" >&2
  exit 2
fi

installed() {
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]
}

# The sanitizer and fuzzer runtime of clang's own major version; before clang
# is installed, the runtime that goes with Debian's default clang.
clangruntime() {
  local major
  if command -v clang >/dev/null 2>&1 &&
     major=$(clang -dumpversion 2>/dev/null) && [[ -n $major ]]; then
    echo "libclang-rt-${major%%.*}-dev"
  else
    echo libclang-rt-dev
  fi
}

packages=()
for target in "$@"; do
  [[ -n ${wants[$target]:-} ]] || { echo "deps: unknown target $target" >&2; exit 2; }
  read -r -a list <<< "${wants[$target]}"
  packages+=("${list[@]}")
  [[ $target == fuzz ]] && packages+=("$(clangruntime)")
done

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "deps: not a Debian system; make sure these (or your system's" \
       "equivalents) are installed: ${packages[*]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
done
((${#missing[@]})) || exit 0

line="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if (($(id -u) != 0)); then
  echo "deps: missing packages: ${missing[*]}"
  echo "deps: run this as root, then the make command again:"
  echo "    $line"
  exit 1
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
