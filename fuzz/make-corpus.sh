#!/usr/bin/env bash
# Packs a small generated tree with vaultpack and the identity plug-in (block
# size 16) and turns the crypted entries into seed inputs for the fuzzers:
# one seed per entry for fuzz_entry, and the whole tree plus a few pairs of
# entries for fuzz_walk (see fuzz/harness.h for the input layout).
#
#   fuzz/make-corpus.sh BUILD_DIR ENTRY_SEEDS WALK_SEEDS
set -euo pipefail

if (($# != 3)); then
  echo "usage: $0 BUILD_DIR ENTRY_SEEDS WALK_SEEDS" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
entryseeds=$2
walkseeds=$3
pack=$build/bin/vaultpack
plugin=$build/plugins/identity.dll
for f in "$pack" "$plugin"; do
  [[ -e $f ]] || { echo "make-corpus: $f is missing (build target fuzzers)" >&2; exit 1; }
done
mkdir -p "$entryseeds" "$walkseeds"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vault-corpus.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
src=$tmp/source
crypted=$tmp/crypted
mkdir -p "$src/docs/deep" "$src/empty dir" "$crypted"
printf 'hello\n' > "$src/hello.txt"
: > "$src/empty.txt"
seq 1 400 > "$src/docs/readme.txt"
seq 1000 3000 > "$src/docs/deep/numbers.txt"   # crosses a 4096-byte chunk
head -c 8193 /dev/zero | tr '\0' 'z' > "$src/big.bin"
touch -d '2020-02-29 23:59:58' "$src/hello.txt" "$src/docs"
printf '00112233445566778899aabbccddeeff\n' > "$tmp/key"

# Rounds 1; the seeds' selector byte names block size 16, the identity
# cipher and 1 round.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  "$pack" "$plugin" "$tmp/key" 1 "$src" "$crypted" > "$tmp/pack.log"
selector='\x05'

entries=("$crypted"/.*)
n=0
for e in "${entries[@]}"; do
  [[ -f $e ]] || continue
  { printf "$selector"; cat "$e"; } > "$entryseeds/packed-$n"
  n=$((n + 1))
done
if ((n == 0)); then
  echo "make-corpus: vaultpack wrote no entries" >&2
  exit 1
fi

# The whole tree in one walk input, and each neighbouring pair of entries.
join() {
  printf "$selector"
  local first=1
  for e in "$@"; do
    ((first)) || printf '%s' '#%E#'
    first=0
    cat "$e"
  done
}
files=()
for e in "${entries[@]}"; do [[ -f $e ]] && files+=("$e"); done
join "${files[@]}" > "$walkseeds/packed-tree"
for ((i = 0; i + 1 < ${#files[@]}; i++)); do
  join "${files[i]}" "${files[i + 1]}" > "$walkseeds/packed-pair-$i"
done
echo "make-corpus: $n packed entries"
