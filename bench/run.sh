#!/usr/bin/env bash
# Figures of unvault and vaultgen, measured side by side in one run with the
# system's own copy tools and with the cipher plug-in's in-memory speed, on
# inputs generated here. Prints one table with each aim beside its figure.
#
#   bash bench/run.sh BUILD_DIR        (make bench)
#
# BUILD_DIR holds a Release build with the bench tools (target benchsuite).
# The inputs live in BUILD_DIR/benchdata, on the build dir's file system, and
# are removed at the end. Each time is the best and the median of BENCH_RUNS
# runs (default 5), the commands of one comparison taking turns run by run,
# after one untimed warm-up run of each with the page cache already hot. The
# aims are held against the best runs: the machine may be shared, and a
# disturbance only ever adds time.
# BENCH_SYSCALLS=0 skips the system-call counts.
# The million-entry rows use a data set made once and kept for later runs
# in BENCH_MILLION_DATA (default BUILD_DIR/benchdata-million; delete it to
# make it again); BENCH_MILLION_RUNS runs of each (default 1), or none with
# BENCH_MILLION=0. Where the disk lacks the room or the inodes the rows say
# "skipped: not enough disk".
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: bash bench/run.sh BUILD_DIR" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
BIN=$BUILD/bin
PLUG=$BUILD/plugins
RUNS=${BENCH_RUNS:-5}
SYSCALLS=${BENCH_SYSCALLS:-1}
W=$BUILD/benchdata
RES=$W/results

BIG=$((1024 * 1024 * 1024))
AESBYTES=$((256 * 1024 * 1024))
SMALLCOUNT=20000
SMALLMIN=1024
SMALLMAX=8192
NEEDKB=$((5 * 1024 * 1024))   # 4 copies of 1 GiB at once, plus headroom

for tool in unvault vaultpack vaultls vaultgen vaultmount benchrun mkdata plugmem deferpeak; do
  if [ ! -x "$BIN/$tool" ]; then
    echo "bench: $BIN/$tool is missing (build the benchsuite target)" >&2
    exit 1
  fi
done
for plugin in identity aes; do
  if [ ! -f "$PLUG/$plugin.dll" ]; then
    echo "bench: $PLUG/$plugin.dll is missing" >&2
    exit 1
  fi
done
COUNTER=none
if [ "$SYSCALLS" = 1 ]; then
  if command -v perf >/dev/null &&
    perf stat -e raw_syscalls:sys_enter -o /dev/null -- true 2>/dev/null; then
    COUNTER=perf
  elif command -v strace >/dev/null; then
    COUNTER=strace
  fi
fi

rm -rf "$W"
mkdir -p "$RES"
# One clean-up at exit for everything the run may leave: the reporting
# setting, a mount, the tmpfs inputs and the work directory.
TMPFS=
MOUNTPOINT=
cleanup() {
  putbackreporting
  if [ -n "$MOUNTPOINT" ]; then unmountrun "$MOUNTPOINT" 2>/dev/null; fi
  rm -rf "$W" ${TMPFS:+"$TMPFS"}
}
trap cleanup EXIT

# A virtual machine may hand its free memory back to its host (free page
# reporting). A run that allocates gigabytes (a million output files in the
# page cache) then meets pages the host has to back again before they are
# zeroed: a cost of the machine, not of the program, that grows with the
# run (a quarter of the serial walk's time at a million entries on the
# bench machine). BENCH_HOLD_REPORTING=1, run as root on a kernel with page
# reporting, holds the reporting off for the bench and writes the free
# memory once through a tmpfs file, so that every row meets memory that is
# there; the setting is put back when the bench ends.
REPORTING=/sys/module/page_reporting/parameters/page_reporting_delay_ms
HELDREPORTING=
putbackreporting() {
  if [ -n "$HELDREPORTING" ]; then
    echo "$HELDREPORTING" >"$REPORTING" 2>/dev/null || true
    HELDREPORTING=
  fi
}
holdreporting() {
  local was freekb shmkb
  if [ ! -w "$REPORTING" ] || ! was=$(cat "$REPORTING"); then
    echo "bench: BENCH_HOLD_REPORTING=1 needs root and $REPORTING; not held" >&2
    return 0
  fi
  echo 86400000 >"$REPORTING" || return 0
  HELDREPORTING=$was
  freekb=$(awk '/^MemFree:/ { print $2 }' /proc/meminfo)
  shmkb=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
  freekb=$((freekb - 1048576))
  [ -n "$shmkb" ] && [ "$shmkb" -lt "$freekb" ] && freekb=$shmkb
  if [ "$freekb" -gt 0 ]; then
    head -c $((freekb * 1024)) /dev/zero >/dev/shm/vault-bench-touch.$$ 2>/dev/null || true
    rm -f /dev/shm/vault-bench-touch.$$
  fi
  echo "free page reporting held off (it was ${was} ms) and $((freekb / 1024)) MiB of free memory written once"
}
if [ "${BENCH_HOLD_REPORTING:-0}" = 1 ]; then
  holdreporting
fi

# ------------------------------------------------------------------ machine
fstype=$(df --output=fstype "$BUILD" | tail -1)
freekb=$(df -Pk "$BUILD" | awk 'NR == 2 { print $4 }')
memkb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "machine: $(nproc) CPUs ($cpu), $((memkb / 1024)) MiB memory available," \
  "kernel $(uname -r)"
echo "build dir: $BUILD ($fstype, $((freekb / 1024)) MiB free," \
  "$((NEEDKB / 1024)) MiB needed); cp: $(cp --version | head -1)"
