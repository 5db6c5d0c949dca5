#!/usr/bin/env python3
"""Inputs of fuzz_calls from readable descriptions (the byte layout is at the
head of calls_fuzz.cpp): the regression inputs (regressions/calls/) and the
seeds (corpus/calls/) as tables below.

  calls_input.py                 rewrites both folders
  calls_input.py --show FILE     prints the make() call of an input (a saved crasher)
"""
import os
import sys

RC = ['qp', 'lossless', 'crf', 'abr', 'pass2', 'pass1', 'crf-no-aq', 'abr-no-aq']
ME = ['dia', 'hex', 'umh', 'esa', 'tesa']
DIRECT = ['none', 'spatial', 'temporal', 'auto']
REFS = [1, 2, 3, 4]
KEYINTS = [1, 2, 3, 5, 8, 12, 250]
TYPES = ['auto', 'idr', 'i', 'p', 'bref', 'b', 'bad6', 'bad-1']
REFUSED = ['reconfig-null', 'no-output', 'no-plane', 'bad-csp']
# Index of each field of `fields` in calls_fuzz.cpp, and the value lists.
FIELDS = ['ref', 'b_bias', 'scenecut', 'deblock', 'deblock_alpha', 'deblock_beta', 'intra', 'inter', 'direct',
          'me_range', 'nr', 'subme', 'trellis', 'chroma_me', 'dct_decimate', 'fast_pskip', 'mixed_refs',
          'psy_rd', 'psy_trellis', 'me', '8x8dct', 'pyramid', 'width', 'threads', 'bframes', 'cabac', 'qp']
INTS = ['min', -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 16, 17, 100, 1000, 'max']
MASKS = [0, 0x1, 0x2, 0x3, 0x10, 0x20, 0x30, 0x100, 0x111, 0x133, 0x123, 0xffffffff]
REALS = [-1.0, 0.0, 0.25, 1.0, 2.0, 10.0, 1e30, 'nan', 'inf', '-inf']
KIND = {'intra': MASKS, 'inter': MASKS, 'psy_rd': REALS, 'psy_trellis': REALS}


