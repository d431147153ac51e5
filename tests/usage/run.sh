#!/usr/bin/env bash
# Each program's own texts against its man page's SYNOPSIS: the usage text
# (no arguments, status 1) and the help text (--help, status 0) give the
# same command line; the arguments that command line names are the ones
# the SYNOPSIS names; every option the help text names is in the SYNOPSIS.
#
#   bash tests/usage/run.sh SOURCE_DIR BIN_DIR
set -uo pipefail
if (($# != 2)); then
  echo "usage: $0 SOURCE_DIR BIN_DIR" >&2
  exit 2
fi
source=$(cd "$1" && pwd) || exit 2
bin=$(cd "$2" && pwd) || exit 2
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# synopsis PAGE: the SYNOPSIS of a man page up to the next section or to a
# line that names another program (vaultmount's fusermount3).
synopsis() {
  awk '/^\.Sh SYNOPSIS/ { on = 1; next }
       /^\.Sh / { on = 0 }
       on && /^\.Nm [^ ]/ { on = 0 }
       on' "$1"
}
# manoptions PAGE: each option of the SYNOPSIS as it renders (.Fl adds one
# dash to each of its words: ".Fl h | \-help" is -h and --help).
manoptions() {
  synopsis "$1" | sed 's/^\.//; s/\\-/-/g' | awk '
    { for (i = 1; i <= NF; i++) if ($i == "Fl") {
        for (j = i + 1; j <= NF && $j !~ /^[A-Z][a-z]$/; j++)
          if ($j != "|") print "-" $j
        i = j - 1 } }' | sort -u
}
# manarguments PAGE: the positional arguments (.Ar not after an option).
manarguments() {
  synopsis "$1" | sed 's/^\.//' | awk '
    { for (i = 1; i <= NF; i++) {
        if ($i == "Fl") { for (i++; i <= NF && $i != "Ar"; i++) ; i++; continue }
        if ($i == "Ar") for (i++; i <= NF && $i !~ /^[A-Z][a-z]$/; i++) print $i
      } }' | sort -u
}
# commandlines PROGRAM FILE: the lines of a text that start with the
# program's name, without a description after " - ".
commandlines() {
  grep "^$1 " "$2" | sed 's/  *- .*//; s/ *$//'
}
# textarguments PROGRAM FILE: the arguments of those lines: each <a b c>
# as a-b-c, or where there are none, each word that is no option.
textarguments() {
  commandlines "$1" "$2" | while IFS= read -r line; do
    if [[ $line == *'<'* ]]; then
      grep -oE '<[^>]+>' <<< "$line" | tr -d '<>' | tr ' ' '-'
    else
      for word in ${line#"$1" }; do
        [[ $word == -* ]] || echo "${word,,}"
      done
    fi
  done | sort -u
}
# textoptions PROGRAM FILE: the options in those lines, and the first column
# of each line that starts with an option ("-h, --help        - ...").
textoptions() {
  {
    commandlines "$1" "$2" | grep -oE '(^| |\[)--?[a-z][a-z-]*' | tr -d ' ['
    grep -E '^-' "$2" | sed 's/   .*//; s/  *- .*//' | tr ',' '\n' | awk '{ print $1 }'
  } | sort -u
}

for program in unvault vaultgen vaultpack vaultls vaultmount vaultcheck vaultverify; do
  page=$source/man/$program.1.in
  "$bin/$program" > "$work/usage" 2>/dev/null
  status=$?
  ((status == 1)) || fail "$program without arguments ended with $status, not 1"
  "$bin/$program" --help > "$work/help" 2>/dev/null
  status=$?
  ((status == 0)) || fail "$program --help ended with $status, not 0"

  # The usage text's command line is the help text's.
  while IFS= read -r line; do
    commandlines "$program" "$work/help" | grep -qxF -- "$line" ||
      fail "$program: the usage text's \"$line\" is not in the help text"
  done < <(commandlines "$program" "$work/usage")

  [[ -n $(commandlines "$program" "$work/help") ]] ||
    fail "$program: the help text has no line that starts with $program"
  if ! diff <(manarguments "$page") <(textarguments "$program" "$work/help") > "$work/diff"; then
    fail "$program: the arguments of the man page's SYNOPSIS (<) and of the help text (>) differ:"
    sed 's/^/    /' "$work/diff"
  fi
  while IFS= read -r option; do
    manoptions "$page" | grep -qxF -- "$option" ||
      fail "$program: the help text names $option, the man page's SYNOPSIS does not"
  done < <(textoptions "$program" "$work/help")
done

if ((failures != 0)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "usage, help and man SYNOPSIS agree"