if [ "$freekb" -lt "$NEEDKB" ]; then
  echo "bench: not enough free disk space on $BUILD:" \
    "$((freekb / 1024)) MiB free, $((NEEDKB / 1024)) MiB needed" >&2
  exit 1
fi

# ---------------------------------------------------------------- helpers
# measure LABEL COMMAND...: one timed run; appends wall seconds and peak RSS.
measure() {
  local label=$1 line
  shift
  if ! line=$("$BIN/benchrun" "$@"); then
    echo "bench: failed (${line##* }): $*" >&2
    exit 1
  fi
  set -- $line
  echo "$1" >>"$RES/$label.wall"
  echo "$2" >>"$RES/$label.rss"
}

median() {
  sort -g "$1" | awk '{ v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
maxof() { sort -g "$1" | tail -1; }

# fresh DIR: an empty directory, with nothing of an earlier run still
# waiting to be written back.
fresh() {
  rm -rf "$1"
  mkdir -p "$1"
  sync
}

# warm PATH...: read everything into the page cache (eight readers: a
# million small files read one by one would take minutes).
warm() { find "$@" -type f -print0 | xargs -0 -r -P8 -n 1000 cat >/dev/null; }

# entries DIR: how many crypted entries (hidden files) DIR holds.
entries() { find "$1" -mindepth 1 -maxdepth 1 -type f -name '.*' | wc -l; }

# The one crypted entry of a directory that holds a single file's entries:
# the largest hidden file.
bigentry() {
  find "$1" -maxdepth 1 -type f -name '.*' -printf '%s %p\n' | sort -n |
    tail -1 | cut -d' ' -f2-
}

# syscalls LABEL COMMAND...: the command's system calls: the total, every
# call that makes 1% of it or more, and any in-kernel copy call. Counted by
# the kernel's tracepoints through perf where that works (no slowdown),
# otherwise through strace (slow: it stops the program at every call).
COUNTED="read write lseek pread64 pwrite64 copy_file_range sendfile64 splice
  ioctl openat close newfstatat newfstat statx mkdir utimensat fchmod
  fsetxattr fgetxattr flistxattr fadvise64 getdents64 mmap"
syscalls() {
  local label=$1 events=raw_syscalls:sys_enter name
  shift
  if [ "$COUNTER" = perf ]; then
    for name in $COUNTED; do
      if [ -e "/sys/kernel/tracing/events/syscalls/sys_enter_$name" ]; then
        events=$events,syscalls:sys_enter_$name
      fi
    done
    perf stat -x, -e "$events" -o "$RES/counts.txt" -- "$@" >/dev/null 2>&1 ||
      true
    awk -F, '$1 ~ /^[0-9]+$/ {
        name = $3; sub(/^.*sys_enter_?/, "", name)
        print $1, (name == "" ? "total" : name) }' "$RES/counts.txt"
  else
    strace -f -c -o "$RES/counts.txt" "$@" >/dev/null 2>&1 || true
    awk '/^-+/ { part++; next }
      part == 1 && NF >= 5 { print $4, $NF }
      part == 2 { print $4, "total" }' "$RES/counts.txt"
  fi | awk -v label="$label" '
    $2 == "total" { total = $1; next }
    { n[$2] = $1 + 0 }
    END {
      line = ""
      while (1) {
        best = ""; bestn = -1
        for (s in n) if (n[s] > bestn) { best = s; bestn = n[s] }
        if (best == "" || bestn == 0) break
        if (bestn * 100 >= total ||
            best ~ /^(copy_file_range|sendfile64|splice|ioctl)$/)
          line = line sprintf(" %s %d,", best, bestn)
        delete n[best]
      }
      sub(/,$/, "", line)
      printf "  %-28s %8d calls:%s\n", label, total, line
    }'
}

# cached FILE: how much of FILE is in the page cache, in percent.
cached() {
  if command -v fincore >/dev/null; then
    fincore --bytes --noheadings --output RES,SIZE "$1" |
      awk '{ printf "%.0f%%", $2 ? 100 * $1 / $2 : 100 }'
  else
    echo "?"
  fi
}

restored() {
  grep -c 'done\.' "$1" || true
}

printf '%s\n' 00112233445566778899aabbccddeeff >"$W/identity.key"
printf '%s\n' \
  603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4 \
  >"$W/aes.key"
UNVAULT="$BIN/unvault"

# ------------------------------------------------- 1 GiB through identity
mkdir -p "$W/big/plain" "$W/big/crypt"
"$BIN/mkdata" file "$W/big/plain/big.bin" "$BIG"
"$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$W/big/plain" \
  "$W/big/crypt" >/dev/null
warm "$W/big"

# Untimed first runs: check the restore is right and warm every command.
fresh "$W/out"
"$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 "$W/big/crypt" "$W/out" \
  >"$RES/big.log"
if ! cmp -s "$W/big/plain/big.bin" "$W/out/big.bin"; then
  echo "bench: unvault did not restore the 1 GiB file correctly:" >&2
  cat "$RES/big.log" >&2
  exit 1
fi
fresh "$W/cpo"
cp "$W/big/plain/big.bin" "$W/cpo/big.bin"
fresh "$W/cpo"
cp --reflink=never "$W/big/plain/big.bin" "$W/cpo/big.bin"
fresh "$W/cpo"
dd if="$W/big/plain/big.bin" of="$W/cpo/big.bin" bs=4096 status=none

