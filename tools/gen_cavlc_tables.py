#!/usr/bin/env python3
"""Writes encoder/cavlc_tables.h, the code tables of the CAVLC writer.

Reads the plain-data tables (one code per line: its symbol, length and value)
and lays them out as the writer indexes them:
  - coeff_token by nC class (0-1, 2-3, 4-7, 8 and more, chroma DC) and
    total_coeff * 4 + trailing_ones; impossible pairs get length 0;
  - total_zeros of 4x4 blocks by total_coeff - 1 and total_zeros, and of the
    chroma DC block the same way;
  - run_before by min(zeros_left, 7) - 1 and run_before;
  - the coded_block_pattern code numbers of intra (4x4 / 8x8) and inter
    macroblocks by (chroma << 4) | luma;
  - the mb_type code numbers of the B types with two lists by partition and
    list pair, and the sub_mb_type code numbers of P and B 8x8 blocks in the
    encoder's own numbering of sub-partitions.

Usage: python3 tools/gen_cavlc_tables.py [table dir] [output]
(defaults: tests/data/h264 and encoder/cavlc_tables.h under the repository).
"""
import os
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, 'tests', 'data', 'h264')
OUT = sys.argv[2] if len(sys.argv) > 2 else os.path.join(TOP, 'encoder', 'cavlc_tables.h')


def rows(name):
    out = []
    with open(os.path.join(SRC, name)) as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            out.append(line.split())
    return out


def code(length, value, bits):
    length, value = int(length), int(value)
    assert len(bits) == length and int(bits, 2) == value, (length, value, bits)
    return (value, length)


# coeff_token: class, trailing ones, total coeff, length, value, bits.
CLASSES = ['0<=nC<2', '2<=nC<4', '4<=nC<8', '8<=nC', 'nC=-1']
coeff_token = [[[(0, 0)] * 4 for _ in range(17)] for _ in CLASSES]
seen = 0
for cls, t1, tc, length, value, bits in rows('cavlc_coeff_token.txt'):
    c, t1, tc = CLASSES.index(cls), int(t1), int(tc)
    assert 0 <= t1 <= min(tc, 3) and coeff_token[c][tc][t1] == (0, 0)
    coeff_token[c][tc][t1] = code(length, value, bits)
    seen += 1
assert seen == 4 * 62 + 14, seen

total_zeros = [[(0, 0)] * 16 for _ in range(15)]
for tc, tz, length, value, bits in rows('cavlc_total_zeros_4x4.txt'):
    tc, tz = int(tc), int(tz)
    assert 1 <= tc <= 15 and 0 <= tz <= 16 - tc
    total_zeros[tc - 1][tz] = code(length, value, bits)
assert all(total_zeros[tc - 1][tz][1] for tc in range(1, 16) for tz in range(17 - tc))

total_zeros_dc = [[(0, 0)] * 4 for _ in range(3)]
for tc, tz, length, value, bits in rows('cavlc_total_zeros_chromadc420.txt'):
    tc, tz = int(tc), int(tz)
    assert 1 <= tc <= 3 and 0 <= tz <= 4 - tc
    total_zeros_dc[tc - 1][tz] = code(length, value, bits)
assert all(total_zeros_dc[tc - 1][tz][1] for tc in range(1, 4) for tz in range(5 - tc))

run_before = [[(0, 0)] * 15 for _ in range(7)]
for zl, run, length, value, bits in rows('cavlc_run_before.txt'):
    z = 7 if zl == '>6' else int(zl)
    run = int(run)
    assert 1 <= z <= 7 and 0 <= run <= (14 if z == 7 else z)
    run_before[z - 1][run] = code(length, value, bits)
assert all(run_before[z - 1][r][1] for z in range(1, 8) for r in range((14 if z == 7 else z) + 1))

cbp_intra = [None] * 48
cbp_inter = [None] * 48
for cbp, intra, inter in rows('cbp_codenum_encode.txt'):
    cbp_intra[int(cbp)] = int(intra)
    cbp_inter[int(cbp)] = int(inter)
assert sorted(cbp_intra) == list(range(48)) and sorted(cbp_inter) == list(range(48))
# The encode table is the inverse of the decode table.
for num, intra, inter in rows('cbp_codenum_decode.txt'):
    assert cbp_intra[int(intra)] == int(num) and cbp_inter[int(inter)] == int(num)

# B mb_type of the list pairs: names B_<l0>_<l1>_16x8 / 8x16 and B_<l>_16x16.
PAIRS = [('L0', 'L0'), ('L0', 'L1'), ('L0', 'Bi'), ('L1', 'L0'), ('L1', 'L1'), ('L1', 'Bi'), ('Bi', 'L0'),
         ('Bi', 'L1'), ('Bi', 'Bi')]
