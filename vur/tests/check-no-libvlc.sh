#!/bin/sh
# Fails when one of the given binaries needs Debian's libvlc.so.5: the
# engine layer links libvlccore only.
status=0
for f in "$@"; do
  if [ ! -f "$f" ]; then
    echo "missing: $f"; status=1; continue
  fi
  if readelf -d "$f" | grep -q 'NEEDED.*\[libvlc\.so\.5\]'; then
    echo "FAIL: $f needs libvlc.so.5"; status=1
  else
    echo "ok: $f"
  fi
done
exit $status
