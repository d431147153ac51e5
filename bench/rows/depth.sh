# Rows of the bench table: Cost per file by depth.
# (Sourced by bench/run.sh: rundepth measures, tabledepth prints the rows.)
# 2,000 files in one directory DEPTH levels down: the time a file.

rundepth() {
  for depth in 1 30 60 120; do
    d=$W/depth$depth
    path=$d/plain
    for ((level = 0; level < depth; level++)); do path=$path/d; done
    mkdir -p "$path" "$d/crypt"
    for ((i = 0; i < 2000; i++)); do printf 'file %d\n' "$i" >"$path/f$i"; done
    "$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/plain" \
      "$d/crypt" >/dev/null
    warm "$d"
    for ((run = 0; run < RUNS; run++)); do
      fresh "$d/out"
      measure "depth$depth" "$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 \
        "$d/crypt" "$d/out"
    done
    if ! diff -r "$d/plain" "$d/out" >/dev/null; then
      echo "bench: unvault did not restore the depth $depth tree correctly" >&2
      exit 1
    fi
    rm -rf "$d"
  done
}

tabledepth() {
  for depth in 1 30 60 120; do
    row "2,000 files at depth $depth" "$(pair "$RES/depth$depth.wall")" \
      "$(awk -v s="$(best "$RES/depth$depth.wall")" 'BEGIN { printf "%.1f us/file", s / 2000 * 1e6 }')" \
      "depth 1" "" "$(ratios "$RES/depth$depth.wall" "$RES/depth1.wall")" "(flat: ~1.00)"
  done
}
