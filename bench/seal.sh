# The cost of checking a restore against vault.manifest: unvault on a vault
# with its manifest against the same restore with --no-manifest, the two
# taking turns run by run, on 1 GiB through aes and on 100,000 small files.
# Sourced by run.sh after its own rows (its helpers, $W, $RES and $RUNS);
# prints its rows in run.sh's table format. BENCH_SEAL=0 skips them.

if [ "${BENCH_SEAL:-1}" = 1 ]; then
  # sealpair TAG CIPHER KEY DIR: RUNS restores of DIR/crypt with the
  # manifest and without it, in turns, each into a fresh DIR/out.
  sealpair() {
    local tag=$1 cipher=$2 key=$3 d=$4 run
    for ((run = 0; run < RUNS; run++)); do
      fresh "$d/out"
      measure "$tag.sealed" "$UNVAULT" "$PLUG/$cipher.dll" "$key" 1 "$d/crypt" "$d/out"
      fresh "$d/out"
      measure "$tag.unsealed" "$UNVAULT" --no-manifest "$PLUG/$cipher.dll" "$key" 1 \
        "$d/crypt" "$d/out"
      fresh "$d/out"
      measure "$tag.sealedserial" env UNVAULT_THREADS=1 "$UNVAULT" "$PLUG/$cipher.dll" \
        "$key" 1 "$d/crypt" "$d/out"
      fresh "$d/out"
      measure "$tag.unsealedserial" env UNVAULT_THREADS=1 "$UNVAULT" --no-manifest \
        "$PLUG/$cipher.dll" "$key" 1 "$d/crypt" "$d/out"
    done
  }
  # sealcheck DIR LOG: the checked restore was whole and said nothing on
  # standard error.
  sealcheck() {
    fresh "$1/out"
    if ! "$UNVAULT" "$PLUG/$2.dll" "$3" 1 "$1/crypt" "$1/out" >"$RES/$4.log" \
      2>"$RES/$4.err" || [ -s "$RES/$4.err" ] || ! diff -r "$1/plain" "$1/out" >/dev/null; then
      echo "bench: the restore against vault.manifest was not whole ($4)" >&2
      cat "$RES/$4.err" >&2
      exit 1
    fi
  }

  d=$W/seal
  mkdir -p "$d/plain" "$d/crypt"
  "$BIN/mkdata" file "$d/plain/big.bin" "$BIG"
  "$BIN/vaultpack" "$PLUG/aes.dll" "$W/aes.key" 1 "$d/plain" "$d/crypt" >/dev/null
  warm "$d"
  sealcheck "$d" aes "$W/aes.key" sealaes
  sealpair sealaes aes "$W/aes.key" "$d"
  rm -rf "$d"

  mkdir -p "$d/crypt"
  "$BIN/mkdata" tree "$d/plain" 100000 0 1024
  "$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/plain" "$d/crypt" >/dev/null
  warm "$d"
  sealcheck "$d" identity "$W/identity.key" sealmany
  sealpair sealmany identity "$W/identity.key" "$d"
  rm -rf "$d"

  echo
  row "checked against manifest" "with it" "" "--no-manifest" "" "ratio" "aim"
  for tag in sealaes sealmany; do
    case $tag in
      sealaes) label="1 GiB file, aes" ;;
      sealmany) label="100,000 files 0-1 KiB" ;;
    esac
    S=$RES/$tag.sealed.wall
    row "$label" "$(pair "$S")" "" "" "$(pair "$RES/$tag.unsealed.wall")" \
      "$(ratios "$S" "$RES/$tag.unsealed.wall")" "$(aim "$S" "$RES/$tag.unsealed.wall" 1.10)"
    S=$RES/$tag.sealedserial.wall
    row "  UNVAULT_THREADS=1" "$(pair "$S")" "" "" "$(pair "$RES/$tag.unsealedserial.wall")" \
      "$(ratios "$S" "$RES/$tag.unsealedserial.wall")" "(the serial restore)"
    row "  peak RSS" "$(mib "$(maxof "$RES/$tag.sealed.rss")")" "" "" \
      "$(mib "$(maxof "$RES/$tag.unsealed.rss")")" "" ""
  done
fi
