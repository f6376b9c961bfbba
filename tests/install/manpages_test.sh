#!/bin/sh
# The manual pages render without a warning from man or groff.
#   manpages_test.sh PAGE...
set -u
for tool in man groff; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed (man-db, groff-base)"; exit 77; }
done
status=0
for page in "$@"; do
  warnings=$( { MANWIDTH=80 man --warnings -l "$page" >/dev/null; } 2>&1
              groff -ww -z -man "$page" 2>&1 )
  if [ -n "$warnings" ]; then
    echo "FAIL: $page:" >&2
    echo "$warnings" >&2
    status=1
  elif [ -z "$(MANWIDTH=80 man -l "$page" 2>/dev/null)" ]; then
    echo "FAIL: $page renders as nothing" >&2
    status=1
  fi
done
exit $status
