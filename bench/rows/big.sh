# Rows of the bench table: 1 GiB through identity: unvault and the serial walk
# beside cp, cp --reflink=never and dd, and their system calls.
# (Sourced by bench/run.sh: runbig measures, tablebig prints the rows.)

runbig() {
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
}

tablebig() {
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
}
