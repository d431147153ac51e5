# Rows of the bench table: 20,000 files of 1-8 KiB: unvault and the serial
# walk beside cp -a.
# (Sourced by bench/run.sh: runsmall measures, tablesmall prints the rows.)

runsmall() {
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
}

tablesmall() {
  U=$RES/small.unvault.wall
  row "20,000 files of 1-8 KiB" "$(pair "$U")" \
    "$(awk -v s="$(best "$U")" -v n="$SMALLCOUNT" 'BEGIN { printf "%.0f files/s", n / s }')" \
    "cp -a" "$(pair "$RES/small.cp.wall")" "$(ratios "$U" "$RES/small.cp.wall")" \
    "$(aim "$U" "$RES/small.cp.wall" 0.50)"
  row "" "" "" "UNVAULT_THREADS=1" "$(pair "$RES/small.serial.wall")" \
    "$(ratios "$U" "$RES/small.serial.wall")" "(the serial restore)"
}
