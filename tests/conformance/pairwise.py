#!/usr/bin/env python3
"""Writes tests/conformance/pairwise.txt, the generated rows of the
conformance matrix: a set of encoder settings in which every pair of values
of two main options meets in at least one row.

A pair only counts where both values take effect: B-frame options (direct
prediction, weighted B) do nothing without B-frames, so such rows leave them
out and cover none of their pairs. Rows in which the encoder would silently
replace a value by another one (see REPLACED) are never written: their pairs
would be counted but not tried. The pairs that no row can hold are listed in
the table's header.

The rows come from a greedy cover: each new row starts from an uncovered
pair of the two options with the most uncovered pairs left, and every other
option takes the value that covers the most uncovered pairs with the values
already chosen, ties going to the value used least so far, then to the
first. Same input, same table: nothing here depends on hashing or time.

Table lines: name|frames|threads|options, read by matrix.sh.

Usage: python3 tests/conformance/pairwise.py [output]
(default: tests/conformance/pairwise.txt beside this script).
"""
import itertools
import os
import sys

# Option, its values in table order, and the command-line text of each.
AXES = [
    ('me', ['dia', 'hex', 'umh', 'esa', 'tesa']),
    ('subme', [str(s) for s in range(10)]),
    ('ref', ['1', '3', '3+mixed', '5', '5+mixed']),
    ('bframes', ['0', '1', '3', '3+pyramid', '16', '16+pyramid']),
    ('direct', ['none', 'spatial', 'temporal', 'auto']),
    ('weightb', ['off', 'on']),
    ('partitions', ['none', 'all', 'default']),
    ('8x8dct', ['off', 'on']),
    ('entropy', ['cavlc', 'cabac']),
    ('trellis', ['0', '1', '2']),
    ('scan', ['progressive', 'interlaced']),
    ('rc', ['qp', 'crf', 'abr', 'abr+vbv', 'lossless']),
    ('threads', ['1', '2', '8']),
]
NAMES = [a for a, _ in AXES]
AX = {a: i for i, a in enumerate(NAMES)}
VALUES = [v for _, v in AXES]

# Frames per row by B-frame count: enough for a full run of B-frames and a
# P frame after it, few enough to keep the table quick under emulation.
FRAMES = {'0': 8, '1': 10, '3': 12, '16': 20}


def inert(row):
    """Options that do nothing in `row` (a dict option -> value)."""
    if row.get('bframes') == '0':
        return {'direct', 'weightb'}
    return set()


# Settings the encoder replaces by others at open: a row holding one would
# not try what it says.
REPLACED = [
    ("interlacing turns esa and tesa into umh",
     lambda r: r['scan'] == 'interlaced' and r['me'] in ('esa', 'tesa')),
    ("interlacing turns temporal and automatic direct prediction into spatial",
     lambda r: r['scan'] == 'interlaced' and r['direct'] in ('temporal', 'auto')),
    ("subme 0 turns temporal and automatic direct prediction into spatial",
     lambda r: r['subme'] == '0' and r['direct'] in ('temporal', 'auto')),
    ("tesa below subme 2 and in lossless coding is esa",
     lambda r: r['me'] == 'tesa' and (r['subme'] in ('0', '1') or r['rc'] == 'lossless')),
    ("trellis needs CABAC and lossy coding",
     lambda r: r['trellis'] != '0' and (r['entropy'] == 'cavlc' or r['rc'] == 'lossless')),
    ("lossless CAVLC drops the 8x8 transform",
     lambda r: r['rc'] == 'lossless' and r['entropy'] == 'cavlc' and r['8x8dct'] == 'on'),
]


def replaced(row):
    """Whether the encoder would replace a value of the complete or partial
    `row`; a rule is tested only once every option it reads is set (an
    unset one stops it with KeyError), and reads inert options as None."""
    dead = inert(row)
    for _, rule in REPLACED:
        try:
            if rule({k: (None if k in dead else v) for k, v in row.items()}):
                return True
        except KeyError:
            pass
    return False


def completable(row, need):
    """Whether `row` can be completed into a row the encoder keeps as it is,
    with the options in `need` in effect."""
    # Whether an option is inert is known once bframes is set.
    if replaced(row) or ('bframes' in row and need & inert(row)):
        return False
    free = [a for a in NAMES if a not in row]
    if not free:
        return True
    a = free[0]
    for v in VALUES[AX[a]]:
        row[a] = v
        ok = completable(row, need)
        del row[a]
        if ok:
            return True
    return False


