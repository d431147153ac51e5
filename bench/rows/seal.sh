# Rows of the bench table: the cost of checking a restore against
# vault.manifest. unvault on a vault with its manifest against the same
# restore with --no-manifest, the two taking turns run by run (and the
# serial walk's pair beside them), on 1 GiB through aes and on 100,000
# files of 0-1 KiB; and the cost of writing it: vaultpack of one 256 MiB
# file through aes with its manifest against --no-manifest, in turns.
# BENCH_SEAL=0 leaves the rows out.
# (Sourced by bench/run.sh: runseal measures, tableseal prints the rows.)

# sealpair TAG CIPHER KEY DIR: RUNS restores of DIR/crypt with the manifest
# and without it, in turns, each into a fresh DIR/out; the same with one
# thread.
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

# sealwhole TAG CIPHER KEY DIR: the checked restore is whole and says
# nothing on standard error.
sealwhole() {
  local tag=$1 cipher=$2 key=$3 d=$4
  fresh "$d/out"
  if ! "$UNVAULT" "$PLUG/$cipher.dll" "$key" 1 "$d/crypt" "$d/out" >"$RES/$tag.log" \
    2>"$RES/$tag.err" || [ -s "$RES/$tag.err" ] || ! diff -r "$d/plain" "$d/out" >/dev/null; then
    echo "bench: the restore against vault.manifest was not whole ($tag)" >&2
    cat "$RES/$tag.err" >&2
    exit 1
  fi
}

# packpair DIR: RUNS packs of DIR/plain, each into a fresh DIR/crypt, with
# the manifest and without it, in turns.
packpair() {
  local d=$1 run
  for ((run = 0; run < RUNS; run++)); do
    fresh "$d/crypt"
    measure sealpack.sealed "$BIN/vaultpack" "$PLUG/aes.dll" "$W/aes.key" 1 "$d/plain" \
      "$d/crypt"
    fresh "$d/crypt"
    measure sealpack.unsealed "$BIN/vaultpack" --no-manifest "$PLUG/aes.dll" "$W/aes.key" 1 \
      "$d/plain" "$d/crypt"
  done
}

runseal() {
  [ "${BENCH_SEAL:-1}" = 1 ] || return 0
  local d=$W/seal
  mkdir -p "$d/plain" "$d/crypt"
  "$BIN/mkdata" file "$d/plain/big.bin" "$BIG"
  "$BIN/vaultpack" "$PLUG/aes.dll" "$W/aes.key" 1 "$d/plain" "$d/crypt" >/dev/null
  warm "$d"
  sealwhole sealaes aes "$W/aes.key" "$d"
  sealpair sealaes aes "$W/aes.key" "$d"
  rm -rf "$d"

  mkdir -p "$d/crypt"
  "$BIN/mkdata" tree "$d/plain" 100000 0 1024
  "$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/plain" "$d/crypt" >/dev/null
  warm "$d"
  sealwhole sealmany identity "$W/identity.key" "$d"
  sealpair sealmany identity "$W/identity.key" "$d"
  rm -rf "$d"

  mkdir -p "$d/plain"
  "$BIN/mkdata" file "$d/plain/big.bin" "$AESBYTES"
  warm "$d"
  # An untimed run first, which must leave the manifest.
  fresh "$d/crypt"
  "$BIN/vaultpack" "$PLUG/aes.dll" "$W/aes.key" 1 "$d/plain" "$d/crypt" >/dev/null
  if [ ! -f "$d/crypt/vault.manifest" ]; then
    echo "bench: vaultpack left no vault.manifest" >&2
    exit 1
  fi
  packpair "$d"
  rm -rf "$d"
}

tableseal() {
  [ -f "$RES/sealaes.sealed.wall" ] || return 0
  local tag label S
  for tag in sealaes sealmany; do
    case $tag in
      sealaes) label="manifest, 1 GiB aes" ;;
      sealmany) label="manifest, 100,000 files" ;;
    esac
    S=$RES/$tag.sealed.wall
    row "$label" "$(pair "$S")" "" "--no-manifest" "$(pair "$RES/$tag.unsealed.wall")" \
      "$(ratios "$S" "$RES/$tag.unsealed.wall")" "$(aim "$S" "$RES/$tag.unsealed.wall" 1.10)"
    S=$RES/$tag.sealedserial.wall
    row "  UNVAULT_THREADS=1" "$(pair "$S")" "" "--no-manifest" \
      "$(pair "$RES/$tag.unsealedserial.wall")" \
      "$(ratios "$S" "$RES/$tag.unsealedserial.wall")" "(the serial restore)"
    row "  peak RSS" "$(mib "$(maxof "$RES/$tag.sealed.rss")")" "" "--no-manifest" \
      "$(mib "$(maxof "$RES/$tag.unsealed.rss")")" "" ""
  done
  S=$RES/sealpack.sealed.wall
  row "vaultpack, 256 MiB aes" "$(pair "$S")" "" "--no-manifest" \
    "$(pair "$RES/sealpack.unsealed.wall")" "$(ratios "$S" "$RES/sealpack.unsealed.wall")" \
    "$(aim "$S" "$RES/sealpack.unsealed.wall" 1.15)"
  row "  peak RSS" "$(mib "$(maxof "$RES/sealpack.sealed.rss")")" "" "--no-manifest" \
    "$(mib "$(maxof "$RES/sealpack.unsealed.rss")")" "" ""
}
