#!/usr/bin/env bash
# The picture tool saves a whole window whose caret blinks, whether the
# window was up before the tool started or appears only after it did.
# Runs on an X display (ctest starts it under xvfb-run).
# Usage: screen_picture_test.sh <vane-screen-picture> <vane-blinking-window>
set -euo pipefail
tool=$1
window=$2
work=$(mktemp -d)
pid=""
finish() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

# The size a PNG file's header gives.
png_size() {
  python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read(24)
print("%dx%d" % struct.unpack(">II", d[16:24]))' "$1"
}

failed=0
# name, the window's delay (ms), whether the tool waits for the window first
for case in "window-first 0 yes" "tool-first 1500 no"; do
  read -r name delay first <<<"$case"
  "$window" "$delay" >"$work/$name.out" &
  pid=$!
  if [ "$first" = yes ]; then
    # Up, painted and blinking before the tool starts.
    for _ in $(seq 1200); do
      grep -q shown "$work/$name.out" && break
      sleep 0.1
    done
    grep -q shown "$work/$name.out" || { echo "$name: the window never showed"; exit 1; }
  fi
  if "$tool" "$work/$name.png" "$pid" 20; then
    size=$(png_size "$work/$name.png")
    if [ "$size" = 360x140 ]; then
      echo "$name: saved the whole window ($size)"
    else
      echo "$name: saved $size instead of the 360x140 window"
      failed=1
    fi
  else
    echo "$name: the tool saved no picture"
    failed=1
  fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
done
exit "$failed"