def pairs_of(row):
    """The pairs `row` covers: ((option, value), (option, value)) in axis order."""
    dead = inert(row)
    live = [a for a in NAMES if a in row and a not in dead]
    return {((a, row[a]), (b, row[b])) for a, b in itertools.combinations(live, 2)}


def all_pairs():
    out = []
    for i, j in itertools.combinations(range(len(AXES)), 2):
        for va in VALUES[i]:
            for vb in VALUES[j]:
                out.append(((NAMES[i], va), (NAMES[j], vb)))
    return out


def cover():
    feasible, impossible = [], []
    for p in all_pairs():
        (a, va), (b, vb) = p
        (feasible if completable({a: va, b: vb}, {a, b}) else impossible).append(p)
    order = {p: n for n, p in enumerate(feasible)}
    uncovered = set(feasible)
    used = {(a, v): 0 for a in NAMES for v in VALUES[AX[a]]}
    rows = []
    while uncovered:
        left = {}
        for (a, _), (b, _) in uncovered:
            left[(a, b)] = left.get((a, b), 0) + 1
        top = max(left, key=lambda k: (left[k], -AX[k[0]], -AX[k[1]]))
        seed = min((p for p in uncovered if (p[0][0], p[1][0]) == top), key=order.get)
        (a, va), (b, vb) = seed
        row, need = {a: va, b: vb}, {a, b}
        # The larger options first: their pairs are the hardest to place.
        for c in sorted((c for c in NAMES if c not in row), key=lambda c: (-len(VALUES[AX[c]]), AX[c])):
            best = None
            for n, v in enumerate(VALUES[AX[c]]):
                row[c] = v
                if completable(dict(row), need):
                    gain = len(pairs_of(row) & uncovered)
                    key = (gain, -used[(c, v)], -n)
                    if best is None or key > best[0]:
                        best = (key, v)
                del row[c]
            assert best, (row, c)
            row[c] = best[1]
        assert not replaced(row) and not (need & inert(row)), row
        got = pairs_of(row) & uncovered
        assert seed in got, (seed, row)
        uncovered -= got
        for c in NAMES:
            used[(c, row[c])] += 1
        rows.append(row)
    return rows, feasible, impossible


def options(row, n):
    """The command line of generated row number `n`."""
    dead = inert(row)
    o = []
    rc = row['rc']
    if rc == 'qp':
        o.append('--qp %d' % (16 + 5 * n % 27))
    elif rc == 'crf':
        o.append('--crf %d' % (18 + 3 * n % 15))
    elif rc == 'lossless':
        o.append('--qp 0')
    else:
        rate = 60 + 20 * (n % 8)
        o.append('--bitrate %d' % rate)
        if rc == 'abr+vbv':
            o.append('--vbv-maxrate %d --vbv-bufsize %d' % (rate * 5 // 4, rate // 2))
    o.append('--me %s --subme %s' % (row['me'], row['subme']))
    ref = row['ref'].split('+')
    o.append('--ref %s' % ref[0] + (' --mixed-refs' if len(ref) > 1 else ''))
    b = row['bframes'].split('+')
    if b[0] != '0':
        o.append('--bframes %s' % b[0] + (' --b-pyramid' if len(b) > 1 else ''))
    if 'direct' not in dead:
        o.append('--direct %s' % row['direct'])
    if 'weightb' not in dead and row['weightb'] == 'on':
        o.append('--weightb')
    if row['partitions'] != 'default':
        o.append('--partitions %s' % row['partitions'])
    if row['8x8dct'] == 'on':
        o.append('--8x8dct')
    if row['entropy'] == 'cavlc':
        o.append('--no-cabac')
    if row['trellis'] != '0':
        o.append('--trellis %s' % row['trellis'])
    if row['scan'] == 'interlaced':
        o.append('--interlaced')
    return ' '.join(o)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, 'pairwise.txt')
    rows, feasible, impossible = cover()
    lines = [
        '# Generated by tests/conformance/pairwise.py: every pair of values of two of these options',
        '# meets in at least one row where both take effect. Do not edit; rerun the script.',
    ]
    for a, v in AXES:
        lines.append('#   %-10s %s' % (a, ' '.join(v)))
    lines.append('# %d rows cover %d pairs; %d pairs cannot be tried:' % (len(rows), len(feasible), len(impossible)))
    lines.append('#   direct prediction and weighted B do nothing without B-frames')
    for why, _ in REPLACED:
        lines.append('#   %s' % why)
    lines.append('# name|frames|threads|options')
    for n, row in enumerate(rows):
        frames = FRAMES[row['bframes'].split('+')[0]]
        lines.append('pair%02d|%d|%s|%s' % (n + 1, frames, row['threads'], options(row, n)))
    with open(out, 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
