#!/usr/bin/env bash
# Takes docs/screenshot-windows.png: Varum2Test.exe under Wine on Xvfb, in a throw-away prefix.
# Wine draws the window's frame itself (no window manager runs). The picture is cut from Xvfb's
# frame buffer file, so nothing beyond Xvfb, Wine and Python is needed.
# Usage: docs/screenshot-windows.sh [path to Varum2Test.exe]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prog=$(realpath "${1:-$here/../build-windows/ui/Varum2Test.exe}")
tmp=$(mktemp -d)
cleanup() {
    WINEPREFIX="$tmp/prefix" wineserver -k 2>/dev/null || true
    [ -z "${xvfb:-}" ] || kill "$xvfb" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir "$tmp/fb"
Xvfb -displayfd 3 -screen 0 800x600x24 -fbdir "$tmp/fb" -nolisten tcp 3>"$tmp/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
DISPLAY=":$(cat "$tmp/display")"
export DISPLAY
wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
# A log path as a user would see it, in a folder that exists (else a box would say so).
mkdir -p "$WINEPREFIX/drive_c/users/operator"
wine reg add 'HKCU\Software\Orvanta\Varum2Test' /v LogFile /t REG_SZ \
    /d 'C:\users\operator\Varum2Test.txt' /f >/dev/null 2>&1
wine "$prog" >/dev/null 2>&1 &
program=$!
id=""
for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name '^Varum2 Test$' 2>/dev/null | head -n 1) && [ -n "$id" ] && break
    sleep 0.1
done
sleep 1 # drawn
eval "$(xdotool getwindowgeometry --shell "$id")"
python3 - "$tmp/fb/Xvfb_screen0" "$here/screenshot-windows.png" "$X" "$Y" "$WIDTH" "$HEIGHT" <<'EOT'
# The window's rectangle of the frame buffer (XWD, 32 bits a pixel) as an RGB PNG.
import struct, sys, zlib
src, dst = sys.argv[1], sys.argv[2]
x0, y0, w, h = map(int, sys.argv[3:7])
d = open(src, 'rb').read()
f = struct.unpack('>25I', d[:100])
header, bpp, bpl, ncolors = f[0], f[11], f[12], f[19]
assert bpp == 32, bpp
off = header + ncolors * 12
rows = []
for y in range(y0, y0 + h):
    line = d[off + y * bpl + x0 * 4:off + y * bpl + (x0 + w) * 4]
    rows.append(b'\0' + b''.join(bytes((line[i + 2], line[i + 1], line[i]))
                                 for i in range(0, len(line), 4)))
def chunk(kind, body):
    crc = zlib.crc32(kind + body) & 0xffffffff
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', crc)
png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) +
       chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b''))
open(dst, 'wb').write(png)
EOT
xdotool windowfocus --sync "$id" key Escape
wait "$program"
echo "wrote $here/screenshot-windows.png"
