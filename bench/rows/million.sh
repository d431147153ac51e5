# Rows of the bench table: 1,000,000 files, made once and kept.
# (Sourced by bench/run.sh: runmillion measures, tablemillion prints the rows.)
# The plain tree (1,000,000 files of 0-64 bytes, mkdata's shape) and its
# vault are made once and kept, with a stamp of how they were made; a later
# run reuses them. The restore, the serial walk and vaultls beside cp -a,
# tar | tar and find | xargs -P8 cp, and the peak RSS of each.

runmillion() {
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
}

tablemillion() {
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
}
