# Rows of the bench table: vaultverify of a restored tree against the
# vault it came from, beside the restore itself (unvault of the same vault
# into a fresh directory) and diff -r of the source and the restored tree,
# the three taking turns run by run, on 100,000 files of 0-1 KiB (identity)
# and on one 1 GiB file through aes. BENCH_VERIFY=0 leaves the rows out;
# BENCH_VERIFY_FILES and BENCH_VERIFY_BYTES set smaller sizes (default
# 100000 and 1 GiB).
# (Sourced by bench/run.sh: runverify measures, tableverify prints the rows.)

# verifytriple TAG CIPHER KEY DIR: RUNS of vaultverify DIR/crypt DIR/out,
# of the restore of DIR/crypt into a fresh DIR/again, and of diff -r
# DIR/plain DIR/out, in turns.
verifytriple() {
  local tag=$1 cipher=$2 key=$3 d=$4 run
  fresh "$d/out"
  "$UNVAULT" "$PLUG/$cipher.dll" "$key" 1 "$d/crypt" "$d/out" >/dev/null
  # The check must find the restore whole, or the figure is of another run.
  if ! "$BIN/vaultverify" --changed "$PLUG/$cipher.dll" "$key" 1 "$d/crypt" "$d/out" \
    >"$RES/$tag.log" 2>&1; then
    echo "bench: vaultverify did not find the restore whole ($tag)" >&2
    tail -5 "$RES/$tag.log" >&2
    exit 1
  fi
  warm "$d/out"
  for ((run = 0; run < RUNS; run++)); do
    measure "$tag.verify" "$BIN/vaultverify" "$PLUG/$cipher.dll" "$key" 1 "$d/crypt" "$d/out"
    fresh "$d/again"
    measure "$tag.restore" "$UNVAULT" "$PLUG/$cipher.dll" "$key" 1 "$d/crypt" "$d/again"
    measure "$tag.diff" diff -r "$d/plain" "$d/out"
  done
  rm -rf "$d/again"
}

runverify() {
  [ "${BENCH_VERIFY:-1}" = 1 ] || return 0
  local d=$W/verify
  VERIFYFILES=${BENCH_VERIFY_FILES:-100000}
  VERIFYBYTES=${BENCH_VERIFY_BYTES:-$BIG}
  mkdir -p "$d/crypt"
  "$BIN/mkdata" tree "$d/plain" "$VERIFYFILES" 0 1024
  "$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/plain" "$d/crypt" >/dev/null
  warm "$d"
  verifytriple verifymany identity "$W/identity.key" "$d"
  rm -rf "$d"

  mkdir -p "$d/plain" "$d/crypt"
  "$BIN/mkdata" file "$d/plain/big.bin" "$VERIFYBYTES"
  "$BIN/vaultpack" "$PLUG/aes.dll" "$W/aes.key" 1 "$d/plain" "$d/crypt" >/dev/null
  warm "$d"
  verifytriple verifyaes aes "$W/aes.key" "$d"
  rm -rf "$d"
}

tableverify() {
  [ -f "$RES/verifymany.verify.wall" ] || return 0
  local tag what
  for tag in verifymany verifyaes; do
    if [ "$tag" = verifymany ]; then
      what="vaultverify $VERIFYFILES files"
    else
      what="vaultverify $(awk -v b="$VERIFYBYTES" 'BEGIN { printf "%.0f MiB", b / 1048576 }'), aes"
    fi
    V=$RES/$tag.verify.wall
    row "$what" "$(pair "$V")" "" "the restore itself" "$(pair "$RES/$tag.restore.wall")" \
      "$(ratios "$V" "$RES/$tag.restore.wall")" "$(aim "$V" "$RES/$tag.restore.wall" 1.20)"
    row "" "" "" "diff -r" "$(pair "$RES/$tag.diff.wall")" \
      "$(ratios "$V" "$RES/$tag.diff.wall")" "(for reference)"
  done
}
