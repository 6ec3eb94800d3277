#!/usr/bin/env bash
# The desktop program's start-up time to its first shown window, its resident memory once idle,
# and its CPU use over 10 s while it monitors a silent port, under Xvfb with a throw-away home.
#   docs/measure.sh [path to Varum2Test] [silent port, default ttyS0]
# The silent-port figure needs a serial port that the program lists and may open.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prog=$(realpath "${1:-$here/../build/ui/Varum2Test}")
port=${2:-ttyS0}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/config/Orvanta"
conf="$tmp/config/Orvanta/$(basename "$prog").conf"
cat > "$tmp/measure.sh" <<EOT
set -e
export HOME=$tmp XDG_CONFIG_HOME=$tmp/config QT_QPA_PLATFORM=xcb
ticks=\$(getconf CLK_TCK)
cpu() { awk '{ print \$14 + \$15 }' /proc/\$1/stat; }
for run in 1 2 3 4 5; do
    t0=\$(date +%s%N)
    "$prog" 2>/dev/null & pid=\$!
    until xdotool search --onlyvisible --name '^Varum2 Test\$' >/dev/null 2>&1; do :; done
    t1=\$(date +%s%N)
    sleep 3
    echo "run \$run: window shown after \$(( (t1 - t0) / 1000000 )) ms; idle \$(grep VmRSS /proc/\$pid/status | tr -s ' \t' ' ')"
    kill -TERM \$pid; wait \$pid
done
printf '[General]\nPort=%s\nSpeed=115200\nLogFile=%s\n' "$port" "$tmp/silent.txt" > "$conf"
"$prog" 2>/dev/null & pid=\$!
wid=\$(timeout 20 xdotool search --sync --onlyvisible --name '^Varum2 Test\$' | head -n 1)
eval "\$(xdotool getwindowgeometry --shell "\$wid")"
# Start: 7,141 50x14 in the 215x161 dialog units of the template.
xdotool mousemove --window "\$wid" \$((WIDTH * 32 / 215)) \$((HEIGHT * 148 / 161)) click 1
sleep 2
grep -q "port opened" "$tmp/silent.txt" || { echo "monitoring of $port did not start"; kill -TERM \$pid; exit 1; }
c0=\$(cpu \$pid); t0=\$(date +%s%N)
sleep 10
c1=\$(cpu \$pid); t1=\$(date +%s%N)
awk -v c=\$((c1 - c0)) -v hz=\$ticks -v ns=\$((t1 - t0)) \
    'BEGIN { printf "monitoring silent $port: %.2f %% of a core over %.1f s (%d ticks)\n", 100 * c / hz / (ns / 1e9), ns / 1e9, c }'
kill -TERM \$pid; wait \$pid
EOT
xvfb-run -a -s "-screen 0 1024x768x24" bash "$tmp/measure.sh"
