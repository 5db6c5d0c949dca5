#!/usr/bin/env python3
"""Doubles the width and height of a 4:2:0 YUV4MPEG2 clip, each sample
repeated in both directions, for speed figures at a size the media folder
does not hold.
  double_y4m.py IN.y4m OUT.y4m
"""
import sys


def double_plane(data, w, h):
    out = bytearray(4 * w * h)
    row = bytearray(2 * w)
    for y in range(h):
        src = data[y * w:(y + 1) * w]
        row[0::2] = src
        row[1::2] = src
        o = 2 * y * 2 * w
        out[o:o + 2 * w] = row
        out[o + 2 * w:o + 4 * w] = row
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    end = data.index(b"\n")
    fields = data[:end].split(b" ")
    if fields[0] != b"YUV4MPEG2":
        sys.exit("not a YUV4MPEG2 file: " + sys.argv[1])
    w = h = 0
    header = []
    for field in fields:
        if field.startswith(b"W"):
            w = int(field[1:])
            field = b"W%d" % (2 * w)
        elif field.startswith(b"H"):
            h = int(field[1:])
            field = b"H%d" % (2 * h)
        header.append(field)
    if w <= 0 or h <= 0 or w % 2 or h % 2:
        sys.exit("unsupported size %dx%d" % (w, h))
    cw, ch = w // 2, h // 2
    frame = w * h + 2 * cw * ch
    with open(sys.argv[2], "wb") as out:
        out.write(b" ".join(header) + b"\n")
        pos = end + 1
        while pos < len(data):
            line_end = data.index(b"\n", pos)
            if not data.startswith(b"FRAME", pos):
                sys.exit("bad frame header at byte %d" % pos)
            pos = line_end + 1
            if pos + frame > len(data):
                sys.exit("truncated frame at byte %d" % pos)
            out.write(b"FRAME\n")
            planes = ((0, w, h), (w * h, cw, ch), (w * h + cw * ch, cw, ch))
            for off, pw, ph in planes:
                out.write(double_plane(data[pos + off:pos + off + pw * ph], pw, ph))
            pos += frame


if __name__ == "__main__":
    main()
