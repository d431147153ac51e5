# Rows of the bench table: vaultmount: copies out of the mount, the first
# byte, the peak RSS.
# (Sourced by bench/run.sh: runmount measures, tablemount prints the rows.)
# A copy out of the mount (cp -r) against unvault of the same vault, the
# mount made afresh and untimed before each copy so that no page of it is
# cached; the time to the first byte of one file of a 100,000-entry vault,
# the mount included; the mount's peak RSS once every entry was looked up.
# Where no FUSE mount can be made here the section says so and is left out.
# The same two copies out of passfs, a passthrough FUSE file system of the
# plain tree, are the floor any FUSE file system sits on.

# mountcopy TAG CIPHER KEY TREE: unvault, the serial unvault (cp -r is one
# thread too) and cp -r out of the mount, run by run.
mountcopy() {
  local tag=$1 cipher=$2 key=$3 d=$4
  mkdir -p "$W/mnt"
  mountrun "$cipher" "$key" "$d/crypt" "$W/mnt"
  fresh "$W/cpo"
  cp -r "$W/mnt/." "$W/cpo/"
  unmountrun "$W/mnt"
  if ! diff -r "$d/plain" "$W/cpo" >/dev/null; then
    echo "bench: cp -r out of the mount did not copy the tree correctly ($tag)" >&2
    exit 1
  fi
  for ((run = 0; run < RUNS; run++)); do
    fresh "$W/out"
    measure "$tag.unvault" "$UNVAULT" "$cipher" "$key" 1 "$d/crypt" "$W/out"
    fresh "$W/out"
    measure "$tag.serial" env UNVAULT_THREADS=1 "$UNVAULT" "$cipher" "$key" 1 \
      "$d/crypt" "$W/out"
    fresh "$W/cpo"
    mountrun "$cipher" "$key" "$d/crypt" "$W/mnt"
    measure "$tag.cpr" cp -r "$W/mnt/." "$W/cpo/"
    unmountrun "$W/mnt"
    # The same copy on eight threads, as a parallel copy tool makes it:
    # the directories first, then the files in batches.
    fresh "$W/cpo"
    mountrun "$cipher" "$key" "$d/crypt" "$W/mnt"
    measure "$tag.pcp" bash -c "cd '$W/mnt' && find . -type d -print0 |
      (cd '$W/cpo' && xargs -0 mkdir -p) && find . -type f -print0 |
      xargs -0 -P8 -n 200 cp --parents -t '$W/cpo'"
    unmountrun "$W/mnt"
    if [ -x "$BIN/passfs" ]; then
      fresh "$W/cpo"
      "$BIN/passfs" "$d/plain" "$W/mnt"
      measure "$tag.passcpr" cp -r "$W/mnt/." "$W/cpo/"
      unmountrun "$W/mnt"
      fresh "$W/cpo"
      "$BIN/passfs" "$d/plain" "$W/mnt"
      measure "$tag.passpcp" bash -c "cd '$W/mnt' && find . -type d -print0 |
        (cd '$W/cpo' && xargs -0 mkdir -p) && find . -type f -print0 |
        xargs -0 -P8 -n 200 cp --parents -t '$W/cpo'"
      unmountrun "$W/mnt"
    fi
  done
}

# passrows TAG LABEL: the copies out of vaultmount against the same out of
# the passthrough floor.
passrows() {
  local tag=$1 label=$2 U
  [ -f "$RES/$tag.passcpr.wall" ] || return 0
  U=$RES/$tag.cpr.wall
  row "cp -r out of vaultmount, $label" "$(pair "$U")" "" "passthrough FUSE" \
    "$(pair "$RES/$tag.passcpr.wall")" "$(ratios "$U" "$RES/$tag.passcpr.wall")" \
    "$(aim "$U" "$RES/$tag.passcpr.wall" 1.10)"
  U=$RES/$tag.pcp.wall
  row "xargs -P8 cp out of vaultmount" "$(pair "$U")" "" "passthrough FUSE" \
    "$(pair "$RES/$tag.passpcp.wall")" "$(ratios "$U" "$RES/$tag.passpcp.wall")" \
    "$(aim "$U" "$RES/$tag.passpcp.wall" 1.10)"
}

