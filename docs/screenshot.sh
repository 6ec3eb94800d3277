#!/usr/bin/env bash
# Takes docs/screenshot.png: the desktop program under Xvfb, with a throw-away home and settings.
# Usage: docs/screenshot.sh [path to Varum2Test]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prog=$(realpath "${1:-$here/../build/ui/Varum2Test}")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A log path as a user would see it. Its folder does not exist here: the warning box that says so
# is answered before the picture is taken.
mkdir -p "$tmp/config/Orvanta"
printf '[General]\nLogFile=/home/operator/Varum2Test.txt\n' > "$tmp/config/Orvanta/$(basename "$prog").conf"
cat > "$tmp/shot.sh" <<EOT
set -e
HOME=$tmp XDG_CONFIG_HOME=$tmp/config QT_QPA_PLATFORM=xcb "$prog" &
pid=\$!
for _ in \$(seq 100); do
    id=\$(xdotool search --name '^Varum2 Test\$' 2>/dev/null | head -n 1) && [ -n "\$id" ] && break
    sleep 0.1
done
sleep 1
for box in \$(xdotool search --name "^$(basename "$prog")\$" 2>/dev/null); do
    xdotool windowfocus --sync "\$box" key Return 2>/dev/null || true
done
sleep 1
eval "\$(xdotool getwindowgeometry --shell "\$id")"
import -window root -crop "\${WIDTH}x\${HEIGHT}+\${X}+\${Y}" +repage "$here/screenshot.png"
kill -TERM \$pid
wait \$pid
EOT
xvfb-run -a -s "-screen 0 1024x768x24" bash "$tmp/shot.sh"
echo "wrote $here/screenshot.png"