for ((run = 0; run < RUNS; run++)); do
  fresh "$W/out"
  measure big.unvault "$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 \
    "$W/big/crypt" "$W/out"
  fresh "$W/out"
  measure big.serial env UNVAULT_THREADS=1 "$UNVAULT" "$PLUG/identity.dll" \
    "$W/identity.key" 1 "$W/big/crypt" "$W/out"
  fresh "$W/cpo"
  measure big.cp cp "$W/big/plain/big.bin" "$W/cpo/big.bin"
  fresh "$W/cpo"
  measure big.cpnr cp --reflink=never "$W/big/plain/big.bin" "$W/cpo/big.bin"
  fresh "$W/cpo"
  measure big.dd dd if="$W/big/plain/big.bin" of="$W/cpo/big.bin" bs=4096 \
    status=none
done

if [ "$COUNTER" != none ]; then
  echo "system calls (counted by $COUNTER, one run each):" >"$RES/syscalls.txt"
  fresh "$W/out"
  syscalls "unvault, 1 GiB" "$UNVAULT" "$PLUG/identity.dll" \
    "$W/identity.key" 1 "$W/big/crypt" "$W/out" >>"$RES/syscalls.txt"
  fresh "$W/cpo"
  syscalls "cp, 1 GiB" cp "$W/big/plain/big.bin" "$W/cpo/big.bin" \
    >>"$RES/syscalls.txt"
  fresh "$W/cpo"
  syscalls "cp --reflink=never, 1 GiB" cp --reflink=never \
    "$W/big/plain/big.bin" "$W/cpo/big.bin" >>"$RES/syscalls.txt"
fi
BIGCACHED="$(cached "$W/big/plain/big.bin") (entry $(cached "$(bigentry "$W/big/crypt")"))"
rm -rf "$W/big" "$W/out" "$W/cpo"

# ------------------------------------------------------ 20,000 small files
mkdir -p "$W/small"
"$BIN/mkdata" tree "$W/small/plain" "$SMALLCOUNT" "$SMALLMIN" "$SMALLMAX"
mkdir -p "$W/small/crypt"
"$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$W/small/plain" \
  "$W/small/crypt" >/dev/null
warm "$W/small"

fresh "$W/out"
"$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 "$W/small/crypt" \
  "$W/out" >"$RES/small.log"
if ! diff -r "$W/small/plain" "$W/out" >/dev/null ||
  [ "$(restored "$RES/small.log")" -ne "$SMALLCOUNT" ]; then
  echo "bench: unvault did not restore the small files correctly" >&2
  exit 1
fi
fresh "$W/cpo"
cp -a "$W/small/plain" "$W/cpo/plain"

for ((run = 0; run < RUNS; run++)); do
  fresh "$W/out"
  measure small.unvault "$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 \
    "$W/small/crypt" "$W/out"
  fresh "$W/out"
  measure small.serial env UNVAULT_THREADS=1 "$UNVAULT" "$PLUG/identity.dll" \
    "$W/identity.key" 1 "$W/small/crypt" "$W/out"
  fresh "$W/cpo"
  measure small.cp cp -a "$W/small/plain" "$W/cpo/plain"
done

if [ "$COUNTER" != none ]; then
  fresh "$W/out"
  syscalls "unvault, 20,000 files" "$UNVAULT" "$PLUG/identity.dll" \
    "$W/identity.key" 1 "$W/small/crypt" "$W/out" >>"$RES/syscalls.txt"
  fresh "$W/cpo"
  syscalls "cp -a, 20,000 files" cp -a "$W/small/plain" "$W/cpo/plain" \
    >>"$RES/syscalls.txt"
fi
rm -rf "$W/small" "$W/out" "$W/cpo"

# ---------------------------------------------------- 256 MiB through aes
mkdir -p "$W/aes/plain" "$W/aes/crypt"
"$BIN/mkdata" file "$W/aes/plain/aes.bin" "$AESBYTES"
"$BIN/vaultpack" "$PLUG/aes.dll" "$W/aes.key" 1 "$W/aes/plain" \
  "$W/aes/crypt" >/dev/null
warm "$W/aes"
entry=$(bigentry "$W/aes/crypt")

fresh "$W/out"
"$UNVAULT" "$PLUG/aes.dll" "$W/aes.key" 1 "$W/aes/crypt" "$W/out" \
  >"$RES/aes.log"
if ! cmp -s "$W/aes/plain/aes.bin" "$W/out/aes.bin"; then
  echo "bench: unvault did not restore the aes file correctly" >&2
  exit 1
fi
# The in-memory runs check their own first result against the plain file.
"$BIN/plugmem" "$PLUG/aes.dll" "$W/aes.key" 1 "$entry" 1 \
  "$W/aes/plain/aes.bin" >/dev/null
fresh "$W/cpo"
cp --reflink=never "$W/aes/plain/aes.bin" "$W/cpo/aes.bin"

# The restore cannot beat moving the bytes through a buffer plus deciphering
# them: a copy through a buffer and the in-memory decrypt, run by run, make
# the second baseline.
for ((run = 0; run < RUNS; run++)); do
  fresh "$W/out"
  measure aes.unvault "$UNVAULT" "$PLUG/aes.dll" "$W/aes.key" 1 \
    "$W/aes/crypt" "$W/out"
  fresh "$W/out"
  measure aes.serial env UNVAULT_THREADS=1 "$UNVAULT" "$PLUG/aes.dll" "$W/aes.key" 1 \
    "$W/aes/crypt" "$W/out"
  "$BIN/plugmem" "$PLUG/aes.dll" "$W/aes.key" 1 "$entry" 1 >>"$RES/aes.mem.wall"
  fresh "$W/cpo"
  measure aes.cpnr cp --reflink=never "$W/aes/plain/aes.bin" "$W/cpo/aes.bin"
