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
# BENCH_ROWS names the kinds of rows to run (default all of them: big
# small aes many floor million deferpeak mount depth keygen seal tree
# verify), e.g. BENCH_ROWS="seal tree verify".
# BENCH_SYSCALLS=0 skips the system-call counts.
# BENCH_VERIFY=0 leaves out the vaultverify rows; BENCH_VERIFY_FILES and
# BENCH_VERIFY_BYTES make them smaller.
# BENCH_FLOOR_FILES sets the file count of the floor rows (default
# 100,000); BENCH_FLOOR=0 leaves those rows out.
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

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/lib.sh
. "$HERE/lib.sh"
# One file per kind of row: runKIND measures, tableKIND prints its rows.
for rows in big small aes peakrss many floor million deferpeak mount depth keygen seal tree verify; do
  . "$HERE/rows/$rows.sh"
done

for tool in unvault vaultpack vaultls vaultgen vaultmount vaultverify benchrun mkdata floorcopy plugmem \
  deferpeak; do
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
  stopload
  if [ -n "$MOUNTPOINT" ]; then unmountrun "$MOUNTPOINT" 2>/dev/null; fi
  rm -rf "$W" ${TMPFS:+"$TMPFS"}
}
trap cleanup EXIT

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

printf '%s\n' 00112233445566778899aabbccddeeff >"$W/identity.key"
printf '%s\n' \
  603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4 \
  >"$W/aes.key"
UNVAULT="$BIN/unvault"

# ------------------------------------------------------------- measure
ALLROWS="big small aes many floor million deferpeak mount depth keygen seal tree verify"
ROWS=${BENCH_ROWS:-$ALLROWS}
for kind in $ROWS; do
  case " $ALLROWS " in
    *" $kind "*) ;;
    *)
      echo "bench: no rows of kind $kind (BENCH_ROWS takes: $ALLROWS)" >&2
      exit 2
      ;;
  esac
done
BIGCACHED="(not measured)"
AESCACHED="(not measured)"
for kind in $ROWS; do "run$kind"; done

# ---------------------------------------------------------------- table
echo "times: best / median of $RUNS runs; ratios: unvault / baseline," \
  "best / median; aims held against the best runs"
echo
row "figure" "unvault" "(best rate)" "baseline" "" "ratio" "aim"
ran() { case " $ROWS " in *" $1 "*) return 0 ;; esac; return 1; }
for kind in $ROWS; do
  "table$kind"
  # The peak RSS rows follow the aes rows: the big, small and aes runs
  # measure them.
  if [ "$kind" = aes ] && ran big && ran small; then tablepeakrss; fi
done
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
