# Rows of the bench table: The deferred status of 1,000,000 directory entries,
# in memory only.
# (Sourced by bench/run.sh: rundeferpeak measures, tabledeferpeak prints the rows.)

rundeferpeak() {
  "$BIN/deferpeak" 1000000 >"$RES/deferpeak.txt"
}

tabledeferpeak() {
  read -r dcount dbytes _ _ dpeak <"$RES/deferpeak.txt"
  row "deferred status, $dcount dirs" "$(mib "$dpeak")" "($((dbytes / 1048576)) MiB records)" \
    "" "" "" "$(awk -v m="$dpeak" 'BEGIN { print "< 64 MiB  " (m < 65536 ? "met" : "MISSED") }')"
}