done
paste -d' ' "$RES/aes.cpnr.wall" "$RES/aes.mem.wall" |
  awk '{ printf "%.6f\n", $1 + $2 }' >"$RES/aes.cpmem.wall"
rm -f "$RES/aes.cpnr.rss"
if [ "$COUNTER" != none ]; then
  fresh "$W/out"
  syscalls "unvault, 256 MiB aes" "$UNVAULT" "$PLUG/aes.dll" "$W/aes.key" 1 \
    "$W/aes/crypt" "$W/out" >>"$RES/syscalls.txt"
fi
AESCACHED=$(cached "$entry")
rm -rf "$W/aes" "$W/out" "$W/cpo"

# ------------------------------------ 100,000 files of 0-1 KiB, disk and tmpfs
# manyfiles TAG DIR: the restore of 100,000 small files beside cp -a, tar |
# tar and find | xargs -P8 cp, everything under DIR.
manyfiles() {
  local tag=$1 d=$2
  mkdir -p "$d/crypt"
  "$BIN/mkdata" tree "$d/plain" 100000 0 1024
  "$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/plain" \
    "$d/crypt" >/dev/null
  entries "$d/crypt" >"$RES/$tag.entries"
  warm "$d"
  # The first leaf directory of the tree (mkdata puts 100 files in each).
  leaf=$(cd "$d/plain" && find . -mindepth 2 -maxdepth 2 -type d | sort | head -1)
  leaf=${leaf#./}
  fresh "$d/out"
  "$UNVAULT" --only "$leaf" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/crypt" \
    "$d/out" >"$RES/$tag.only.log"
  if ! diff -r "$d/plain/$leaf" "$d/out/$leaf" >/dev/null ||
    [ "$(restored "$RES/$tag.only.log")" -ne 100 ] ||
    [ "$(find "$d/out" -type f | wc -l)" -ne 100 ]; then
    echo "bench: unvault --only did not restore the 100 files of $leaf alone ($tag)" >&2
    exit 1
  fi
  fresh "$d/out"
  "$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/crypt" "$d/out" >"$RES/$tag.log"
  if ! diff -r "$d/plain" "$d/out" >/dev/null ||
    [ "$(restored "$RES/$tag.log")" -ne 100000 ]; then
    echo "bench: unvault did not restore the 100,000 files correctly ($tag)" >&2
    exit 1
  fi
  for ((run = 0; run < RUNS; run++)); do
    fresh "$d/out"
    measure "$tag.unvault" "$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 \
      "$d/crypt" "$d/out"
    fresh "$d/out"
    measure "$tag.serial" env UNVAULT_THREADS=1 "$UNVAULT" "$PLUG/identity.dll" \
      "$W/identity.key" 1 "$d/crypt" "$d/out"
    # One leaf directory of 100 files out of the 100,000: the other entries
    # cost their headers only.
    fresh "$d/out"
    measure "$tag.only" "$UNVAULT" --only "$leaf" "$PLUG/identity.dll" \
      "$W/identity.key" 1 "$d/crypt" "$d/out"
    fresh "$d/cpo"
    measure "$tag.cp" cp -a "$d/plain" "$d/cpo/plain"
    fresh "$d/cpo"
    measure "$tag.tar" bash -c "tar -C '$d/plain' -cf - . | tar -C '$d/cpo' -xf -"
    fresh "$d/cpo"
    # The directories first (cp --parents would race itself making them).
    measure "$tag.xargs" bash -c "cd '$d/plain' && find . -type d -print0 |
      (cd '$d/cpo' && xargs -0 mkdir -p) && find . -type f -print0 |
      xargs -0 -P8 -n 512 cp --parents -t '$d/cpo'"
  done
  rm -rf "$d"
}
manyfiles many "$W/many"
if [ -d /dev/shm ] && [ -w /dev/shm ] &&
  [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 2000000 ]; then
  TMPFS=/dev/shm/vault-bench.$$
  manyfiles shm "$TMPFS"
fi

# --------------------------------------------- 1,000,000 files, made once
# The plain tree (1,000,000 files of 0-64 bytes, mkdata's shape) and its
# vault are made once and kept, with a stamp of how they were made; a later
# run reuses them. The restore, the serial walk and vaultls beside cp -a,
# tar | tar and find | xargs -P8 cp, and the peak RSS of each.
MILLION=${BENCH_MILLION:-1}
MDATA=${BENCH_MILLION_DATA:-$BUILD/benchdata-million}
MRUNS=${BENCH_MILLION_RUNS:-1}
MCOUNT=1000000
MSTAMP="mkdata tree $MCOUNT 0 64; vaultpack identity 1"
MILLIONSKIP=
if [ "$MILLION" = 1 ]; then
  mkdir -p "$MDATA"
  mfreekb=$(df -Pk "$MDATA" | awk 'NR == 2 { print $4 }')
  mfreeino=$(df -Pi "$MDATA" | awk 'NR == 2 { print $4 }')
  # Each copy of the tree: an inode and at most a block of 4 KiB a file.
  copies=2
  [ "$(cat "$MDATA/stamp" 2>/dev/null)" = "$MSTAMP" ] || copies=4
  if [ "$mfreeino" != - ] && [ "$mfreeino" -lt $((copies * 1050000)) ] ||
    [ "$mfreekb" -lt $((copies * 4300000)) ]; then
    MILLIONSKIP="skipped: not enough disk ($((mfreekb / 1024)) MiB, $mfreeino inodes free)"
  fi
fi
if [ "$MILLION" = 1 ] && [ -z "$MILLIONSKIP" ]; then
  if [ "$(cat "$MDATA/stamp" 2>/dev/null)" != "$MSTAMP" ]; then
    rm -rf "$MDATA/plain" "$MDATA/crypt" "$MDATA/stamp"
    mkdir -p "$MDATA/crypt"
    "$BIN/mkdata" tree "$MDATA/plain" "$MCOUNT" 0 64
    "$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$MDATA/plain" \
      "$MDATA/crypt" >/dev/null
    echo "$MSTAMP" >"$MDATA/stamp"
  fi
  entries "$MDATA/crypt" >"$RES/million.entries"
  warm "$MDATA"
  d=$W/million
  mkdir -p "$d"
  fresh "$d/out"
  "$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 "$MDATA/crypt" "$d/out" \
    >"$RES/million.log"
  if [ "$(restored "$RES/million.log")" -ne "$MCOUNT" ] ||
    ! diff -r "$MDATA/plain" "$d/out" >/dev/null; then
    echo "bench: unvault did not restore the 1,000,000 files correctly" >&2
    exit 1
  fi
  for ((run = 0; run < MRUNS; run++)); do
    # The parallel copy right after the restore: the file system's state
    # after a million files were removed weighs on whatever runs next, so
    # the two compared stand side by side. Each reads its own million files
    # again first: the correctness run, its comparison and the last row
    # leave more in the page cache than it holds, and a row that met its
    # input on the disk would measure the disk.
    fresh "$d/out"
    warm "$MDATA/crypt"
    measure million.unvault "$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 \
      "$MDATA/crypt" "$d/out"
    fresh "$d/out"
    warm "$MDATA/plain"
    measure million.xargs bash -c "cd '$MDATA/plain' && find . -type d -print0 |
      (cd '$d/out' && xargs -0 mkdir -p) && find . -type f -print0 |
      xargs -0 -P8 -n 512 cp --parents -t '$d/out'"
    fresh "$d/out"
    warm "$MDATA/crypt"
    measure million.serial env UNVAULT_THREADS=1 "$UNVAULT" "$PLUG/identity.dll" \
      "$W/identity.key" 1 "$MDATA/crypt" "$d/out"
    measure million.vaultls "$BIN/vaultls" "$PLUG/identity.dll" "$W/identity.key" 1 \
      "$MDATA/crypt"
    fresh "$d/out"
    warm "$MDATA/plain"
    measure million.cp cp -a "$MDATA/plain" "$d/out/plain"
    fresh "$d/out"
    measure million.tar bash -c "tar -C '$MDATA/plain' -cf - . | tar -C '$d/out' -xf -"
  done
  if [ "$COUNTER" != none ]; then
    fresh "$d/out"
    syscalls "unvault, 1,000,000 files" "$UNVAULT" "$PLUG/identity.dll" \
      "$W/identity.key" 1 "$MDATA/crypt" "$d/out" >>"$RES/syscalls.txt"
  fi
  rm -rf "$d"
fi
# The deferred status of 1,000,000 directory entries, in memory only.
"$BIN/deferpeak" 1000000 >"$RES/deferpeak.txt"

# ------------------------------------------------------------ vaultmount
# A copy out of the mount (cp -r) against unvault of the same vault, the
# mount made afresh and untimed before each copy so that no page of it is
# cached; the time to the first byte of one file of a 100,000-entry vault,
# the mount included; the mount's peak RSS once every entry was looked up.
# Where no FUSE mount can be made here the section says so and is left out.
MOUNTS=0
if [ -w /dev/fuse ] && command -v fusermount3 >/dev/null; then
  MOUNTS=1
fi
# mountrun CIPHER KEY CRYPT POINT: mounts in the background.
mountrun() { "$BIN/vaultmount" "$1" "$2" 1 "$3" "$4" >/dev/null; }
unmountrun() {
  fusermount3 -u "$1" 2>/dev/null || umount -l "$1" 2>/dev/null || true
  while mountpoint -q "$1" 2>/dev/null; do sleep 0.05; done
}
# mountcopy TAG CIPHER KEY TREE: unvault, the serial unvault (cp -r is one
# thread too) and cp -r out of the mount, run by run.
mountcopy() {
  local tag=$1 cipher=$2 key=$3 d=$4
  mkdir -p "$W/mnt"
  mountrun "$cipher" "$key" "$d/crypt" "$W/mnt"
  fresh "$W/cpo"
  cp -r "$W/mnt/." "$W/cpo/"
  unmountrun "$W/mnt"
  if ! diff -r "$d/plain" "$W/cpo" >/dev/null; then
    echo "bench: cp -r out of the mount did not copy the tree correctly ($tag)" >&2
    exit 1
  fi
  for ((run = 0; run < RUNS; run++)); do
    fresh "$W/out"
    measure "$tag.unvault" "$UNVAULT" "$cipher" "$key" 1 "$d/crypt" "$W/out"
    fresh "$W/out"
    measure "$tag.serial" env UNVAULT_THREADS=1 "$UNVAULT" "$cipher" "$key" 1 \
      "$d/crypt" "$W/out"
    fresh "$W/cpo"
    mountrun "$cipher" "$key" "$d/crypt" "$W/mnt"
    measure "$tag.cpr" cp -r "$W/mnt/." "$W/cpo/"
    unmountrun "$W/mnt"
    # The same copy on eight threads, as a parallel copy tool makes it:
    # the directories first, then the files in batches.
    fresh "$W/cpo"
    mountrun "$cipher" "$key" "$d/crypt" "$W/mnt"
    measure "$tag.pcp" bash -c "cd '$W/mnt' && find . -type d -print0 |
      (cd '$W/cpo' && xargs -0 mkdir -p) && find . -type f -print0 |
      xargs -0 -P8 -n 200 cp --parents -t '$W/cpo'"
    unmountrun "$W/mnt"
  done
}
if [ "$MOUNTS" = 1 ]; then
  MOUNTPOINT=$W/mnt
  d=$W/msmall
  mkdir -p "$d/crypt"
  "$BIN/mkdata" tree "$d/plain" "$SMALLCOUNT" "$SMALLMIN" "$SMALLMAX"
  "$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/plain" "$d/crypt" >/dev/null
  warm "$d"
  mountcopy msmall "$PLUG/identity.dll" "$W/identity.key" "$d"
  rm -rf "$d"
  d=$W/maes
  mkdir -p "$d/plain" "$d/crypt"
  "$BIN/mkdata" file "$d/plain/aes.bin" "$AESBYTES"
  "$BIN/vaultpack" "$PLUG/aes.dll" "$W/aes.key" 1 "$d/plain" "$d/crypt" >/dev/null
  warm "$d"
  mountcopy maes "$PLUG/aes.dll" "$W/aes.key" "$d"
  rm -rf "$d"

  d=$W/mmany
  mkdir -p "$d/crypt" "$W/mnt"
  "$BIN/mkdata" tree "$d/plain" 100000 0 1024
  "$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/plain" "$d/crypt" >/dev/null
  warm "$d"
  first=$(cd "$d/plain" && find . -type f | sort | tail -1)
  for ((run = 0; run < RUNS; run++)); do
    measure mmany.first bash -c "'$BIN/vaultmount' '$PLUG/identity.dll' '$W/identity.key' 1 \
      '$d/crypt' '$W/mnt' && head -c 1 '$W/mnt/$first' >/dev/null"
    unmountrun "$W/mnt"
  done
  # The peak RSS of a mount in the foreground, after a walk of every entry.
  "$BIN/vaultmount" -f "$PLUG/identity.dll" "$W/identity.key" 1 "$d/crypt" "$W/mnt" &
  mountpid=$!
  while ! mountpoint -q "$W/mnt"; do sleep 0.05; done
  find "$W/mnt" -type f | wc -l >"$RES/mmany.count"
  awk '/^VmHWM:/ { print $2 }' "/proc/$mountpid/status" >"$RES/mmany.hwm"
  unmountrun "$W/mnt"
  wait "$mountpid" || true
  rm -rf "$d"
fi

# ----------------------------------------------- cost per file by depth
# 2,000 files in one directory DEPTH levels down: the time a file.
for depth in 1 30 60 120; do
  d=$W/depth$depth
  path=$d/plain
  for ((level = 0; level < depth; level++)); do path=$path/d; done
  mkdir -p "$path" "$d/crypt"
  for ((i = 0; i < 2000; i++)); do printf 'file %d\n' "$i" >"$path/f$i"; done
  "$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/plain" \
    "$d/crypt" >/dev/null
  warm "$d"
  for ((run = 0; run < RUNS; run++)); do
    fresh "$d/out"
    measure "depth$depth" "$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 \
      "$d/crypt" "$d/out"
  done
  if ! diff -r "$d/plain" "$d/out" >/dev/null; then
    echo "bench: unvault did not restore the depth $depth tree correctly" >&2
    exit 1
  fi
  rm -rf "$d"
done

# ------------------------------------------------------------- vaultgen
for ((run = 0; run < RUNS; run++)); do
  measure keygen "$BIN/vaultgen" 1000
done

# ---------------------------------------------------------------- table
best() { sort -g "$1" | head -1; }
pair() { printf '%.3f / %.3f s' "$(best "$1")" "$(median "$1")"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ratios() {
  printf '%s / %s' "$(ratio "$(best "$1")" "$(best "$2")")" \
    "$(ratio "$(median "$1")" "$(median "$2")")"
}
# aimof RATIO LIMIT: the aim and whether the ratio meets it.
aimof() {
  awk -v r="$1" -v aim="$2" 'BEGIN { printf "<= %.2f x  %s", aim, (r <= aim ? "met" : "MISSED") }'
}
# aim UNVAULT BASELINE LIMIT: the aim and whether the best runs meet it.
aim() { aimof "$(ratio "$(best "$1")" "$(best "$2")")" "$3"; }
# perentry TAG: the best run of TAG in microseconds per crypted entry.
perentry() {
  awk -v s="$(best "$RES/$1.wall")" -v n="$(cat "$RES/${1%%.*}.entries")" \
    'BEGIN { printf "%.1f", s / n * 1e6 }'
}
mib() { awk -v kb="$1" 'BEGIN { printf "%.1f MiB", kb / 1024 }'; }
rate() { awk -v s="$(best "$1")" -v n="$2" 'BEGIN { printf "%.0f MiB/s", n / 1048576 / s }'; }
row() { printf '%-27s %-17s %-14s %-19s %-17s %-14s %s\n' "$@"; }

echo "times: best / median of $RUNS runs; ratios: unvault / baseline," \
  "best / median; aims held against the best runs"
echo
row "figure" "unvault" "(best rate)" "baseline" "" "ratio" "aim"
U=$RES/big.unvault.wall
row "1 GiB file, identity" "$(pair "$U")" "$(rate "$U" "$BIG")" \
  "cp" "$(pair "$RES/big.cp.wall")" "$(ratios "$U" "$RES/big.cp.wall")" \
  "$(aim "$U" "$RES/big.cp.wall" 1.00)"
row "" "" "" "cp --reflink=never" "$(pair "$RES/big.cpnr.wall")" \
  "$(ratios "$U" "$RES/big.cpnr.wall")" "(for reference)"
row "" "" "" "dd bs=4096" "$(pair "$RES/big.dd.wall")" \
  "$(ratios "$U" "$RES/big.dd.wall")" "(for reference)"
row "" "" "" "UNVAULT_THREADS=1" "$(pair "$RES/big.serial.wall")" \
  "$(ratios "$U" "$RES/big.serial.wall")" "(the serial restore)"
U=$RES/small.unvault.wall
row "20,000 files of 1-8 KiB" "$(pair "$U")" \
  "$(awk -v s="$(best "$U")" -v n="$SMALLCOUNT" 'BEGIN { printf "%.0f files/s", n / s }')" \
  "cp -a" "$(pair "$RES/small.cp.wall")" "$(ratios "$U" "$RES/small.cp.wall")" \
  "$(aim "$U" "$RES/small.cp.wall" 0.50)"
row "" "" "" "UNVAULT_THREADS=1" "$(pair "$RES/small.serial.wall")" \
  "$(ratios "$U" "$RES/small.serial.wall")" "(the serial restore)"
U=$RES/aes.unvault.wall
row "256 MiB file, aes" "$(pair "$U")" "$(rate "$U" "$AESBYTES")" \
  "in-memory decrypt" "$(pair "$RES/aes.mem.wall")" \
  "$(ratios "$U" "$RES/aes.mem.wall")" "$(aim "$U" "$RES/aes.mem.wall" 1.05)"
row "" "" "" "cp --reflink=never" "$(pair "$RES/aes.cpnr.wall")" \
  "$(ratios "$U" "$RES/aes.cpnr.wall")" "$(aim "$U" "$RES/aes.cpnr.wall" 1.00)"
row "" "" "" "  + in-memory decrypt" "$(pair "$RES/aes.cpmem.wall")" \
  "$(ratios "$U" "$RES/aes.cpmem.wall")" "(for reference)"
row "" "" "" "UNVAULT_THREADS=1" "$(pair "$RES/aes.serial.wall")" \
  "$(ratios "$U" "$RES/aes.serial.wall")" "(the serial restore)"
for case in big small aes; do
  m=$(maxof "$RES/$case.unvault.rss")
  case $case in
    big) label="peak RSS, 1 GiB file"; base="cp $(mib "$(maxof "$RES/big.cp.rss")")" ;;
    small) label="peak RSS, 20,000 files"; base="cp -a $(mib "$(maxof "$RES/small.cp.rss")")" ;;
    aes) label="peak RSS, 256 MiB aes"; base="" ;;
  esac
  row "$label" "$(mib "$m")" "" "$base" "" "" \
    "$(awk -v m="$m" 'BEGIN { print "< 16 MiB  " (m < 16384 ? "met" : "MISSED") }')"
