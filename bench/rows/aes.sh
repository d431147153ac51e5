# Rows of the bench table: 256 MiB through aes: unvault and the serial walk
# beside the in-memory decrypt and a copy through a buffer; and the same
# file at 10 rounds beside 1 round (aes deciphers on several threads).
# (Sourced by bench/run.sh: runaes measures, tableaes prints the rows.)

runaes() {
  mkdir -p "$W/aes/plain" "$W/aes/crypt"
  "$BIN/mkdata" file "$W/aes/plain/aes.bin" "$AESBYTES"
  "$BIN/vaultpack" "$PLUG/aes.dll" "$W/aes.key" 1 "$W/aes/plain" \
    "$W/aes/crypt" >/dev/null
  "$BIN/vaultpack" "$PLUG/aes.dll" "$W/aes.key" 10 "$W/aes/plain" \
    "$W/aes/crypt10" >/dev/null
  warm "$W/aes"
  entry=$(bigentry "$W/aes/crypt")

  fresh "$W/out"
  "$UNVAULT" "$PLUG/aes.dll" "$W/aes.key" 1 "$W/aes/crypt" "$W/out" \
    >"$RES/aes.log"
  if ! cmp -s "$W/aes/plain/aes.bin" "$W/out/aes.bin"; then
    echo "bench: unvault did not restore the aes file correctly" >&2
    exit 1
  fi
  fresh "$W/out"
  "$UNVAULT" "$PLUG/aes.dll" "$W/aes.key" 10 "$W/aes/crypt10" "$W/out" >/dev/null
  if ! cmp -s "$W/aes/plain/aes.bin" "$W/out/aes.bin"; then
    echo "bench: unvault did not restore the aes file of 10 rounds correctly" >&2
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
    fresh "$W/out"
    measure aes.ten "$UNVAULT" "$PLUG/aes.dll" "$W/aes.key" 10 "$W/aes/crypt10" "$W/out"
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
}

tableaes() {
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
  T=$RES/aes.ten.wall
  row "256 MiB file, aes 10 rounds" "$(pair "$T")" "$(rate "$T" "$AESBYTES")" \
    "aes 1 round" "$(pair "$U")" "$(ratios "$T" "$U")" "$(aim "$T" "$U" 1.50)"
}
