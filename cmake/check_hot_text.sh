#!/bin/sh
# Run by the <target>_hot_text test: check_hot_text.sh FILE LIST. Every
# function LIST names that FILE defines lies in FILE's .text.hot section,
# main among them.
set -eu
file=$1
list=$2
read -r addr size <<EOS
$(readelf -SW "$file" | awk 'match($0, /\] \.text\.hot /) { split(substr($0, RSTART + RLENGTH), f, " "); print f[2], f[4] }')
EOS
[ -n "${addr:-}" ] || { echo "$file has no .text.hot section"; exit 1; }
lo=$(printf '%016x' $((0x$addr)))
hi=$(printf '%016x' $((0x$addr + 0x$size)))
nm --defined-only "$file" | awk -v lo="$lo" -v hi="$hi" -v list="$list" '
  BEGIN { while ((getline line < list) > 0) if (line !~ /^#/ && line != "") want[line] = 1 }
  ($2 ~ /^[tTwW]$/) && ($3 in want) {
    named++
    # Compared as text: awk would read an address such as 0e91 as a number.
    at = "" $1
    if (at < "" lo || at >= "" hi) { outside++; if (outside <= 10) print "outside .text.hot: " $3 }
    if ($3 == "main") hasMain = 1
  }
  END {
    printf "%d listed functions defined, %d outside .text.hot (%s to %s)\n", named, outside, lo, hi
    if (outside > 0) exit 1
    if (!hasMain) { print "main is not in the list or not in .text.hot"; exit 1 }
  }'
