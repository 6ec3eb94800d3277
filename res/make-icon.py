#!/usr/bin/env python3
# Makes the Windows icon IDR_MAINFRAME from the pictures in res/icons: 16, 24, 32 and 48 pixels
# in 16 colours (the VGA palette), in 256 colours (a 6x6x6 colour cube and greys) and in 32-bit
# colour, and 256 pixels in 32-bit colour (as PNG): 13 images. The colours are reduced here, to
# the nearest colour of the palette with the transparency cut at half; icotool (icoutils) encodes
# each depth, and the three files are joined into one icon.
# Usage: make-icon.py OUT.ico ICON-16.png ICON-24.png ICON-32.png ICON-48.png ICON-256.png
import os
import struct
import subprocess
import sys
import tempfile
import zlib

VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
       (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
CUBE = ([(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)] +
        [(v, v, v) for v in range(8, 248, 10)])


def read_png(path):
    """An 8-bit RGBA PNG without interlacing: width, height and rows of bytes."""
    data = open(path, 'rb').read()
    pos, idat = 8, b''
    while pos < len(data):
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + size]
        if kind == b'IHDR':
            width, height, depth, ctype, _, _, interlace = struct.unpack('>IIBBBBB', body)
            if (depth, ctype, interlace) != (8, 6, 0):
                sys.exit(f'{path}: not an 8-bit RGBA PNG without interlacing')
        elif kind == b'IDAT':
            idat += body
        pos += 12 + size
    raw, stride = zlib.decompress(idat), width * 4
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, rows


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return (struct.pack('>I', len(body)) + kind + body +
                struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff))
    pixels = b''.join(b'\0' + bytes(row) for row in rows)
    open(path, 'wb').write(b'\x89PNG\r\n\x1a\n' +
                           chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0)) +
                           chunk(b'IDAT', zlib.compress(pixels, 9)) + chunk(b'IEND', b''))


def reduce(src, dst, palette):
    width, height, rows = read_png(src)
    for row in rows:
        for x in range(0, len(row), 4):
            if row[x + 3] < 128:
                row[x:x + 4] = bytes(4)
                continue
            near = min(palette, key=lambda p: sum((p[i] - row[x + i]) ** 2 for i in range(3)))
            row[x:x + 4] = bytes((*near, 255))
    write_png(dst, width, height, rows)


def join(icons, out):
    """One icon of the images of several, in their order."""
    entries, images = [], []
    for path in icons:
        data = open(path, 'rb').read()
        count = struct.unpack('<H', data[4:6])[0]
        for i in range(count):
            entry = data[6 + 16 * i:22 + 16 * i]
            size, offset = struct.unpack('<II', entry[8:16])
            entries.append(entry[:8])
            images.append(data[offset:offset + size])
    offset = 6 + 16 * len(entries)
    head = struct.pack('<HHH', 0, 1, len(entries))
    for entry, image in zip(entries, images):
        head += entry + struct.pack('<II', len(image), offset)
        offset += len(image)
    open(out, 'wb').write(head + b''.join(images))


def main():
    out, small, large = sys.argv[1], sys.argv[2:-1], sys.argv[-1]
    with tempfile.TemporaryDirectory() as tmp:
        parts = []
        for bits, palette in ((4, VGA), (8, CUBE)):
            reduced = []
            for png in small:
                reduced.append(os.path.join(tmp, f'{bits}-{os.path.basename(png)}'))
                reduce(png, reduced[-1], palette)
            parts.append(os.path.join(tmp, f'{bits}.ico'))
            subprocess.run(['icotool', '-c', '-b', str(bits), '-o', parts[-1], *reduced],
                           check=True)
        parts.append(os.path.join(tmp, '32.ico'))
        subprocess.run(['icotool', '-c', '-o', parts[-1], *small, '-r', large], check=True)
        join(parts, out)


main()
