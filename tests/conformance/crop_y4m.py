# Cuts a smaller YUV4MPEG2 4:2:0 clip out of a larger one: the top-left W x H of
# the first N frames.   crop_y4m.py IN.y4m OUT.y4m W H N
import sys
src, dst, w, h, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
data = open(src, 'rb').read()
end = data.index(b'\n')
tags = data[:end].split(b' ')
W = int([t for t in tags if t.startswith(b'W')][0][1:])
H = int([t for t in tags if t.startswith(b'H')][0][1:])
out = [b' '.join([b'W%d' % w if t.startswith(b'W') else b'H%d' % h if t.startswith(b'H') else t for t in tags]) + b'\n']
pos = end + 1
for _ in range(n):
    assert data[pos:pos + 6] == b'FRAME\n'
    pos += 6
    out.append(b'FRAME\n')
    for pw, ph, cw, ch in ((W, H, w, h), (W // 2, H // 2, w // 2, h // 2), (W // 2, H // 2, w // 2, h // 2)):
        plane = data[pos:pos + pw * ph]
        out.extend(plane[r * pw:r * pw + cw] for r in range(ch))
        pos += pw * ph
open(dst, 'wb').write(b''.join(out))
