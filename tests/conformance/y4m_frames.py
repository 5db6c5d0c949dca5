# The raw I420 frames of a YUV4MPEG2 file (FRAME headers dropped), the first N.
#   y4m_frames.py IN.y4m OUT.yuv N
import sys
data = open(sys.argv[1], 'rb').read()
n = int(sys.argv[3])
end = data.index(b'\n')
tags = data[:end].split(b' ')
W = int([t for t in tags if t.startswith(b'W')][0][1:])
H = int([t for t in tags if t.startswith(b'H')][0][1:])
size = W * H * 3 // 2
out, pos = [], end + 1
for _ in range(n):
    pos = data.index(b'\n', pos) + 1
    out.append(data[pos:pos + size])
    pos += size
open(sys.argv[2], 'wb').write(b''.join(out))
