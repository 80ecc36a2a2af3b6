#!/bin/sh
# Compiler launcher of the benchmark checks: -fsyntax-only writes no object, so once the check passes the
# object it names is made, empty, and the check runs again only when its inputs change.
set -e
"$@"
previous=
for word in "$@"; do
    [ "$previous" = "-o" ] && object=$word
    previous=$word
done
[ -n "${object:-}" ] && touch "$object"
