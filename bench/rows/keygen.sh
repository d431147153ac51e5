# Rows of the bench table: vaultgen.
# (Sourced by bench/run.sh: runkeygen measures, tablekeygen prints the rows.)

runkeygen() {
  for ((run = 0; run < RUNS; run++)); do
    measure keygen "$BIN/vaultgen" 1000
  done
}

tablekeygen() {
  row "vaultgen 1000" "$(pair "$RES/keygen.wall")" "" "" "" "" "(no aim)"
}
