#!/usr/bin/env bash
# The standalone app, started on a display with no sound card, opens its window and keeps
# running; then it is closed. Usage: standalone-opens.sh PATH_TO_APP (needs DISPLAY).
set -uo pipefail
app="$1"
if [ -z "${DISPLAY:-}" ]; then
    echo "no display (run under xvfb-run)"; exit 1
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME="$home" "$app" >"$home/out.txt" 2>&1 &
pid=$!

found=""
for _ in $(seq 1 100); do
    sleep 0.2
    if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid"; rc=$?
        echo "the app exited early with status $rc"; cat "$home/out.txt"; exit 1
    fi
    if xwininfo -root -tree 2>/dev/null | grep -q '"pelmarkmt"'; then
        found=yes; break
    fi
done
if [ -z "$found" ]; then
    echo "no window named pelmarkmt appeared"; kill "$pid"; cat "$home/out.txt"; exit 1
fi
# Still running a while later: the window was drawn and the timers ran.
sleep 2
if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"; echo "the app died after opening its window (status $?)"; cat "$home/out.txt"; exit 1
fi
xwininfo -root -tree | grep '"pelmarkmt"' | head -3
kill -TERM "$pid"
wait "$pid" 2>/dev/null
echo "the standalone app opened its window"
exit 0
