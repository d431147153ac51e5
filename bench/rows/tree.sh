# Rows of the bench table: the cost of bringing an ordinary tree back whole
# (links, modes, exact times, hard links from the manifest's tree items).
# A copy of /usr/include (BENCH_TREE names another tree) packed once;
# unvault with the manifest against the same restore with --no-manifest,
# the two taking turns run by run. BENCH_TREEROW=0 leaves the row out.
# (Sourced by bench/run.sh: runtree measures, tabletree prints the row.)

runtree() {
  [ "${BENCH_TREEROW:-1}" = 1 ] || return 0
  local source=${BENCH_TREE:-/usr/include} d=$W/tree run
  [ -d "$source" ] || return 0
  mkdir -p "$d/crypt"
  cp -a "$source" "$d/plain"
  "$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/plain" "$d/crypt" \
    >"$RES/tree.pack.log" 2>&1
  warm "$d"
  # The restore with the manifest must be whole: links, modes and times.
  fresh "$d/out"
  if ! "$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/crypt" "$d/out" \
    >"$RES/tree.log" 2>"$RES/tree.err" || [ -s "$RES/tree.err" ] ||
    ! diff -r --no-dereference "$d/plain" "$d/out" >/dev/null; then
    echo "bench: the restore of the tree was not whole" >&2
    cat "$RES/tree.err" >&2
    exit 1
  fi
  for ((run = 0; run < RUNS; run++)); do
    fresh "$d/out"
    measure tree.items "$UNVAULT" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/crypt" "$d/out"
    fresh "$d/out"
    measure tree.plain "$UNVAULT" --no-manifest "$PLUG/identity.dll" "$W/identity.key" 1 \
      "$d/crypt" "$d/out"
  done
  rm -rf "$d"
}

tabletree() {
  [ -f "$RES/tree.items.wall" ] || return 0
  local S=$RES/tree.items.wall
  row "tree of ${BENCH_TREE:-/usr/include}, whole" "$(pair "$S")" "" "--no-manifest" \
    "$(pair "$RES/tree.plain.wall")" "$(ratios "$S" "$RES/tree.plain.wall")" \
    "$(aim "$S" "$RES/tree.plain.wall" 1.10)"
}