mb_type_b = [[255] * 9 for _ in range(3)]
for fields in rows('mb_type_B.txt'):
    value, name = int(fields[0]), fields[1].split('_')
    if len(name) == 4:
        part = ['16x8', '8x16'].index(name[3])
        mb_type_b[part][PAIRS.index((name[1], name[2]))] = value
    elif len(name) == 3 and name[2] == '16x16' and name[1] != 'Direct':
        mb_type_b[2][PAIRS.index((name[1], name[1]))] = value
assert sum(v != 255 for r in mb_type_b for v in r) == 21

# Sub-partitions in the encoder's order: per list (L0, L1, Bi) the shapes
# 4x4, 8x4, 4x8, 8x8, then direct.
SHAPES = ['4x4', '8x4', '4x8', '8x8']
sub_p = [None] * 4
for fields in rows('sub_mb_type_P.txt'):
    value, name = int(fields[0]), fields[1].split('_')
    assert name[:2] == ['P', 'L0']
    sub_p[SHAPES.index(name[2])] = value
sub_b = [None] * 13
for fields in rows('sub_mb_type_B.txt'):
    value, name = int(fields[0]), fields[1].split('_')
    if name[1] == 'Direct':
        sub_b[12] = value
    else:
        sub_b[4 * ['L0', 'L1', 'Bi'].index(name[1]) + SHAPES.index(name[2])] = value
assert None not in sub_p and None not in sub_b


def ints(values):
    return ', '.join('%d' % v for v in values)


with open(OUT, 'w') as f:
    f.write('// Generated by tools/gen_cavlc_tables.py from the table files in tests/data/h264:\n')
    f.write('// cavlc_coeff_token.txt, cavlc_total_zeros_4x4.txt, cavlc_total_zeros_chromadc420.txt,\n')
    f.write('// cavlc_run_before.txt, cbp_codenum_encode.txt (checked against cbp_codenum_decode.txt),\n')
    f.write('// mb_type_B.txt, sub_mb_type_P.txt and sub_mb_type_B.txt.\n')
    f.write('// Do not edit; rerun the script. Included once, by encoder/cavlc.cpp.\n')
    f.write('#pragma once\n\n')
    f.write('// [nC class][total_coeff * 4 + trailing_ones] {code, length}; length 0: no such pair.\n')
    f.write('const ovik_vlc ovik_coeff_token[5][17 * 4] = {\n')
    for c in range(5):
        f.write('    { // %s, one line per total_coeff\n' % CLASSES[c])
        for tc in range(17):
            f.write('        %s\n' % ' '.join('{%d, %d},' % coeff_token[c][tc][t1] for t1 in range(4)))
        f.write('    },\n')
    f.write('};\n\n')
    f.write('// [total_coeff - 1][total_zeros]\n')
    f.write('const ovik_vlc ovik_total_zeros[15][16] = {\n')
    for r in total_zeros:
        f.write('    {%s},\n' % ', '.join('{%d, %d}' % c for c in r))
    f.write('};\n\n')
    f.write('const ovik_vlc ovik_total_zeros_dc[3][4] = {\n')
    for r in total_zeros_dc:
        f.write('    {%s},\n' % ', '.join('{%d, %d}' % c for c in r))
    f.write('};\n\n')
    f.write('// [min(zeros_left, 7) - 1][run_before]\n')
    f.write('const ovik_vlc ovik_run_before[7][15] = {\n')
    for r in run_before:
        f.write('    {%s},\n' % ', '.join('{%d, %d}' % c for c in r))
    f.write('};\n\n')
    f.write('// Code number of coded_block_pattern by (chroma << 4) | luma.\n')
    f.write('const uint8_t intra4x4_cbp_to_golomb[48] = {\n    %s,\n    %s,\n    %s,\n};\n'
            % (ints(cbp_intra[:16]), ints(cbp_intra[16:32]), ints(cbp_intra[32:])))
    f.write('const uint8_t inter_cbp_to_golomb[48] = {\n    %s,\n    %s,\n    %s,\n};\n\n'
            % (ints(cbp_inter[:16]), ints(cbp_inter[16:32]), ints(cbp_inter[32:])))
    f.write('// B mb_type by partition (16x8, 8x16, 16x16) and type - B_L0_L0; 255: no such type.\n')
    f.write('const uint8_t mb_type_b_to_golomb[3][9] = {\n')
    for r in mb_type_b:
        f.write('    {%s},\n' % ints(r))
    f.write('};\n\n')
    f.write('// sub_mb_type by sub-partition type (SUB_*).\n')
    f.write('const uint8_t sub_mb_type_p_to_golomb[4] = {%s};\n' % ints(sub_p))
    f.write('const uint8_t sub_mb_type_b_to_golomb[13] = {%s};\n' % ints(sub_b))
