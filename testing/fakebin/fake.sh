#!/bin/sh
# Stand-in for an outside program in tests, installed under that program's
# name into a folder that comes first on PATH (see testing/fakebin.h).
#
# Every call is recorded in <folder>/<name>.calls/<n>/ (n counts from 1):
#   args   the arguments, each followed by a NUL byte
#   pid    the process number of this call (written once args is complete)
#   stdin  what the program got on its standard input
# Then the canned answer is given: <name>.hook is sourced when present (it sees
# the arguments as "$@" and the record folder as $call; it may print, wait or
# exit), then <name>.out is printed and the program exits with the number in
# <name>.status (0 when that file is missing).
me=${0##*/}
dir=${0%/*}
mkdir -p "$dir/$me.calls"
n=1
while ! mkdir "$dir/$me.calls/$n" 2>/dev/null; do
    n=$((n + 1))
done
call="$dir/$me.calls/$n"
for a in "$@"; do printf '%s\0' "$a"; done > "$call/args"
echo $$ > "$call/pid"
if [ -t 0 ]; then
    : > "$call/stdin"
else
    cat > "$call/stdin"
fi
if [ -f "$dir/$me.hook" ]; then
    . "$dir/$me.hook"
fi
if [ -f "$dir/$me.out" ]; then
    cat "$dir/$me.out"
fi
status=0
if [ -f "$dir/$me.status" ]; then
    read -r status < "$dir/$me.status"
fi
exit "$status"
