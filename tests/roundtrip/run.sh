#!/usr/bin/env bash
# Ordinary trees through vaultpack and back: a fixture with links
# (relative, absolute, dangling, to a directory), hard links, modes 0755,
# 0700 and 4755, a name with a backslash, a path over 259 bytes, exact
# times and a file in three parts (VAULTPACK_PARTSIZE lowered), owners too
# when run as root; and copies of /usr/include and /usr/share/doc where the
# machine has them. Each is packed with its manifest, restored by both
# walks and, where a FUSE mount can be made, read through vaultmount; the
# result is compared with the source by diff -r --no-dereference and by
# find (path, kind, link target, mode, modification time to the
# nanosecond, size; owner and group as root), status 0 everywhere. The
# fixture restored with --no-manifest gives its parts and stand-ins as
# plain files and an index naming each real path: nothing lost.
#
#   bash tests/roundtrip/run.sh BIN_DIR IDENTITY_PLUGIN AES_PLUGIN
set -uo pipefail
if (($# != 3)); then
  echo "usage: $0 BIN_DIR IDENTITY_PLUGIN AES_PLUGIN" >&2
  exit 2
fi
bin=$(cd "$1" && pwd) || exit 2
identity=$2
aes=$3
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

work=$(mktemp -d)
mnt=$work/mnt
cleanup() {
  if mountpoint -q "$mnt" 2>/dev/null; then fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt"; fi
  chmod -R u+rwx "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$mnt"

"$bin/vaultgen" --random 32 --output "$work/aes.key" >/dev/null || exit 2
"$bin/vaultgen" --random 16 --output "$work/identity.key" >/dev/null || exit 2

# What is compared: everything below the top (the top is the user's own
# directory, not a thing of the tree), directories without their size (it
# depends on the history of their entries, not on what they hold).
describe() {
  local owners=
  if [ "$(id -u)" = 0 ]; then owners=' %U %G'; fi
  (cd "$1" && find . -mindepth 1 ! -type d -printf "%p %y %l %m %T@ %s$owners\n" &&
    find . -mindepth 1 -type d -printf "%p d %m %T@$owners\n") | LC_ALL=C sort
}

# same TAG SOURCE COPY: COPY holds what SOURCE holds, to the nanosecond.
same() {
  local tag=$1 source=$2 copy=$3
  if ! diff -r --no-dereference "$source" "$copy" >"$work/diff.out" 2>&1; then
    fail "$tag: diff -r --no-dereference differs"
    head -5 "$work/diff.out"
  fi
  if ! diff <(describe "$source") <(describe "$copy") >"$work/find.out"; then
    fail "$tag: find -printf differs"
    head -10 "$work/find.out"
  fi
}

canmount=0
if [ "$(id -u)" = 0 ] && [ -w /dev/fuse ] && command -v fusermount3 >/dev/null; then
  canmount=1
fi

# roundtrip TAG SOURCE PLUGIN KEY: packed once, then restored by each walk
# and read through the mount.
roundtrip() {
  local tag=$1 source=$2 plugin=$3 key=$4 threads out
  local crypt=$work/$tag.crypt
  if ! "$bin/vaultpack" "$plugin" "$key" 1 "$source" "$crypt" >"$work/$tag.pack" 2>&1; then
    fail "$tag: vaultpack did not end with 0"
    grep -v ' \.\.\. done\.$' "$work/$tag.pack" | head -5
    return
  fi
  for threads in 1 4; do
    out=$work/$tag.out$threads
    mkdir "$out"
    if ! UNVAULT_THREADS=$threads "$bin/unvault" "$plugin" "$key" 1 "$crypt" "$out" \
      >"$work/$tag.restore" 2>"$work/$tag.err"; then
      fail "$tag: unvault (UNVAULT_THREADS=$threads) did not end with 0"
      head -5 "$work/$tag.err"
    fi
    [ -s "$work/$tag.err" ] && fail "$tag: unvault said something on stderr" &&
      head -3 "$work/$tag.err"
    same "$tag, UNVAULT_THREADS=$threads" "$source" "$out"
  done
  if [ "$canmount" = 1 ]; then
    if "$bin/vaultmount" "$plugin" "$key" 1 "$crypt" "$mnt" >"$work/$tag.mount" 2>&1; then
      same "$tag, vaultmount" "$source" "$mnt"
      fusermount3 -u "$mnt"
    else
      fail "$tag: vaultmount did not mount"
      head -3 "$work/$tag.mount"
    fi
  fi
}

# --- the fixture
fx=$work/fixture
mkdir -p "$fx/docs" "$fx/private" "$fx/empty"
printf 'alpha\n' >"$fx/docs/a.txt"
ln "$fx/docs/a.txt" "$fx/docs/hard"
ln -s docs/a.txt "$fx/rel"
ln -s /etc/hostname "$fx/abs"
ln -s nowhere/at/all "$fx/dangling"
ln -s docs "$fx/dirlink"
printf '#!/bin/sh\necho hi\n' >"$fx/run.sh"
chmod 0755 "$fx/run.sh"
printf 'secret\n' >"$fx/private/key"
chmod 0700 "$fx/private"
printf 'set-uid\n' >"$fx/suid"
chmod 4755 "$fx/suid"
printf 'back\n' >"$fx/back\\slash"
long=$fx/$(printf 'l%.0s' {1..150})/$(printf 'm%.0s' {1..120})
mkdir -p "$long"
printf 'far down\n' >"$long/file.txt"
head -c 300000 /dev/urandom >"$fx/big.bin"
if [ "$(id -u)" = 0 ]; then
  chown 1234:4321 "$fx/docs/a.txt"
  chown nobody "$fx/run.sh" 2>/dev/null
  chown -h 2345:5432 "$fx/rel"
fi
touch -h -d '2001-02-03 04:05:06.123456789' "$fx/rel" "$fx/docs/a.txt"
touch -d '1975-06-07 08:09:10.5' "$fx/run.sh"
touch -d '2100-01-01 00:00:00.000000001' "$fx/big.bin"
touch -d '2003-04-05 06:07:08.987654321' "$fx/docs" "$fx/private" "$fx/empty" "$long"

export VAULTPACK_PARTSIZE=100000
roundtrip fixture "$fx" "$aes" "$work/aes.key"
unset VAULTPACK_PARTSIZE
grep -q 'part 3 of 3' "$work/fixture.pack" || fail "fixture: big.bin was not packed in 3 parts"

# The fixture without its manifest: the parts and stand-ins as plain files
# under the stand-ins' directory, and its index naming each real path.
plain=$work/fixture.plain
mkdir "$plain"
"$bin/unvault" --no-manifest "$aes" "$work/aes.key" 1 "$work/fixture.crypt" "$plain" \
  >"$work/plain.out" 2>&1 || fail "fixture --no-manifest: unvault did not end with 0"
standins=$plain/vault-standins
if [ ! -f "$standins/INDEX.txt" ]; then
  fail "fixture --no-manifest: no vault-standins/INDEX.txt"
else
  cat "$standins"/*.part* | cmp -s - "$fx/big.bin" || fail "fixture --no-manifest: the parts do not join to big.bin"
  grep -q 'back\\\\slash' "$standins/INDEX.txt" || fail "fixture --no-manifest: the index does not name back\\slash"
  grep -q 'file.txt' "$standins/INDEX.txt" || fail "fixture --no-manifest: the index does not name the long path"
  held=$(for f in "$standins"/*; do
    case $f in *.part* | */INDEX.txt) ;; *) cat "$f" ;; esac
  done | LC_ALL=C sort | tr '\n' ' ')
  [ "$held" = "back far down " ] ||
    fail "fixture --no-manifest: the stand-ins do not hold the two files ($held)"
fi
cmp -s "$plain/docs/a.txt" "$fx/docs/a.txt" || fail "fixture --no-manifest: docs/a.txt"

# --- trees of the machine
for tree in /usr/include /usr/share/doc; do
  [ -d "$tree" ] || continue
  tag=$(basename "$tree")
  copy=$work/$tag.source
  cp -a "$tree" "$copy"
  roundtrip "$tag" "$copy" "$identity" "$work/identity.key"
  rm -rf "$copy" "$work/$tag.crypt" "$work/$tag".out*
done

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "round trips: identical"
