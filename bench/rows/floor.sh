# Rows of the bench table: 100,000 files of 0-1 KiB on the build dir's disk
# (BENCH_FLOOR_FILES of them; none with BENCH_FLOOR=0): unvault beside the
# whole-file floor (bench/floorcopy.cc: the restore's own per-file steps on
# the plain tree) on 12 and 16 threads and beside find | xargs -P8 cp, each
# on an idle machine and under a load of one busy process per processor.
# (Sourced by bench/run.sh: runfloor measures, tablefloor prints the rows.)

FLOORCOUNT=${BENCH_FLOOR_FILES:-100000}
LOADPIDS=()

# startload: one busy process per processor this shell may use.
startload() {
  local i
  for ((i = 0; i < $(nproc); i++)); do
    (while :; do :; done) &
    LOADPIDS+=($!)
  done
}
# stopload: ends the busy processes startload started, by their ids.
stopload() {
  [ ${#LOADPIDS[@]} -gt 0 ] || return 0
  kill "${LOADPIDS[@]}" 2>/dev/null || true
  wait "${LOADPIDS[@]}" 2>/dev/null || true
  LOADPIDS=()
}

# floormeasure LOAD D: one run of each command, LOAD idle or busy.
floormeasure() {
  local load=$1 d=$2
  fresh "$d/out"
  measure "floor.$load.unvault" "$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 \
    "$d/crypt" "$d/out"
  fresh "$d/out"
  measure "floor.$load.f12" "$BIN/floorcopy" 12 "$d/plain" "$d/out"
  fresh "$d/out"
  measure "floor.$load.f16" "$BIN/floorcopy" 16 "$d/plain" "$d/out"
  fresh "$d/out"
  measure "floor.$load.xargs" bash -c "cd '$d/plain' && find . -type d -print0 |
    (cd '$d/out' && xargs -0 mkdir -p) && find . -type f -print0 |
    xargs -0 -P8 -n 512 cp --parents -t '$d/out'"
}

runfloor() {
  [ "${BENCH_FLOOR:-1}" = 1 ] || return 0
  local d=$W/floor run
  mkdir -p "$d/crypt"
  "$BIN/mkdata" tree "$d/plain" "$FLOORCOUNT" 0 1024
  "$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/plain" \
    "$d/crypt" >/dev/null
  warm "$d"
  fresh "$d/out"
  "$BIN/floorcopy" 16 "$d/plain" "$d/out"
  if ! diff -r "$d/plain" "$d/out" >/dev/null; then
    echo "bench: floorcopy did not copy the tree correctly" >&2
    exit 1
  fi
  fresh "$d/out"
  "$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/crypt" "$d/out" >"$RES/floor.log"
  if ! diff -r "$d/plain" "$d/out" >/dev/null ||
    [ "$(restored "$RES/floor.log")" -ne "$FLOORCOUNT" ]; then
    echo "bench: unvault did not restore the floor rows' files correctly" >&2
    exit 1
  fi
  # The idle and the busy machine take turns run by run.
  for ((run = 0; run < RUNS; run++)); do
    floormeasure idle "$d"
    startload
    floormeasure busy "$d"
    stopload
  done
  if [ "$COUNTER" != none ]; then
    fresh "$d/out"
    syscalls "unvault, $FLOORCOUNT files" "$UNVAULT" "$PLUG/identity.dll" \
      "$W/identity.key" 1 "$d/crypt" "$d/out" >>"$RES/syscalls.txt"
    fresh "$d/out"
    syscalls "floorcopy 16, $FLOORCOUNT files" "$BIN/floorcopy" 16 "$d/plain" "$d/out" \
      >>"$RES/syscalls.txt"
  fi
  rm -rf "$d"
}

tablefloor() {
  local load U what
  for load in idle busy; do
    [ -f "$RES/floor.$load.unvault.wall" ] || continue
    U=$RES/floor.$load.unvault.wall
    if [ "$load" = idle ]; then
      what="$FLOORCOUNT files 0-1 KiB, $fstype"
    else
      what="the same, 1 busy/processor"
    fi
    row "$what" "$(pair "$U")" \
      "$(awk -v s="$(best "$U")" -v n="$FLOORCOUNT" 'BEGIN { printf "%.0f files/s", n / s }')" \
      "find | xargs -P8 cp" "$(pair "$RES/floor.$load.xargs.wall")" \
      "$(ratios "$U" "$RES/floor.$load.xargs.wall")" \
      "$(aim "$U" "$RES/floor.$load.xargs.wall" "$([ "$load" = idle ] && echo 0.70 || echo 0.80)")"
    row "" "" "" "floor, 12 threads" "$(pair "$RES/floor.$load.f12.wall")" \
      "$(ratios "$U" "$RES/floor.$load.f12.wall")" "(whole-file floor)"
    row "" "" "" "floor, 16 threads" "$(pair "$RES/floor.$load.f16.wall")" \
      "$(ratios "$U" "$RES/floor.$load.f16.wall")" "$(aim "$U" "$RES/floor.$load.f16.wall" 1.05)"
    row "floor 16 / xargs -P8 cp" "" "" "" "" \
      "$(ratios "$RES/floor.$load.f16.wall" "$RES/floor.$load.xargs.wall")" "(the floor's own)"
  done
}