done
for tag in many shm; do
  [ -f "$RES/$tag.unvault.wall" ] || continue
  U=$RES/$tag.unvault.wall
  where=$([ "$tag" = many ] && echo "$fstype" || echo tmpfs)
  row "100,000 files 0-1 KiB, $where" "$(pair "$U")" \
    "$(awk -v s="$(best "$U")" 'BEGIN { printf "%.0f files/s", 100000 / s }')" \
    "cp -a" "$(pair "$RES/$tag.cp.wall")" "$(ratios "$U" "$RES/$tag.cp.wall")" \
    "$(aim "$U" "$RES/$tag.cp.wall" 0.50)"
  row "" "" "" "tar -cf - | tar -xf -" "$(pair "$RES/$tag.tar.wall")" \
    "$(ratios "$U" "$RES/$tag.tar.wall")" "(for reference)"
  row "" "" "" "find | xargs -P8 cp" "$(pair "$RES/$tag.xargs.wall")" \
    "$(ratios "$U" "$RES/$tag.xargs.wall")" "$(aim "$U" "$RES/$tag.xargs.wall" 0.70)"
  row "" "" "" "UNVAULT_THREADS=1" "$(pair "$RES/$tag.serial.wall")" \
    "$(ratios "$U" "$RES/$tag.serial.wall")" "(the serial restore)"
  row "--only 1 dir of 100 files" "$(pair "$RES/$tag.only.wall")" "" \
    "the whole restore" "$(pair "$U")" "$(ratios "$RES/$tag.only.wall" "$U")" \
    "(headers of the rest)"
