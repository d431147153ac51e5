#!/usr/bin/env bash
# The README against the programs it describes. The commands of "Using it"
# are taken from README.md itself (the indented block under that heading)
# and run as written, from the built programs in a scratch directory, on a
# copy of the bundled sample tree; then what the README says of them is
# checked: the key, the modes, the round trip, a run again ending with 0.
# Every `make TARGET` the README names is a target of the Makefile, every
# relative link in README.md, docs/ and demo/ leads to a file (and a
# heading, for a #part), and README.md stays under 300 lines.
#
#   bash tests/readme/run.sh SOURCE_DIR BIN_DIR AES_PLUGIN
set -uo pipefail
if (($# != 3)); then
  echo "usage: $0 SOURCE_DIR BIN_DIR AES_PLUGIN" >&2
  exit 2
fi
source=$(cd "$1" && pwd) || exit 2
bin=$(cd "$2" && pwd) || exit 2
aes=$3
readme=$source/README.md
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT

# --- the length
lines=$(wc -l < "$readme")
((lines < 300)) || fail "README.md has $lines lines, not under 300"

# --- the commands of "Using it", as the README gives them
awk '
  /^## / { inside = ($0 == "## Using it"); if (done) exit; next }
  inside && /^    [^ ]/ { print substr($0, 5); seen = 1; next }
  inside && seen && !/^    / { done = 1 }
' "$readme" > "$work/steps.sh"
for program in vaultgen vaultpack vaultls mkdir unvault; do
  grep -q "^$program " "$work/steps.sh" ||
    fail "no $program command in the block under \"## Using it\""
done

mkdir -p "$work/run/vaultmods/ciphers"
cp "$aes" "$work/run/vaultmods/ciphers/aes.dll"
cp -R "$source/demo/sample" "$work/run/mytree"
mkdir "$work/run/mytree/empty-dir"
chmod a-w "$work/run/mytree/docs/letter.txt"
touch -d '2024-05-06 07:08:10' "$work/run/mytree/data/table.csv"

# Each line runs on its own, in order, as a person would type it; the first
# that fails is named with its status and output.
n=0
while IFS= read -r line; do
  n=$((n + 1))
  (cd "$work/run" && PATH="$bin:$PATH" bash -c "$line") > "$work/out.$n" 2>&1
  status=$?
  if ((status != 0)); then
    fail "README step \"$line\" ended with $status:"
    sed 's/^/    /' "$work/out.$n"
    break
  fi
done < "$work/steps.sh"

run=$work/run
if ((failures == 0)); then
  # The key: 32 bytes as 64 lowercase hex digits and one line end, only
  # its owner may read it.
  grep -qxE '[0-9a-f]{64}' "$run/my.key" && (($(wc -l < "$run/my.key") == 1)) ||
    fail "my.key is not one line of 64 hex digits"
  [[ $(stat -c %a "$run/my.key") == 600 ]] || fail "my.key has mode $(stat -c %a "$run/my.key"), not 600"
  [[ $(stat -c %a "$run/restored") == 700 ]] ||
    fail "restored has mode $(stat -c %a "$run/restored"), not 700"

  # What the round-trip table says is kept: contents, names, empty
  # directories, the last-write date, the read-only bit.
  diff -r "$run/mytree" "$run/restored" > "$work/diff" 2>&1 || {
    fail "the restored tree differs from mytree:"
    sed 's/^/    /' "$work/diff"
  }
  [[ -d $run/restored/empty-dir ]] || fail "the empty directory was not restored"
  [[ $(stat -c %Y "$run/restored/data/table.csv") == $(stat -c %Y "$run/mytree/data/table.csv") ]] ||
    fail "data/table.csv lost its last-write date"
  [[ $(stat -c %A "$run/restored/docs/letter.txt") == ?r-* ]] ||
    fail "docs/letter.txt is no longer read-only"

  # vaultls listed the vault, every entry deciphered.
  listing=$(grep -l 'hidden files not deciphered' "$work"/out.* | head -n 1)
  if [[ -z $listing ]]; then
    fail "no step printed vaultls's summary"
  else
    grep -q ' docs/letter.txt$' "$listing" || fail "vaultls did not list docs/letter.txt"
    grep -q '; 0 of [1-9][0-9]* hidden files not deciphered, 0 truncated, 0 with an unsafe path$' \
      "$listing" || fail "vaultls's summary is not a clean one: $(tail -n 1 "$listing")"
  fi

  # "so a run again after an interruption ends with 0": the last step again.
  last=$(grep '^unvault ' "$work/steps.sh" | tail -n 1)
  (cd "$run" && PATH="$bin:$PATH" bash -c "$last") > "$work/again" 2>&1
  status=$?
  ((status == 0)) || fail "\"$last\" run again ended with $status, not 0"
  grep -q "can't create output file" "$work/again" ||
    fail "the run again did not report the files it kept"
fi

# --- every `make TARGET` named in the README is a Makefile target
for target in $(grep -oE '`make [a-z-]+|^    make [a-z-]+' "$readme" | awk '{print $2}' | sort -u); do
  grep -qE "^([a-z-]+ )*$target( [a-z-]+)*:" "$source/Makefile" ||
    fail "README names make $target, which the Makefile does not have"
done

# --- relative links lead somewhere: the file, and the heading of a #part
# (GitHub's anchors: lower case, punctuation dropped, spaces as -).
anchors() {
  grep -E '^#+ ' "$1" | sed -E 's/^#+ //' | tr '[:upper:]' '[:lower:]' |
    sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}
for page in "$readme" "$source"/docs/*.md "$source"/demo/WALKTHROUGH.md; do
  [[ -f $page ]] || continue
  dir=$(dirname "$page")
  while IFS= read -r link; do
    case $link in http*://* | mailto:*) continue ;; esac
    file=${link%%#*}
    part=
    [[ $link == *#* ]] && part=${link#*#}
    target=$page
    [[ -n $file ]] && target=$dir/$file
    if [[ ! -e $target ]]; then
      fail "${page#"$source"/}: link $link leads to no file"
    elif [[ -n $part ]] && ! anchors "$target" | grep -qxF "$part"; then
      fail "${page#"$source"/}: link $link names no heading of ${target#"$source"/}"
    fi
  done < <(grep -oE '\]\([^)]+\)' "$page" | sed -E 's/^\]\(//; s/\)$//')
done

if ((failures != 0)); then
  echo "$failures README check(s) failed"
  exit 1
fi
echo "README: its steps ran and its links lead somewhere"
