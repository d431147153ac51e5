# Rows of the bench table: 100,000 files of 0-1 KiB, on the build dir's disk
# and on tmpfs.
# (Sourced by bench/run.sh: runmany measures, tablemany prints the rows.)

# manyfiles TAG DIR: the restore of 100,000 small files beside cp -a, tar |
# tar and find | xargs -P8 cp, everything under DIR.
manyfiles() {
  local tag=$1 d=$2
  mkdir -p "$d/crypt"
  "$BIN/mkdata" tree "$d/plain" 100000 0 1024
  "$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/plain" \
    "$d/crypt" >/dev/null
  entries "$d/crypt" >"$RES/$tag.entries"
  warm "$d"
  # The first leaf directory of the tree (mkdata puts 100 files in each).
  leaf=$(cd "$d/plain" && find . -mindepth 2 -maxdepth 2 -type d | sort | head -1)
  leaf=${leaf#./}
  fresh "$d/out"
  "$UNVAULT" --only "$leaf" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/crypt" \
    "$d/out" >"$RES/$tag.only.log"
  if ! diff -r "$d/plain/$leaf" "$d/out/$leaf" >/dev/null ||
    [ "$(restored "$RES/$tag.only.log")" -ne 100 ] ||
    [ "$(find "$d/out" -type f | wc -l)" -ne 100 ]; then
    echo "bench: unvault --only did not restore the 100 files of $leaf alone ($tag)" >&2
    exit 1
  fi
  fresh "$d/out"
  "$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/crypt" "$d/out" >"$RES/$tag.log"
  if ! diff -r "$d/plain" "$d/out" >/dev/null ||
    [ "$(restored "$RES/$tag.log")" -ne 100000 ]; then
    echo "bench: unvault did not restore the 100,000 files correctly ($tag)" >&2
    exit 1
  fi
  for ((run = 0; run < RUNS; run++)); do
    fresh "$d/out"
    measure "$tag.unvault" "$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 \
      "$d/crypt" "$d/out"
    fresh "$d/out"
    measure "$tag.serial" env UNVAULT_THREADS=1 "$UNVAULT" "$PLUG/identity.dll" \
      "$W/identity.key" 1 "$d/crypt" "$d/out"
    # One leaf directory of 100 files out of the 100,000: the other entries
    # cost their headers only.
    fresh "$d/out"
    measure "$tag.only" "$UNVAULT" --only "$leaf" "$PLUG/identity.dll" \
      "$W/identity.key" 1 "$d/crypt" "$d/out"
    fresh "$d/cpo"
    measure "$tag.cp" cp -a "$d/plain" "$d/cpo/plain"
    fresh "$d/cpo"
    measure "$tag.tar" bash -c "tar -C '$d/plain' -cf - . | tar -C '$d/cpo' -xf -"
    fresh "$d/cpo"
    # The directories first (cp --parents would race itself making them).
    measure "$tag.xargs" bash -c "cd '$d/plain' && find . -type d -print0 |
      (cd '$d/cpo' && xargs -0 mkdir -p) && find . -type f -print0 |
      xargs -0 -P8 -n 512 cp --parents -t '$d/cpo'"
  done
  rm -rf "$d"
}

runmany() {
  manyfiles many "$W/many"
  if [ -d /dev/shm ] && [ -w /dev/shm ] &&
    [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt 2000000 ]; then
    TMPFS=/dev/shm/vault-bench.$$
    manyfiles shm "$TMPFS"
  fi
}

tablemany() {
  for tag in many shm; do
    [ -f "$RES/$tag.unvault.wall" ] || continue
    U=$RES/$tag.unvault.wall
    where=$([ "$tag" = many ] && echo "$fstype" || echo tmpfs)
    row "100,000 files 0-1 KiB, $where" "$(pair "$U")" \
      "$(awk -v s="$(best "$U")" 'BEGIN { printf "%.0f files/s", 100000 / s }')" \
      "cp -a" "$(pair "$RES/$tag.cp.wall")" "$(ratios "$U" "$RES/$tag.cp.wall")" \
      "$(aim "$U" "$RES/$tag.cp.wall" 0.50)"
    row "" "" "" "tar -cf - | tar -xf -" "$(pair "$RES/$tag.tar.wall")" \
      "$(ratios "$U" "$RES/$tag.tar.wall")" "(for reference)"
    row "" "" "" "find | xargs -P8 cp" "$(pair "$RES/$tag.xargs.wall")" \
      "$(ratios "$U" "$RES/$tag.xargs.wall")" "$(aim "$U" "$RES/$tag.xargs.wall" 0.70)"
    row "" "" "" "UNVAULT_THREADS=1" "$(pair "$RES/$tag.serial.wall")" \
      "$(ratios "$U" "$RES/$tag.serial.wall")" "(the serial restore)"
    row "--only 1 dir of 100 files" "$(pair "$RES/$tag.only.wall")" "" \
      "the whole restore" "$(pair "$U")" "$(ratios "$RES/$tag.only.wall" "$U")" \
      "(headers of the rest)"
  done
}