def make(size=(32, 32), threads=1, bframes=0, pyramid=0, b_adapt=1, cavlc=0, subme=5, me='hex', dct8=0,
         rc='qp', level=7, vbv=0, refs=1, direct='spatial', weightb=0, mixed_refs=0, trellis=0, keyint=250,
         no_scenecut=0, zones=0, no_last_drain=0, motion=3, words=(), stats=(), calls=(), pool=b''):
    """One input. `calls` is a list of texts: "pic TYPE", "pic TYPE qp=N",
    "run N", "reconfig FIELD=VALUE ...", "drain", "null", "headers", "refuse WHAT",
    "revert". `stats` lists (type, repeat_previous, qp_and_sizes[, direct_and_share])
    records (see write_stats)."""
    w, h = size
    assert 16 <= w <= 64 and 16 <= h <= 48 and w % 2 == 0 and h % 2 == 0
    out = bytearray([(w - 16) // 2, (h - 16) // 2])
    out.append((threads - 1) | bframes << 2 | pyramid << 4 | b_adapt << 5 | cavlc << 7)
    out.append(subme | ME.index(me) << 4 | dct8 << 7)
    assert 0 <= level < 16
    out.append(RC.index(rc) | level << 3 | vbv << 7)
    out.append(REFS.index(refs) | DIRECT.index(direct) << 2 | weightb << 4 | mixed_refs << 5 | trellis << 6)
    out.append(KEYINTS.index(keyint) | no_scenecut << 3 | zones << 4 | no_last_drain << 7)
    out.append(len(words) | motion << 3)
    out += bytes(words)
    if rc == 'pass2':
        out.append(len(stats))
        for t, repeat, b, *high in stats:
            out += bytes(["IiPPBbb?".index(t) | repeat << 3 | (high[0] << 4 if high else 0), b])
    ops = bytearray()
    for c in calls:
        word = c.split()
        if word[0] == 'pic':
            t = TYPES.index(word[1])
            if len(word) > 2:
                ops += bytes([1 | t << 3, int(word[2].split('=')[1]) + 1])
            else:
                ops.append(t << 3)
        elif word[0] == 'run':
            ops.append(5 | (int(word[1]) - 1) << 3)
        elif word[0] == 'reconfig':
            ops += bytes([2, len(word) - 2])
            for change in word[1:]:
                name, value = change.split('=')
                values = KIND.get(name, INTS)
                if value not in ('min', 'max', 'nan', 'inf', '-inf'):
                    value = float(value) if values is REALS else int(value, 0)
                ops += bytes([FIELDS.index(name), values.index(value)])
        elif word[0] == 'drain':
            ops.append(3)
        elif word[0] == 'null':
            ops.append(4)
        elif word[0] == 'headers':
            ops.append(4 | 1 << 3)
        elif word[0] == 'refuse':
            ops.append(6 | REFUSED.index(word[1]) << 3)
        elif word[0] == 'revert':
            ops.append(7)
        else:
            raise ValueError(c)
    assert len(ops) < 256
    out.append(len(ops))
    out += ops
    out += pool
    return bytes(out)


# Inputs of faults found before; each must pass once its fault is mended.
REGRESSIONS = {
    # A forced QP 30 frame in a lossless encode was coded without the
    # transform although its QP asks for one: it decoded otherwise.
    'lossless-forced-qp': make(rc='lossless', calls=['pic auto', 'pic p qp=30', 'pic auto', 'pic auto']),
    # subme 0 taken at a reconfiguration or at a zone with frame threads and
    # B-frames: a crash, or a stream that decoded otherwise.
    'reconfig-subme0-threads': make(threads=4, bframes=2, subme=7,
                                    calls=['run 6', 'reconfig subme=0', 'run 10', 'reconfig subme=7', 'run 4']),
    'zone-subme0-threads': make(zones=2, threads=2, bframes=1, calls=['run 10']),
    # A direct mode of -1 accepted at a reconfiguration of an encoder opened
    # with subme 0, read as an index later.
    'reconfig-direct-negative': make(bframes=2, subme=0,
                                     calls=['run 3', 'reconfig direct=-1', 'run 6']),
    'reconfig-direct-negative-threads': make(threads=2, bframes=1, subme=0,
                                             calls=['run 3', 'reconfig direct=-2', 'run 6']),
    # An encode opened with an exhaustive search moved off it by a
    # reconfiguration or a zone: the frames made afterwards had no box sums,
    # which B-frames pointed into and other frame threads searched.
    'reconfig-me-off-esa-threads': make(threads=2, bframes=1, me='esa',
                                        calls=['run 2', 'reconfig me=0', 'run 10']),
    'zone-me-off-esa': make(bframes=1, me='esa', zones=6, calls=['run 12']),
    # Second passes: a record missing (in:2 given twice) under a VBV buffer
    # at four frame threads, row control reading row costs nobody computed;
    # a B-frame slot typed `i`, after which a P-frame read the reference
    # indices of a frame that had none as an index into a table of sixteen
    # (only when fresh memory reads as a large value: see fuzz.sh).
    'pass2-missing-record-vbv-threads': make(size=(64, 48), rc='pass2', level=3, vbv=1, bframes=2, threads=4,
                                             stats=[('I', 0, 10), ('b', 0, 12), ('b', 1, 12), ('P', 0, 10),
                                                    ('b', 0, 12), ('b', 0, 12), ('P', 0, 10)], calls=['run 8']),
    'pass2-b-slot-typed-i': make(rc='pass2', bframes=1, level=5,
                                 stats=[(t, 0, 26) for t in 'IbbPibPbbPbbPbbP'], calls=['run 16']),
    # The same with an I picture asked for among B-frames.
    'forced-i-among-b-frames': make(bframes=2, calls=['pic idr', 'pic b', 'pic bref qp=20', 'pic p', 'pic i qp=40',
                                                      'pic b', 'pic p']),
    # Pictures again after a drain: a hang with frame threads on small
    # pictures, a stream that decoded otherwise at one thread.
    'encode-after-drain-16x16-threads': make(size=(16, 16), threads=2, motion=0,
                                             calls=['run 3', 'drain', 'run 1']),
    'encode-after-drain-32x32-threads': make(size=(32, 32), threads=4, bframes=1,
                                             calls=['run 4', 'drain', 'run 4', 'drain', 'run 2']),
    'encode-after-drain-64x48': make(size=(64, 48), calls=['run 3', 'drain', 'run 3']),
    # The parameter sets asked for between pictures and in a drain: with
    # frame threads the call restarted the output of a frame being written,
    # whose picture never came back.
    'headers-between-pictures-threads': make(size=(48, 32), threads=2, bframes=2,
                                             calls=['run 6', 'headers', 'run 6', 'headers', 'drain']),
    'headers-before-every-picture-4-threads': make(size=(48, 32), threads=4, bframes=2,
                                                   calls=['headers', 'pic auto'] * 12 + ['drain']),
}

# Seeds: one of each kind of call and of each rate control, short.
SEEDS = {
    'plain': make(calls=['run 4']),
    'bframes-threads': make(threads=3, bframes=3, pyramid=1, b_adapt=2, direct='auto', weightb=1,
                            calls=['run 8', 'drain', 'run 4']),
    'forced-types': make(bframes=2, calls=['pic idr', 'pic b', 'pic bref qp=20', 'pic p', 'pic idr qp=40',
                                           'pic bad6', 'pic bad-1', 'pic b', 'pic p']),
    'reconfig': make(threads=2, bframes=1, subme=6,
                     calls=['run 2', 'reconfig ref=2 me_range=16', 'run 2', 'reconfig psy_rd=nan trellis=2',
                            'run 2', 'reconfig inter=0x133 8x8dct=1', 'run 2', 'revert', 'run 2']),
    'refused-calls': make(calls=['pic auto', 'refuse reconfig-null', 'refuse no-output', 'refuse no-plane',
                                 'refuse bad-csp', 'pic auto']),
    'null-calls': make(threads=2, bframes=2, calls=['run 3', 'null', 'run 2', 'null', 'null', 'run 2']),
    'crf-vbv': make(rc='crf', level=6, vbv=1, threads=2, calls=['run 6']),
    'abr-vbv': make(rc='abr', level=4, vbv=1, bframes=1, calls=['run 6', 'pic p qp=20', 'run 2']),
    'abr-no-aq': make(rc='abr-no-aq', level=3, threads=3, bframes=2, calls=['run 8']),
    'pass1': make(rc='pass1', bframes=2, threads=2, calls=['run 8']),
    'pass2': make(rc='pass2', bframes=1, threads=2, level=5,
                  stats=[('I', 0, 26), ('P', 0, 27), ('B', 0, 29), ('P', 0, 27), ('b', 0, 30), ('P', 1, 27)],
                  calls=['run 8']),
    'zones': make(zones=6, threads=2, bframes=1, calls=['run 8']),
    'lossless': make(rc='lossless', size=(24, 20), calls=['run 4']),
    'pool-64x48': make(size=(64, 48), subme=9, me='esa', dct8=1, trellis=2, refs=2, mixed_refs=1,
                       calls=['run 4'], pool=bytes((i * 37) & 255 for i in range(997))),
    'interlaced-cavlc': make(cavlc=1, words=[35], calls=['run 3']),
    # Streams OpenH264 decodes otherwise than the reconstruction while the
    # strict decoder agrees with it: left to the latter (openh264_reach).
    'cavlc-8x8-low-qp': make(size=(38, 22), cavlc=1, dct8=1, level=0, keyint=1, motion=12, calls=['run 16']),
    'jvt-matrices-qp50': make(words=[69], motion=5, calls=['pic i qp=50']),
}


def parse(data):
    """The keyword arguments of make() that write an input acting as `data`."""
    pos = 0

    def nxt():
        nonlocal pos
        pos += 1
        return data[pos - 1] if pos <= len(data) else 0
    w, h, shape, an, rc, refs, gop, words = (nxt() for _ in range(8))
    d = dict(size=(16 + 2 * (w % 25), 16 + 2 * (h % 17)), threads=(shape & 3) + 1, bframes=(shape >> 2) & 3,
             pyramid=(shape >> 4) & 1, b_adapt=((shape >> 5) & 3) % 3, cavlc=shape >> 7, subme=(an & 15) % 10,
             me=ME[((an >> 4) & 7) % 5], dct8=an >> 7, rc=RC[rc & 7], level=(rc >> 3) & 15, vbv=rc >> 7,
             refs=REFS[refs & 3],
             direct=DIRECT[(refs >> 2) & 3], weightb=(refs >> 4) & 1, mixed_refs=(refs >> 5) & 1,
             trellis=((refs >> 6) & 3) % 3, keyint=KEYINTS[min(gop & 7, 6)], no_scenecut=(gop >> 3) & 1,
             zones=(gop >> 4) & 7, no_last_drain=gop >> 7, motion=words >> 3)
    d['words'] = [nxt() for _ in range(words & 7)]
    if d['rc'] == 'pass2':
        d['stats'] = [("IiPPBbb?"[a & 7], (a >> 3) & 1, b, a >> 4)
                      for a, b in ((nxt(), nxt()) for _ in range(nxt() % 33))]
    n = nxt()
    ops, pos = data[pos:pos + n], min(len(data), pos + n)
    d['pool'] = bytes(data[pos:])
    k = 0

    def op():
        nonlocal k
        k += 1
        return ops[k - 1] if k <= len(ops) else 0
    calls = []
    while k < len(ops):
        b = op()
        kind = b & 7
        if kind in (0, 1):
            calls.append(f'pic {TYPES[(b >> 3) & 7]}' + (f' qp={op() % 53 - 1}' if kind == 1 else ''))
        elif kind == 2:
            changes = []
            for _ in range(op() % 4 + 1):
                f = FIELDS[op() % len(FIELDS)]
                values = KIND.get(f, INTS)
                changes.append(f'{f}={values[op() % len(values)]}')
            calls.append('reconfig ' + ' '.join(changes))
        else:
            calls.append({3: 'drain', 4: 'headers' if (b >> 3) & 1 else 'null', 5: f'run {(b >> 3) + 1}', 6: f'refuse {REFUSED[(b >> 3) % 4]}',
                          7: 'revert'}[kind])
    d['calls'] = calls
    return d


def main():
    if len(sys.argv) == 3 and sys.argv[1] == '--show':
        d = parse(open(sys.argv[2], 'rb').read())
        pool = d.pop('pool')
        print('make(' + ', '.join(f'{k}={v!r}' for k, v in d.items()) + f', pool=<{len(pool)} bytes>)')
        return
    here = os.path.dirname(os.path.abspath(__file__))
    for folder, table in (('regressions', REGRESSIONS), ('corpus', SEEDS)):
        d = os.path.join(here, folder, 'calls')
        os.makedirs(d, exist_ok=True)
        for name, data in table.items():
            with open(os.path.join(d, name), 'wb') as f:
                f.write(data)


if __name__ == '__main__':
    main()