runmount() {
  MOUNTS=0
  if [ -w /dev/fuse ] && command -v fusermount3 >/dev/null; then
    MOUNTS=1
  fi
  if [ "$MOUNTS" = 1 ]; then
    MOUNTPOINT=$W/mnt
    d=$W/msmall
    mkdir -p "$d/crypt"
    "$BIN/mkdata" tree "$d/plain" "$SMALLCOUNT" "$SMALLMIN" "$SMALLMAX"
    "$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/plain" "$d/crypt" >/dev/null
    warm "$d"
    mountcopy msmall "$PLUG/identity.dll" "$W/identity.key" "$d"
    rm -rf "$d"
    d=$W/maes
    mkdir -p "$d/plain" "$d/crypt"
    "$BIN/mkdata" file "$d/plain/aes.bin" "$AESBYTES"
    "$BIN/vaultpack" "$PLUG/aes.dll" "$W/aes.key" 1 "$d/plain" "$d/crypt" >/dev/null
    warm "$d"
    mountcopy maes "$PLUG/aes.dll" "$W/aes.key" "$d"
    rm -rf "$d"

    d=$W/mmany
    mkdir -p "$d/crypt" "$W/mnt"
    "$BIN/mkdata" tree "$d/plain" 100000 0 1024
    "$BIN/vaultpack" "$PLUG/identity.dll" "$W/identity.key" 1 "$d/plain" "$d/crypt" >/dev/null
    warm "$d"
    first=$(cd "$d/plain" && find . -type f | sort | tail -1)
    for ((run = 0; run < RUNS; run++)); do
      measure mmany.first bash -c "'$BIN/vaultmount' '$PLUG/identity.dll' '$W/identity.key' 1 \
        '$d/crypt' '$W/mnt' && head -c 1 '$W/mnt/$first' >/dev/null"
      unmountrun "$W/mnt"
    done
    # The peak RSS of a mount in the foreground, after a walk of every entry.
    "$BIN/vaultmount" -f "$PLUG/identity.dll" "$W/identity.key" 1 "$d/crypt" "$W/mnt" &
    mountpid=$!
    while ! mountpoint -q "$W/mnt"; do sleep 0.05; done
    find "$W/mnt" -type f | wc -l >"$RES/mmany.count"
    awk '/^VmHWM:/ { print $2 }' "/proc/$mountpid/status" >"$RES/mmany.hwm"
    unmountrun "$W/mnt"
    wait "$mountpid" || true
    rm -rf "$d"
  fi
}

tablemount() {
  if [ "$MOUNTS" = 1 ]; then
    U=$RES/msmall.cpr.wall
    row "cp -r out of vaultmount," "$(pair "$U")" \
      "$(awk -v s="$(best "$U")" -v n="$SMALLCOUNT" 'BEGIN { printf "%.0f files/s", n / s }')" \
      "unvault" "$(pair "$RES/msmall.unvault.wall")" \
      "$(ratios "$U" "$RES/msmall.unvault.wall")" "$(aim "$U" "$RES/msmall.unvault.wall" 2.00)"
    row "  20,000 files of 1-8 KiB" "" "" "UNVAULT_THREADS=1" "$(pair "$RES/msmall.serial.wall")" \
      "$(ratios "$U" "$RES/msmall.serial.wall")" "(one thread each)"
    U=$RES/msmall.pcp.wall
    row "xargs -P8 cp out of vaultmount" "$(pair "$U")" "" \
      "unvault" "$(pair "$RES/msmall.unvault.wall")" \
      "$(ratios "$U" "$RES/msmall.unvault.wall")" "$(aim "$U" "$RES/msmall.unvault.wall" 2.00)"
    U=$RES/maes.cpr.wall
    row "cp -r out of vaultmount," "$(pair "$U")" "$(rate "$U" "$AESBYTES")" \
      "unvault" "$(pair "$RES/maes.unvault.wall")" \
      "$(ratios "$U" "$RES/maes.unvault.wall")" "$(aim "$U" "$RES/maes.unvault.wall" 2.00)"
    row "  256 MiB file, aes" "" "" "UNVAULT_THREADS=1" "$(pair "$RES/maes.serial.wall")" \
      "$(ratios "$U" "$RES/maes.serial.wall")" "(one thread each)"
    passrows msmall "20,000 files"
    passrows maes "256 MiB aes"
    U=$RES/mmany.first.wall
    row "vaultmount 100,000 entries," "$(pair "$U")" "" "" "" "" \
      "$(awk -v s="$(best "$U")" 'BEGIN { printf "< 2 s  %s", (s < 2 ? "met" : "MISSED") }')"
    row "  mount + first byte" "" "" "" "" "" ""
    m=$(cat "$RES/mmany.hwm")
    row "peak RSS, vaultmount," "$(mib "$m")" "" "" "" "" \
      "$(awk -v m="$m" 'BEGIN { print "< 64 MiB  " (m < 65536 ? "met" : "MISSED") }')"
    row "  100,000 entries walked" "($(cat "$RES/mmany.count") files)" "" "" "" "" ""
  else
    row "vaultmount" "(no FUSE mount possible here: left out)" "" "" "" "" ""
  fi
}
