#!/bin/sh
# Checks the addon's dynamic section: it needs the framework and platform
# libraries, finds them beside itself, and links neither the engine library
# nor node (node's symbols come from the executable that loads it).
set -u
addon=${1:?usage: check-addon.sh <tolvanPlayerCore.node>}
dyn=$(readelf -d "$addon") || { echo "readelf failed on $addon"; exit 1; }
status=0
needed=$(printf '%s\n' "$dyn" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for lib in libTolvanPlayer libtolvanplatform; do
  printf '%s\n' "$needed" | grep -q "^$lib\.so" || { echo "missing NEEDED $lib"; status=1; }
done
for lib in libvlc.so.5 libnode; do
  printf '%s\n' "$needed" | grep -q "^$lib" && { echo "unexpected NEEDED $lib"; status=1; }
done
runpath=$(printf '%s\n' "$dyn" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
[ "$runpath" = '$ORIGIN' ] || { echo "RUNPATH is '$runpath', expected '\$ORIGIN'"; status=1; }
printf '%s\n' "$needed" | sed 's/^/NEEDED /'
echo "RUNPATH $runpath"
[ $status -eq 0 ] && echo "ok"
exit $status
