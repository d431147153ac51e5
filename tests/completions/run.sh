#!/usr/bin/env bash
# The bash completion of every program, sourced as bash-completion sources
# it and asked as the shell asks it: plug-in names from ./vaultmods/ciphers
# and from the plug-in directory installed beside the program (through a
# symbolic link to the program, too), options, rounds, and only
# directories for the directory arguments.
#
#   bash tests/completions/run.sh COMPLETIONS_DIR PLUGIN_RELDIR
set -uo pipefail
if (($# != 2)); then
  echo "usage: $0 COMPLETIONS_DIR PLUGIN_RELDIR" >&2
  exit 2
fi
completions=$(cd "$1" && pwd) || exit 2
reldir=$2
failures=0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A made-up install: a program and two plug-ins in its plug-in directory,
# a link to the program elsewhere, and a working directory with its own
# vaultmods/ciphers (a plug-in of a dotted name, one of a name with a space,
# and a file that is no .dll).
mkdir -p "$work/prefix/bin" "$work/prefix/bin/$reldir" "$work/links" \
         "$work/here/vaultmods/ciphers" "$work/here/crypted dir" "$work/here/restored"
for program in unvault vaultpack vaultls vaultcheck vaultgen vaultverify; do
  printf '#!/bin/sh\n' > "$work/prefix/bin/$program"
  chmod +x "$work/prefix/bin/$program"
  ln -s "$work/prefix/bin/$program" "$work/links/$program"
done
touch "$work/prefix/bin/$reldir/aes.dll" "$work/prefix/bin/$reldir/blowfish.dll"
touch "$work/here/vaultmods/ciphers/my.aes.dll" "$work/here/vaultmods/ciphers/two words.dll" \
      "$work/here/vaultmods/ciphers/notes.txt"
touch "$work/here/my.key" "$work/here/crypted dir/.v000001"
cd "$work/here" || exit 1

# complete PROGRAM_FILE WORDS...: the sorted candidates for the last word.
complete_words() {
  local file=$1
  shift
  (
    . "$completions/$file" || exit 1
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    local function
    function=$(complete -p "$file" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    "$function"
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd '|'
  )
}

# expect WHAT WANT FILE WORDS...: the candidates, joined by '|', are WANT.
expect() {
  local what=$1 want=$2
  shift 2
  local got
  got=$(complete_words "$@")
  if [[ $got == "$want" ]]; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    echo "    got:  $got"
    echo "    want: $want"
    failures=$((failures + 1))
  fi
}

P=$work/prefix/bin
L=$work/links
expect "unvault: every plug-in it would find by name" \
  "aes|blowfish|my.aes|two words" unvault "$P/unvault" ""
expect "unvault: names by prefix" "blowfish" unvault "$P/unvault" "b"
expect "unvault through a link: the linked program's plug-in directory" \
  "aes|blowfish|my.aes|two words" unvault "$L/unvault" ""
PATH="$P:$PATH" expect "unvault on PATH, named bare" "aes|blowfish|my.aes|two words" \
  unvault unvault ""
expect "a program not found: ./vaultmods/ciphers alone" "my.aes|two words" \
  unvault vaultnosuchprogram ""
expect "unvault: no name begins with the word: directories" "vaultmods" unvault "$P/unvault" "vaultm"
expect "unvault: a word with a '/' is a path" "vaultmods/ciphers" unvault "$P/unvault" "vaultmods/c"
expect "unvault: a path to a module" "vaultmods/ciphers/my.aes.dll" \
  unvault "$P/unvault" "vaultmods/ciphers/my"
expect "unvault: options" "--|--dry-run|--exclude|--help|--json|--no-manifest|--only|--quiet|--version" \
  unvault "$P/unvault" "--"
expect "unvault: after an option, the others" "--|--dry-run|--exclude|--json|--no-manifest|--only|--quiet" \
  unvault "$P/unvault" --quiet "--"
expect "unvault: an --exclude pattern offers nothing" "" unvault "$P/unvault" -q --exclude ""
expect "unvault: after -n and --exclude PATTERN, the cipher" "aes|blowfish|my.aes|two words" \
  unvault "$P/unvault" -n --exclude "*.o" ""
expect "unvault: after --no-manifest, the cipher" "aes|blowfish|my.aes|two words" \
  unvault "$P/unvault" --no-manifest ""
expect "unvault: an --only path offers nothing" "" unvault "$P/unvault" --only ""
expect "unvault: after --only PATH, the cipher" "aes|blowfish|my.aes|two words" \
  unvault "$P/unvault" --only docs --dry-run ""
expect "unvault: after options, the rounds" "1|10" \
  unvault "$P/unvault" --only docs --quiet aes my.key "1"
expect "unvault: after --, no option" "" unvault "$P/unvault" -- "--"
expect "unvault: after options, the decoded data path" "restored" \
  unvault "$P/unvault" --dry-run -- aes my.key 3 "crypted dir" "r"
expect "unvault: -h" "-h" unvault "$P/unvault" "-h"
expect "unvault: the key is a file" "my.key" unvault "$P/unvault" aes "my"
expect "unvault: rounds 1 to 10" "1|10" unvault "$P/unvault" aes my.key "1"
expect "unvault: the crypted data path is a directory" "crypted dir" \
  unvault "$P/unvault" aes my.key 3 "cr"
expect "unvault: no file for a directory argument" "" unvault "$P/unvault" aes my.key 3 "my"
expect "unvault: nothing after the fifth argument" "" \
  unvault "$P/unvault" aes my.key 3 crypted restored ""
expect "vaultpack: plug-ins" "aes|blowfish|my.aes|two words" vaultpack "$P/vaultpack" ""
expect "vaultpack: the source is a directory" "restored" vaultpack "$P/vaultpack" aes my.key 3 "re"
expect "vaultpack: options" "--|--dry-run|--exclude|--help|--json|--no-manifest|--only|--quiet|--version" \
  vaultpack "$P/vaultpack" "--"
expect "vaultpack: after options, the cipher" "aes|blowfish|my.aes|two words" \
  vaultpack "$P/vaultpack" --dry-run --exclude build ""
expect "vaultpack: after --no-manifest, the source" "restored" \
  vaultpack "$P/vaultpack" --no-manifest aes my.key 3 "re"
expect "vaultls: --json and the options" "--|--exclude|--help|--json|--only|--version" vaultls "$P/vaultls" "--"
expect "vaultls: after --json, the cipher" "aes|blowfish|my.aes|two words" \
  vaultls "$P/vaultls" --json ""
expect "vaultls: after --json, the rounds" "1|10" vaultls "$P/vaultls" --json aes my.key "1"
expect "vaultls: no second --json" "--|--exclude|--only" vaultls "$P/vaultls" --json "--"
expect "vaultls: after --only PATH, the cipher" "aes|blowfish|my.aes|two words" \
  vaultls "$P/vaultls" --only docs --json ""
expect "vaultverify: the options" "--|--changed|--exclude|--help|--json|--only|--version" \
  vaultverify "$P/vaultverify" "--"
expect "vaultverify: no second --changed" "--|--exclude|--json|--only" \
  vaultverify "$P/vaultverify" --changed "--"
expect "vaultverify: after options, the cipher" "aes|blowfish|my.aes|two words" \
  vaultverify "$P/vaultverify" --only docs --json ""
expect "vaultverify: an --exclude pattern offers nothing" "" \
  vaultverify "$P/vaultverify" --json --exclude ""
expect "vaultverify: after --exclude PATTERN, the cipher" "aes|blowfish|my.aes|two words" \
  vaultverify "$P/vaultverify" --exclude "*.o" ""
expect "unvault: after --json, the cipher" "aes|blowfish|my.aes|two words" \
  unvault "$P/unvault" --json ""
expect "vaultpack: after --json, the cipher" "aes|blowfish|my.aes|two words" \
  vaultpack "$P/vaultpack" --json ""
expect "vaultverify: the crypted data path is a directory" "crypted dir" \
  vaultverify "$P/vaultverify" --changed aes my.key 3 "cr"
expect "vaultverify: the tree is a directory" "restored" \
  vaultverify "$P/vaultverify" aes my.key 3 "crypted dir" "r"
expect "vaultverify: nothing after the tree" "" \
  vaultverify "$P/vaultverify" aes my.key 3 crypted restored ""
expect "vaultcheck: plug-ins" "aes|blowfish|my.aes|two words" vaultcheck "$P/vaultcheck" ""
expect "vaultcheck: the key file" "my.key" vaultcheck "$P/vaultcheck" aes "my."
expect "vaultgen: --random and the options" "--help|--output|--random|--version" vaultgen "$P/vaultgen" "--"
expect "vaultgen: after --random, --output" "--output" vaultgen "$P/vaultgen" --random "--"
expect "vaultgen --random --output: a directory for the file" "restored" \
  vaultgen "$P/vaultgen" --random --output "re"
expect "vaultgen --output FILE: a length" "32" vaultgen "$P/vaultgen" --random -o my.key ""
expect "vaultgen: a word that is no option" "--random|32" vaultgen "$P/vaultgen" ""
expect "vaultgen --random: a length" "32" vaultgen "$P/vaultgen" --random ""

if ((failures)); then
  echo "COMPLETION TEST: $failures check(s) failed"
  exit 1
fi
echo "COMPLETION TEST: OK"