done
if [ "$MILLION" = 1 ] && [ -n "$MILLIONSKIP" ]; then
  row "1,000,000 files 0-64 B" "($MILLIONSKIP)" "" "" "" "" ""
elif [ -f "$RES/million.unvault.wall" ]; then
  U=$RES/million.unvault.wall
  row "1,000,000 files 0-64 B, $(df --output=fstype "$MDATA" | tail -1)" "$(pair "$U")" \
    "$(awk -v s="$(best "$U")" 'BEGIN { printf "%.0f files/s", 1000000 / s }')" \
    "cp -a" "$(pair "$RES/million.cp.wall")" "$(ratios "$U" "$RES/million.cp.wall")" \
    "$(aim "$U" "$RES/million.cp.wall" 0.50)"
  row "" "" "" "tar -cf - | tar -xf -" "$(pair "$RES/million.tar.wall")" \
    "$(ratios "$U" "$RES/million.tar.wall")" "(for reference)"
  row "" "" "" "find | xargs -P8 cp" "$(pair "$RES/million.xargs.wall")" \
    "$(ratios "$U" "$RES/million.xargs.wall")" "$(aim "$U" "$RES/million.xargs.wall" 0.70)"
  row "" "" "" "UNVAULT_THREADS=1" "$(pair "$RES/million.serial.wall")" \
    "$(ratios "$U" "$RES/million.serial.wall")" "(the serial restore)"
  # The serial walk's time per entry against its time at 100,000 entries
  # on the build dir's file system: linear in entries is 1.00.
  if [ -f "$RES/many.serial.wall" ]; then
    mper=$(perentry million.serial)
    kper=$(perentry many.serial)
    row "  serial, per entry" "$mper us" "" "at 100,000, $fstype" "$kper us" \
      "$(ratio "$mper" "$kper")" "$(aimof "$(ratio "$mper" "$kper")" 1.30)"
  fi
  V=$RES/million.vaultls.wall
  row "vaultls, 1,000,000 entries" "$(pair "$V")" "" "" "" "" \
    "$(awk -v s="$(best "$V")" 'BEGIN { printf "<= 10 s  %s", (s <= 10 ? "met" : "MISSED") }')"
  for label in unvault serial vaultls cp tar xargs; do
    m=$(maxof "$RES/million.$label.rss")
    row "  peak RSS, $label" "$(mib "$m")" "" "" "" "" ""
  done
