#!/bin/sh
# Starts or stops the stand-in crash-ingestion service of the upload tests.
# It runs on the host side, listens on 127.0.0.1 on a port of the system's
# choosing (written to DIRECTORY/port) and ends by itself after a while.
# Where the system lets it (as root), DIRECTORY/readonly is a read-only view
# of DIRECTORY/writable, for the tests of a dump folder that cannot be written.
# Usage: receiver-fixture.sh start|stop DIRECTORY
set -eu
action=$1
dir=$2
python=/usr/bin/python3
[ -x "$python" ] || python=python3
case "$action" in
start)
  if [ -f "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; fi
  umount "$dir/readonly" 2>/dev/null || true
  rm -rf "$dir"
  mkdir -p "$dir/writable" "$dir/readonly"
  if ! { mount --bind "$dir/writable" "$dir/readonly" && mount -o remount,ro,bind "$dir/readonly"; } 2>/dev/null; then
    umount "$dir/readonly" 2>/dev/null || true
    rmdir "$dir/readonly"
  fi
  # Away from CTest's pipes, so that the fixture step ends at once.
  setsid "$python" "$(dirname "$0")/receiver.py" --dir "$dir" --lifetime 1800 \
    </dev/null >"$dir/receiver.log" 2>&1 &
  i=0
  while [ ! -f "$dir/port" ]; do
    i=$((i + 1))
    if [ $i -gt 200 ]; then echo "receiver did not start" >&2; cat "$dir/receiver.log" >&2; exit 1; fi
    sleep 0.05
  done
  echo "receiver on 127.0.0.1:$(cat "$dir/port")"
  ;;
stop)
  if [ -f "$dir/pid" ]; then kill "$(cat "$dir/pid")" 2>/dev/null || true; rm -f "$dir/pid"; fi
  umount "$dir/readonly" 2>/dev/null || true
  ;;
esac
