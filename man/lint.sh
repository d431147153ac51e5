#!/usr/bin/env bash
# Renders each man page given and fails on any warning: mandoc's lint
# (style messages included) where mandoc is installed, and groff's own
# warnings through man.
#
#   bash man/lint.sh PAGE...
set -uo pipefail
if (($# == 0)); then
  echo "usage: $0 PAGE..." >&2
  exit 2
fi
status=0
havemandoc=0
command -v mandoc >/dev/null 2>&1 && havemandoc=1
# mandoc checks each .Xr against the manual tree it is given. These pages
# refer to one another, so they get a tree of their own, indexed here, and
# nothing else: what the machine has installed (an older copy of these very
# pages, or a stale mandoc.db beside them) does not change the verdict.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
for page in "$@"; do
  section=${page##*.}
  mkdir -p "$tree/man$section"
  cp "$page" "$tree/man$section/"
done
if ((havemandoc)) && command -v makewhatis >/dev/null 2>&1; then
  makewhatis "$tree" || status=1
fi
for page in "$@"; do
  if ((havemandoc)); then
    out=$(MANPATH=$tree mandoc -T lint -W style "$page" 2>&1)
    if (($? != 0)) || [[ -n $out ]]; then
      printf 'mandoc lint, %s:\n%s\n' "$page" "$out"
      status=1
    fi
  fi
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l "$page" 2>&1 >/dev/null)
  if (($? != 0)) || [[ -n $out ]]; then
    printf 'man --warnings, %s:\n%s\n' "$page" "$out"
    status=1
  fi
  # A page that renders to nothing is no page.
  if ! LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "NAME"; then
    echo "$page: renders without a NAME section"
    status=1
  fi
done
if ((status == 0)); then
  echo "lint: $# man pages, no warnings$( ((havemandoc)) || echo ' (groff only; mandoc not installed)')"
fi
exit $status