fi
read -r dcount dbytes _ _ dpeak <"$RES/deferpeak.txt"
row "deferred status, $dcount dirs" "$(mib "$dpeak")" "($((dbytes / 1048576)) MiB records)" \
  "" "" "" "$(awk -v m="$dpeak" 'BEGIN { print "< 64 MiB  " (m < 65536 ? "met" : "MISSED") }')"
if [ "$MOUNTS" = 1 ]; then
  U=$RES/msmall.cpr.wall
  row "cp -r out of vaultmount," "$(pair "$U")" \
    "$(awk -v s="$(best "$U")" -v n="$SMALLCOUNT" 'BEGIN { printf "%.0f files/s", n / s }')" \
    "unvault" "$(pair "$RES/msmall.unvault.wall")" \
    "$(ratios "$U" "$RES/msmall.unvault.wall")" "$(aim "$U" "$RES/msmall.unvault.wall" 2.00)"
  row "  20,000 files of 1-8 KiB" "" "" "UNVAULT_THREADS=1" "$(pair "$RES/msmall.serial.wall")" \
    "$(ratios "$U" "$RES/msmall.serial.wall")" "(one thread each)"
  U=$RES/msmall.pcp.wall
  row "xargs -P8 cp out of vaultmount" "$(pair "$U")" "" \
    "unvault" "$(pair "$RES/msmall.unvault.wall")" \
    "$(ratios "$U" "$RES/msmall.unvault.wall")" "$(aim "$U" "$RES/msmall.unvault.wall" 2.00)"
  U=$RES/maes.cpr.wall
  row "cp -r out of vaultmount," "$(pair "$U")" "$(rate "$U" "$AESBYTES")" \
    "unvault" "$(pair "$RES/maes.unvault.wall")" \
    "$(ratios "$U" "$RES/maes.unvault.wall")" "$(aim "$U" "$RES/maes.unvault.wall" 2.00)"
  row "  256 MiB file, aes" "" "" "UNVAULT_THREADS=1" "$(pair "$RES/maes.serial.wall")" \
    "$(ratios "$U" "$RES/maes.serial.wall")" "(one thread each)"
  U=$RES/mmany.first.wall
  row "vaultmount 100,000 entries," "$(pair "$U")" "" "" "" "" \
    "$(awk -v s="$(best "$U")" 'BEGIN { printf "< 2 s  %s", (s < 2 ? "met" : "MISSED") }')"
  row "  mount + first byte" "" "" "" "" "" ""
  m=$(cat "$RES/mmany.hwm")
  row "peak RSS, vaultmount," "$(mib "$m")" "" "" "" "" \
    "$(awk -v m="$m" 'BEGIN { print "< 64 MiB  " (m < 65536 ? "met" : "MISSED") }')"
  row "  100,000 entries walked" "($(cat "$RES/mmany.count") files)" "" "" "" "" ""
