# Rows of the bench table: The peak RSS of the 1 GiB, 20,000-file and aes
# restores.
# (Sourced by bench/run.sh: runpeakrss measures, tablepeakrss prints the rows.)

tablepeakrss() {
  for case in big small aes; do
    m=$(maxof "$RES/$case.unvault.rss")
    case $case in
      big) label="peak RSS, 1 GiB file"; base="cp $(mib "$(maxof "$RES/big.cp.rss")")" ;;
      small) label="peak RSS, 20,000 files"; base="cp -a $(mib "$(maxof "$RES/small.cp.rss")")" ;;
      aes) label="peak RSS, 256 MiB aes"; base="" ;;
    esac
    row "$label" "$(mib "$m")" "" "$base" "" "" \
      "$(awk -v m="$m" 'BEGIN { print "< 16 MiB  " (m < 16384 ? "met" : "MISSED") }')"
  done
}
