# The helpers of bench/run.sh: timing and counting a command, the state
# of the files between runs, the mount, and the table's figures. Sourced
# by run.sh, after its settings (BIN, RES, COUNTER, ...).

# ---------------------------------------------------- page reporting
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

# ------------------------------------------------------------ the mount
# mountrun CIPHER KEY CRYPT POINT: mounts in the background.
mountrun() { "$BIN/vaultmount" "$1" "$2" 1 "$3" "$4" >/dev/null; }
unmountrun() {
  fusermount3 -u "$1" 2>/dev/null || umount -l "$1" 2>/dev/null || true
  while mountpoint -q "$1" 2>/dev/null; do sleep 0.05; done
}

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