else
  row "vaultmount" "(no FUSE mount possible here: left out)" "" "" "" "" ""
fi
for depth in 1 30 60 120; do
  row "2,000 files at depth $depth" "$(pair "$RES/depth$depth.wall")" \
    "$(awk -v s="$(best "$RES/depth$depth.wall")" 'BEGIN { printf "%.1f us/file", s / 2000 * 1e6 }')" \
    "depth 1" "" "$(ratios "$RES/depth$depth.wall" "$RES/depth1.wall")" "(flat: ~1.00)"
done
row "vaultgen 1000" "$(pair "$RES/keygen.wall")" "" "" "" "" "(no aim)"
. "$(dirname "${BASH_SOURCE[0]}")/seal.sh"
echo
echo "page cache after the runs: 1 GiB plain file $BIGCACHED, 256 MiB aes entry $AESCACHED"

echo
echo "runs (seconds, in order):"
for f in "$RES"/*.wall; do
  name=$(basename "$f" .wall)
  printf '  %-14s %s\n' "$name" "$(tr '\n' ' ' <"$f")"
done
if [ -f "$RES/syscalls.txt" ]; then
  echo
  cat "$RES/syscalls.txt"
fi

# The key generator's Google Benchmark, when it was built.
if [ -x "$BIN/keygen_bench" ]; then
  echo
  echo "keygen_bench:"
  "$BIN/keygen_bench" --benchmark_color=false 2>&1 | sed 's/^/  /'
fi
echo
echo "bench: done in $SECONDS s"
