#!/usr/bin/env bash
# The demo: install the build into a scratch prefix, make a key, pack the
# bundled sample tree with the aes plug-in named by its bare name, restore it
# into a fresh directory and prove that the round trip is exact.
#
#   bash demo/run.sh [build directory]     (default: build)
#
# Everything happens in <build directory>/demo-run, recreated on each run.
set -u

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" 2>/dev/null && pwd) || {
  echo "demo: build directory ${1:-build} not found; run 'make build' first"
  exit 1
}
for needed in "$build/bin/vaultgen" "$build/bin/vaultpack" "$build/bin/unvault" \
              "$build/plugins/aes.dll"; do
  if [ ! -e "$needed" ]; then
    echo "demo: $needed is missing; run 'make build' first"
    exit 1
  fi
done

work="$build/demo-run"
if [ -e "$work" ]; then
  chmod -R u+w "$work" && rm -rf "$work" || exit 1
fi
mkdir -p "$work" && cd "$work" || exit 1

step() { printf '\n== %s\n' "$*"; }
fail() { printf '\nDEMO FAILED: %s\n' "$*"; exit 1; }
rounds=3
cipher=aes

step "0. Install into a scratch prefix: cmake --install $build --prefix $work/prefix"
# As `make install` would, but below the demo's own directory: the
# programs find the aes plug-in in the plug-in directory installed beside
# them, wherever the prefix is.
cmake --install "$build" --prefix "$work/prefix" > install.log ||
  { cat install.log; fail "cmake --install failed"; }
sed -n 's|^-- Installing: '"$work"'/||p' install.log
bin="$work/prefix/bin"
unset LD_LIBRARY_PATH

step "1. A working copy of the sample tree, with dates and a read-only file"
# Version control keeps neither dates nor modes, nor empty directories:
# give them here. The format keeps times to two seconds, so even seconds.
cp -R "$here/sample" source || fail "cannot copy the sample tree"
mkdir source/empty-dir
stamp=0
while IFS= read -r -d '' file; do
  stamp=$((stamp + 1))
  # 2021-01-01 plus some two weeks a file: an even number of seconds.
  touch -d "@$((1609459200 + stamp * 1234566))" "$file" || fail "touch $file"
done < <(find source -type f -print0 | sort -z)
chmod a-w source/docs/letter.txt
# Directories last, deepest first, once nothing is made in them any more:
# 2019-01-01 plus some days a directory.
stamp=0
while IFS= read -r -d '' dir; do
  stamp=$((stamp + 1))
  touch -d "@$((1546300800 + stamp * 864002))" "$dir" || fail "touch $dir"
done < <(find source -mindepth 1 -type d -print0 | sort -rz)
(cd source && find . -mindepth 1 | sort | while read -r p; do
  ls -ld --time-style='+%Y-%m-%d %H:%M:%S' "$p"; done)

step "2. A fresh key: vaultgen --random 32 --output key"
"$bin/vaultgen" --random 32 --output key || fail "vaultgen failed"
echo "key file: $(wc -c < key) bytes (64 hexadecimal digits and a line end), mode $(stat -c %a key)"
[ "$(stat -c %a key)" = 600 ] || fail "the key file may be read by others"
echo "Keep the key file and the rounds ($rounds): without either, the vault cannot be"
echo "restored. vaultgen --output never overwrites a file:"
if "$bin/vaultgen" --random 32 --output key; then fail "vaultgen overwrote the key"; fi

step "3. Pack: vaultpack $cipher key $rounds source crypted"
"$bin/vaultpack" "$cipher" key "$rounds" source crypted
packstatus=$?
[ "$packstatus" -eq 0 ] || fail "vaultpack ended with status $packstatus"
echo
echo "The crypted data directory holds only hidden entries:"
ls -la crypted
if grep -rlq -e "quick brown fox" -e "Dear reader" crypted; then
  fail "plain text found in a crypted entry"
fi
echo "(no plain text of the sample is found in them)"

step "4. Restore: unvault $cipher key $rounds crypted restored"
mkdir restored
"$bin/unvault" "$cipher" key "$rounds" crypted restored
restorestatus=$?
[ "$restorestatus" -eq 0 ] || fail "unvault ended with status $restorestatus"
echo
echo "unvault set the dates of the crypted entries it went through to 1980:"
ls -la --time-style='+%Y-%m-%d %H:%M:%S' crypted | head -4

step "5. Proof of the round trip"
problems=0
if diff -r source restored; then
  echo "contents: identical (diff -r)"
else
  echo "contents: DIFFER"
  problems=$((problems + 1))
fi
files=0
while IFS= read -r -d '' file; do
  relative=${file#source/}
  files=$((files + 1))
  if ! cmp -s "$file" "restored/$relative"; then
    echo "cmp: restored/$relative differs"
    problems=$((problems + 1))
  fi
  want=$(stat -c %Y "$file")
  got=$(stat -c %Y "restored/$relative" 2>/dev/null || echo missing)
  if [ "$want" != "$got" ]; then
    [ "$got" = missing ] || got=$(date -d "@$got" '+%F %T')
    echo "date: $relative last written $(date -d "@$want" '+%F %T'), restored $got"
    problems=$((problems + 1))
  fi
done < <(find source -type f -print0 | sort -z)
echo "last-write dates: compared for $files files"
dirs=0
while IFS= read -r -d '' dir; do
  relative=${dir#source/}
  dirs=$((dirs + 1))
  want=$(stat -c %Y "$dir")
  got=$(stat -c %Y "restored/$relative" 2>/dev/null || echo missing)
  if [ "$want" != "$got" ]; then
    [ "$got" = missing ] || got=$(date -d "@$got" '+%F %T')
    echo "date: directory $relative last written $(date -d "@$want" '+%F %T'), restored $got"
    problems=$((problems + 1))
  fi
done < <(find source -mindepth 1 -type d -print0 | sort -z)
echo "directory dates: compared for $dirs directories"
if [ -e restored/docs/letter.txt ] &&
   [ -z "$(find restored/docs/letter.txt -perm -u=w)" ]; then
  echo "read-only: restored/docs/letter.txt has no write permission"
else
  echo "read-only: restored/docs/letter.txt lost its read-only attribute"
  problems=$((problems + 1))
fi
for p in restored/empty-dir restored/docs/notes/.settings restored/empty.txt; do
  [ -e "$p" ] || { echo "missing: $p"; problems=$((problems + 1)); }
done

echo
if [ "$problems" -ne 0 ]; then
  echo "DEMO VERDICT: MISMATCH ($problems problems found)"
  exit 1
fi
echo "DEMO VERDICT: OK - the restored tree matches the source exactly" \
     "(contents, last-write dates of files and directories, read-only attribute)"
