# An Annex B stream without its SEI units, for comparing streams whose
# version text differs only in the options that do not shape the stream
# (the thread count).
#   strip_sei.py IN.264 OUT.264
import sys
data = open(sys.argv[1], 'rb').read()
starts = []
i = data.find(b'\x00\x00\x01')
while i >= 0:
    starts.append(i + 3)
    i = data.find(b'\x00\x00\x01', i + 3)
out = []
for k, s in enumerate(starts):
    end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
    unit = data[s:end].rstrip(b'\x00') if k + 1 < len(starts) else data[s:end]
    if unit and (unit[0] & 0x1f) != 6:
        out.append(b'\x00\x00\x00\x01' + unit)
open(sys.argv[2], 'wb').write(b''.join(out))
