// CAVLC macroblock layer: writing and counting share one body per routine,
// instantiated for each (b_count), so the count can never drift from what is
// written.
#include "encoder/cavlc.h"

#include <algorithm>

#include "common/common.h"

#include "encoder/cavlc_tables.h"

// Turns the current macroblock into CAVLC bits, or adds up the length of the same codes, and
// clamps levels the escape code cannot hold. Syntax elements pass through small put helpers whose
// b_count argument picks the bit writer or the i_bits_encoded counter. The macroblock entry points
// take the slice's mb_type offset, send the field flag, then run the header and, unless it reports
// I_PCM, the residual. A 4x4 block's non-zero count goes into mb.cache.nnz before the block is
// coded, and later blocks choose their coeff_token table from it, so the coding order matters. The
// partial counts run the same steps on a zeroed local bit writer.
const uint8_t ovik_cavlc_ct_index[17] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};

namespace {

// Mode of the macroblock type's partition handling: 0 none, 1 the 8x8
// transform is always allowed with coded luma, 2 it depends on the partitions.
constexpr uint8_t partition_tab[OVIK_MB_TYPE_COUNT] = {
    0, 0, 0, 0,             // I_4x4, I_8x8, I_16x16, I_PCM
    1, 2, 0,                // P_L0, P_8x8, P_SKIP
    2,                      // B_DIRECT
    1, 1, 1, 1, 1, 1, 1, 1, 1, // B list pairs
    2, 0,                   // B_8x8, B_SKIP
};

// The escape of level_prefix 15 carries a 12-bit remainder.
constexpr int ESCAPE_LIMIT = 4096;
// What the count adds for a level the stream cannot carry.
constexpr int OVERFLOW_PENALTY = 1000000;

template <bool b_count>
inline void put(ovik_bitstream *s, int i_size, uint32_t i_bits)
{
    // When counting, i_bits is ignored and only i_bits_encoded changes, which is why a
    // zero-initialised ovik_bitstream is enough for the partial counts.
    if (b_count)
        s->i_bits_encoded += i_size;
    else
        ovik_bitstream_write(s, i_size, i_bits);
}
template <bool b_count>
inline void put1(ovik_bitstream *s, uint32_t bit)
{
    if (b_count)
        s->i_bits_encoded++;
    else
        ovik_bitstream_write1(s, bit);
}
template <bool b_count>
inline void put_vlc(ovik_bitstream *s, ovik_vlc v)
{
    put<b_count>(s, v.i_size, v.i_bits);
}
template <bool b_count>
inline void put_ue(ovik_bitstream *s, uint32_t v)
{
    if (b_count)
        s->i_bits_encoded += ovik_bitstream_size_ue(v);
    else
        ovik_bitstream_write_ue(s, v);
}
template <bool b_count>
inline void put_se(ovik_bitstream *s, int v)
{
    put_ue<b_count>(s, ovik_bitstream_se_code(v));
}
template <bool b_count>
inline void put_te(ovik_bitstream *s, int i_range, int v)
{
    if (b_count)
        s->i_bits_encoded += ovik_bitstream_size_te(i_range, v);
    else
        ovik_bitstream_write_te(s, i_range, v);
}

inline int count_nonzero(const int16_t *l, int n)
{
    int c = 0;
    for (int i = 0; i < n; i++)
        c += l[i] != 0;
    return c;
}

// Index of the last non-zero coefficient, -1 for none. Four at a time while
// more than three remain: most blocks end well before their last position.
inline int last_nonzero(const int16_t *l, int i_count)
{
    int i = i_count - 1;
    // Each memcpy loads two 16-bit coefficients, so one pass tests l[i-3] to l[i]. With 15
    // coefficients the passes start at i = 14, 10 and 6, and positions 2 to 0 are left to the loop
    // below.
    for (; i >= 3; i -= 4) {
        uint32_t a, b;
        std::memcpy(&a, l + i - 3, 4);
        std::memcpy(&b, l + i - 1, 4);
        if (a | b)
            break;
    }
    // Finishes inside the group that stopped the loop above, or on the positions left over; an
    // all-zero block runs down to -1.
    for (; i >= 0 && !l[i]; i--)
    {
    }
    return i;
}

// nC of block i_idx from the counts left of and above it (0x80: absent).
inline int block_nc(const ovik_encoder *h, int i_idx)
{
    // The negative value makes block_residual take table class 4 without looking at any neighbour.
    if (i_idx == CAVLC_BLOCK_CHROMA_DC)
        return -1;
    const int i = ovik_scan8[i_idx == CAVLC_BLOCK_LUMA_DC ? 0 : i_idx];
    // The cache has rows of eight entries, so i - 1 is the block to the left and i - 8 the one
    // above.
    const int sum = h->mb.cache.nnz[i - 1] + h->mb.cache.nnz[i - 8];
    // With both neighbours present the sum stays below 0x80 and gives the rounded mean: 3 and 4
    // give 4. With one absent the mask leaves the other's count, and with both absent 0x100 & 0x7f
    // gives 0.
    return sum < 0x80 ? (sum + 1) >> 1 : sum & 0x7f;
}

// The code of one level: prefix and suffix, or the escape. Returns the
// escape remainder when it does not fit below High profile (the code is
// then written clamped), else -1.
template <bool b_count>
int level_write(ovik_encoder *h, ovik_bitstream *s, int i_level_code, int i_suffix_length)
{
    const int i_prefix = i_level_code >> i_suffix_length;
    const int i_mask = (1 << i_suffix_length) - 1;
    if (i_prefix < 14) {
        // The code is i_prefix zero bits, a one, then the suffix. Level code 5 at suffix length 1
        // has prefix 2 and suffix 1, so the value 3 is written in 4 bits: 0011.
        put<b_count>(s, i_prefix + 1 + i_suffix_length, (1u << i_suffix_length) + (i_level_code & i_mask));
        return -1;
    }
    // Without a suffix, level codes 14 to 29 share prefix 14: 14 zeros, a one and the 4-bit value
    // i_level_code - 14. The one is worth 16 there, hence i_level_code + 2 in 19 bits.
    if (i_suffix_length == 0 && i_level_code < 30) {
        // level_prefix 14 with a 4-bit suffix.
        put<b_count>(s, 19, (uint32_t)i_level_code + 2);
        return -1;
    }
    if (i_suffix_length > 0 && i_prefix == 14) {
        put<b_count>(s, 15 + i_suffix_length, (1u << i_suffix_length) + (i_level_code & i_mask));
        return -1;
    }
    // The remainder counts from the first level code the shorter forms cannot express: 30 at
    // suffix lengths 0 and 1, 60 at length 2, up to 960 at length 6.
    int r = i_level_code - (i_suffix_length ? 15 << i_suffix_length : 30);
    int i_overflow = -1;
    if (r >= ESCAPE_LIMIT) {
        if (h->sps->i_profile_idc >= 100) {
            // level_prefix 16 and up: prefix - 3 suffix bits, offset by
            // (1 << (prefix - 3)) - 4096.
            int p = 16;
            // Prefix p covers remainders from (1 << (p - 3)) - 4096 up to just below (1 << (p -
            // 2)) - 4096. For p = 16 that is 4096 to 12287, exactly what its 13 suffix bits can
            // hold.
            while (r >= (1 << (p - 2)) - ESCAPE_LIMIT)
                p++;
            put<b_count>(s, p + 1, 1);
            put<b_count>(s, p - 3, (uint32_t)(r - ((1 << (p - 3)) - ESCAPE_LIMIT)));
            return -1;
        }
        i_overflow = r;
        // The lowest bit of the level code is the sign, and the amount subtracted for r is even,
        // so keeping r & 1 keeps the sign: the result is 4094 for a positive level and 4095 for a
        // negative one.
        r = ESCAPE_LIMIT - 2 + (r & 1);
    }
    // 15 zeros, a one and the 12-bit remainder make 28 bits.
    put<b_count>(s, 28, (1u << 12) | (uint32_t)r);
    return i_overflow;
}

// Collects the levels from the highest frequency down, then sends coeff_token, the trailing-one
// signs, the other levels, total_zeros and the runs, in that order. The caller must have set the
// cached counts of the neighbouring blocks, and i_count may not exceed 16, the size of the local
// arrays.
template <bool b_count>
void block_residual(ovik_encoder *h, ovik_bitstream *s, int i_idx, const int16_t *l, int i_count)
{
    int i_last = last_nonzero(l, i_count);
    int level[16], run[16];
    int i_total = 0;
    // run[k] is the number of zeros between level k and the next lower one. The coefficients 3, 0,
    // 1, -1 followed by zeros give levels -1, 1, 3 with runs 0, 1, 0.
    for (int i = i_last; i >= 0;) {
        level[i_total] = l[i];
        int r = 0;
        for (i--; i >= 0 && !l[i]; i--)
            r++;
        run[i_total++] = r;
    }
    // Zeros below the last non-zero coefficient; an empty block has i_last = -1 and gets 0.
    const int i_total_zeros = i_last + 1 - i_total;

    int i_trailing = 0;
    uint32_t i_sign = 0;
    // At most three levels of magnitude one count as trailing, and the first other level ends the
    // search; a fourth one is coded as an ordinary level. The signs gather with the highest
    // frequency in the top bit, so -1, 1 gives binary 10.
    for (; i_trailing < i_total && i_trailing < 3; i_trailing++) {
        if (level[i_trailing] != 1 && level[i_trailing] != -1)
            break;
        i_sign = (i_sign << 1) | (level[i_trailing] < 0);
    }

    const int nc = block_nc(h, i_idx);
    // The class table ends at nC 16, so larger values are capped before the lookup.
    const int i_class = nc < 0 ? 4 : ovik_cavlc_ct_index[nc > 16 ? 16 : nc];
    put_vlc<b_count>(s, ovik_coeff_token[i_class][i_total * 4 + i_trailing]);
    // The token already says that the block is empty, so nothing else follows it.
    if (!i_total)
        return;
    if (i_trailing)
        put<b_count>(s, i_trailing, i_sign);

    int i_suffix_length = i_total > 10 && i_trailing < 3;
    for (int k = i_trailing; k < i_total; k++) {
        const int v = level[k];
        const int a = v < 0 ? -v : v;
        // Positive levels get even codes and negative ones odd: 1, -1, 2, -2 become 0, 1, 2, 3.
        int i_level_code = 2 * a - (v > 0 ? 2 : 1);
        // With fewer than three trailing ones, the first level after them cannot be 1 or -1, or it
        // would have been counted among them. Codes 0 and 1 are therefore free and the code moves
        // down by two.
        if (k == i_trailing && i_trailing < 3)
            i_level_code -= 2;
        const int i_overflow = level_write<b_count>(h, s, i_level_code, i_suffix_length);
        if (i_overflow >= 0) {
            if (b_count)
                s->i_bits_encoded += OVERFLOW_PENALTY;
            else
                ovik_log(h, 1, "OVERFLOW levelcode=%d is only allowed in High Profile", i_overflow);
        }
        // Both steps can apply to one level: starting from length 0, a magnitude above 3 leads
        // straight to 2. Later growth happens above 6, 12, 24 and 48, with 6 as the longest
        // suffix. ovik_cavlc_level_fit repeats this rule and has to change with it.
        if (i_suffix_length == 0)
            i_suffix_length = 1;
        if (a > (3 << (i_suffix_length - 1)) && i_suffix_length < 6)
            i_suffix_length++;
    }

    // A block with every position filled has no zeros, so total_zeros is left out.
    if (i_total < i_count)
        put_vlc<b_count>(s, i_idx == CAVLC_BLOCK_CHROMA_DC ? ovik_total_zeros_dc[i_total - 1][i_total_zeros]
                                                           : ovik_total_zeros[i_total - 1][i_total_zeros]);
    int i_zeros_left = i_total_zeros;
    // The lowest-frequency level gets no run code, because its run is whatever zeros remain. The
    // loop also ends once no zeros are left, since the remaining runs must then be 0.
    for (int k = 0; k < i_total - 1 && i_zeros_left > 0; k++) {
        put_vlc<b_count>(s, ovik_run_before[(i_zeros_left > 7 ? 7 : i_zeros_left) - 1][run[k]]);
        i_zeros_left -= run[k];
    }
}

// Luma 4x4 block i (coding order): its count goes to the cache first.
template <bool b_count>
inline void luma4x4_residual(ovik_encoder *h, ovik_bitstream *s, int i)
{
    // The count covers all 16 positions and is stored even when it is 0, so a stale value cannot
    // steer the table choice of later blocks.
    h->mb.cache.nnz[ovik_scan8[i]] = (uint8_t)count_nonzero(h->dct.luma4x4[i], 16);
    block_residual<b_count>(h, s, i, h->dct.luma4x4[i], 16);
}
template <bool b_count>
inline void chroma_ac_residual(ovik_encoder *h, ovik_bitstream *s, int i)
{
    // Chroma blocks 16 to 23 use entries 0 to 7 of chroma4x4. The count takes in position 0 while
    // coding starts at position 1, so position 0 has to be zero for the count to equal the number
    // of levels coded.
    h->mb.cache.nnz[ovik_scan8[i]] = (uint8_t)count_nonzero(h->dct.chroma4x4[i - 16], 16);
    block_residual<b_count>(h, s, i, h->dct.chroma4x4[i - 16] + 1, 15);
}

// Sends the horizontal, then the vertical difference between the cached vector and its prediction.
// idx is the partition's first 4x4 block and i_width its width in 4x4 blocks; the vector must
// already be in mb.cache.mv.
template <bool b_count>
void mvd(ovik_encoder *h, ovik_bitstream *s, int i_list, int idx, int i_width)
{
    int16_t mvp[2];
    ovik_mb_predict_mv(h, i_list, idx, i_width, mvp);
    const int16_t *mv = h->mb.cache.mv[i_list][ovik_scan8[idx]];
    put_se<b_count>(s, mv[0] - mvp[0]);
    put_se<b_count>(s, mv[1] - mvp[1]);
}

template <bool b_count>
void mb8x8_mvd(ovik_encoder *h, ovik_bitstream *s, int i_list, int i8)
{
    const int i_sub = h->mb.i_sub_partition[i8];
    // Sub-types past SUB_BI_8x8, and those that do not use this list, carry no vector difference.
    if (i_sub > SUB_BI_8x8 || !ovik_mb_partition_listX_table[i_list][i_sub])
        return;
    const int b = 4 * i8;
    // The low two bits give the shape whichever list is used, so the list-0 names also stand for
    // the list-1 and two-list sub-types. This relies on the sub-types being numbered in groups of
    // four.
    switch (i_sub & 3) {
    case SUB_L0_8x8:
        mvd<b_count>(h, s, i_list, b, 2);
        break;
    case SUB_L0_8x4:
        mvd<b_count>(h, s, i_list, b, 2);
        // In coding order b + 1 is the block to the right of b and b + 2 the one below it.
        mvd<b_count>(h, s, i_list, b + 2, 2);
        break;
    case SUB_L0_4x8:
        mvd<b_count>(h, s, i_list, b, 1);
        mvd<b_count>(h, s, i_list, b + 1, 1);
        break;
    case SUB_L0_4x4:
        for (int k = 0; k < 4; k++)
            mvd<b_count>(h, s, i_list, b + k, 1);
        break;
    }
}

template <bool b_count>
inline void ref_idx(ovik_encoder *h, ovik_bitstream *s, int i_list, int idx)
{
    // The range is the highest reference index. Callers check that the list holds more than one
    // reference, so it is at least 1.
    put_te<b_count>(s, h->mb.pic.i_fref[i_list] - 1, h->mb.cache.ref[i_list][ovik_scan8[idx]]);
}

// Intra 4x4 / 8x8 mode of block idx against its prediction: one bit when
// they agree, else a zero bit and the mode among the eight others.
template <bool b_count>
inline void intra_mode(ovik_encoder *h, ovik_bitstream *s, int idx, int i_mode)
{
    const int i_pred = ovik_mb_pred_intra_mode(h, idx);
    // The + 1 lets the table be indexed with a mode of -1.
    const int m = ovik_mb_pred_mode4x4_fix[i_mode + 1];
    if (m == i_pred)
        put1<b_count>(s, 1);
    else
        put<b_count>(s, 4, (uint32_t)(m - (m > i_pred)));
}

// Partition first blocks of P_L0 and the B list pairs: 16x16, 16x8, 8x16.
inline int partition_count(int i_partition) { return i_partition == PART_16x16 ? 1 : 2; }
inline int partition_block(int i_partition, int i_part)
{
    // Block 8 starts the lower half of the macroblock, block 4 the right half.
    return i_part == 0 ? 0 : i_partition == PART_16x8 ? 8 : 4;
}
inline int partition_width(int i_partition) { return i_partition == PART_8x16 ? 2 : 4; }

// Whether the 8x8-transform flag is sent with an inter macroblock.
inline bool transform_flag_sent(ovik_encoder *h)
{
    // Without coded luma there is no transform to choose, so no flag is sent.
    if (!h->mb.i_cbp_luma)
        return false;
    const int i_tab = partition_tab[h->mb.i_type];
    return i_tab == 1 ? h->pps->b_transform_8x8_mode : i_tab == 2 && ovik_mb_transform_8x8_allowed(h);
}

// Steps of the macroblock layer from the pattern on.
template <bool b_count>
void macroblock_residual(ovik_encoder *h, ovik_bitstream *s)
{
    const int i_mb_type = h->mb.i_type;
    const int i_cbp_luma = h->mb.i_cbp_luma;
    const int i_cbp_chroma = h->mb.i_cbp_chroma;
    const int i_cbp = (i_cbp_chroma << 4) | i_cbp_luma;

    // I_16x16 has no pattern code here because its mb_type already holds the pattern. For the
    // others, chroma 2 with luma 15 gives index 47, the last table entry.
    if (i_mb_type != I_16x16)
        put_ue<b_count>(s, ovik_mb_is_intra(i_mb_type) ? intra4x4_cbp_to_golomb[i_cbp] : inter_cbp_to_golomb[i_cbp]);

    // Intra macroblocks are left out because their flag was sent in the header, ahead of the
    // prediction modes.
    if (!ovik_mb_is_intra(i_mb_type) && transform_flag_sent(h))
        put1<b_count>(s, h->mb.b_transform_8x8);

    if (i_mb_type == I_16x16 || i_cbp_luma || i_cbp_chroma) {
        int i_dqp = h->mb.i_qp - h->mb.i_last_qp;
        // The pattern does not cover the DC block of I_16x16, so the DC levels are checked
        // separately before the QP difference is dropped.
        if (i_mb_type == I_16x16 && !i_cbp && !count_nonzero(h->dct.luma16x16_dc, 16)) {
            // Nothing is coded: the QP stays the previous one.
            if (!b_count)
                h->mb.i_qp = h->mb.i_last_qp;
            i_dqp = 0;
        }
        // Brings the difference into -26 to 25 by wrapping modulo 52: going from QP 0 to 51 is
        // sent as -1.
        if (i_dqp < -26)
            i_dqp += 52;
        else if (i_dqp > 25)
            i_dqp -= 52;
        put_se<b_count>(s, i_dqp);
    }

    if (i_mb_type == I_16x16) {
        // The DC block is sent even when empty, and its count is not put in the cache.
        block_residual<b_count>(h, s, CAVLC_BLOCK_LUMA_DC, h->dct.luma16x16_dc, 16);
        // For I_16x16 the luma pattern is all or nothing, so any set bit codes the AC levels of
        // all 16 blocks.
        if (i_cbp_luma)
            for (int i = 0; i < 16; i++) {
                h->mb.cache.nnz[ovik_scan8[i]] = (uint8_t)count_nonzero(h->dct.luma4x4[i], 16);
                block_residual<b_count>(h, s, i, h->dct.luma4x4[i] + 1, 15);
            }
    } else {
        // The 64 coefficients of an 8x8 block are split into four 4x4 lists, which replace what
        // dct.luma4x4 held. This must come before the loop below, which reads those lists.
        if (h->mb.b_transform_8x8)
            for (int i8 = 0; i8 < 4; i8++)
                if (i_cbp_luma & (1 << i8))
                    h->zigzag_ops.interleave_8x8_cavlc(h->dct.luma4x4 + 4 * i8, h->dct.luma8x8[i8]);
        for (int i8 = 0; i8 < 4; i8++)
            if (i_cbp_luma & (1 << i8))
                for (int i = 4 * i8; i < 4 * i8 + 4; i++)
                    luma4x4_residual<b_count>(h, s, i);
    }

    if (i_cbp_chroma) {
        // Both DC blocks come before any AC block. Chroma pattern 1 means DC only, 2 means DC and
        // AC.
        block_residual<b_count>(h, s, CAVLC_BLOCK_CHROMA_DC, h->dct.chroma_dc[0], 4);
        block_residual<b_count>(h, s, CAVLC_BLOCK_CHROMA_DC, h->dct.chroma_dc[1], 4);
        if (i_cbp_chroma == 2)
            for (int i = 16; i < 24; i++)
                chroma_ac_residual<b_count>(h, s, i);
    }
}

// Everything before the pattern, by macroblock type; false for I_PCM (done).
template <bool b_count>
bool macroblock_header(ovik_encoder *h, ovik_bitstream *s, int i_offset)
{
    const int i_mb_type = h->mb.i_type;
    switch (i_mb_type) {
    case I_PCM:
        put_ue<b_count>(s, (uint32_t)i_offset + 25);
        return false;

    case I_4x4:
    case I_8x8: {
        put_ue<b_count>(s, (uint32_t)i_offset);
        // I_4x4 and I_8x8 share one mb_type code, so this flag is what tells them apart.
        if (h->pps->b_transform_8x8_mode)
            put1<b_count>(s, h->mb.b_transform_8x8);
        // An 8x8 block sends one mode, taken at its first 4x4 block: 0, 4, 8 and 12.
        const int di = i_mb_type == I_8x8 ? 4 : 1;
        for (int i = 0; i < 16; i += di)
            intra_mode<b_count>(h, s, i, h->mb.cache.intra4x4_pred_mode[ovik_scan8[i]]);
        put_ue<b_count>(s, (uint32_t)ovik_mb_pred_mode8x8c_fix[h->mb.i_chroma_pred_mode]);
        break;
    }

    case I_16x16:
        put_ue<b_count>(s, (uint32_t)(i_offset + 1 + ovik_mb_pred_mode16x16_fix[h->mb.i_intra16x16_pred_mode] +
                                      4 * h->mb.i_cbp_chroma + (h->mb.i_cbp_luma ? 12 : 0)));
        put_ue<b_count>(s, (uint32_t)ovik_mb_pred_mode8x8c_fix[h->mb.i_chroma_pred_mode]);
        break;

    case P_L0: {
        const int i_partition = h->mb.i_partition;
        if (i_partition == PART_16x16)
            put1<b_count>(s, 1); // ue(0)
        else if (i_partition == PART_16x8)
            put<b_count>(s, 3, 2); // ue(1)
        else if (i_partition == PART_8x16)
            put<b_count>(s, 3, 3); // ue(2)
        const int n = partition_count(i_partition);
        // All reference indices come before the first vector difference. With a single reference
        // there is nothing to choose, so none is sent.
        if (h->mb.pic.i_fref[0] > 1)
            for (int p = 0; p < n; p++)
                ref_idx<b_count>(h, s, 0, partition_block(i_partition, p));
        for (int p = 0; p < n; p++)
            mvd<b_count>(h, s, 0, partition_block(i_partition, p), partition_width(i_partition));
        break;
    }

    case P_8x8: {
        const int8_t *ref = h->mb.cache.ref[0];
        // When all four blocks use reference 0, type 4 says so and the indices are left out; type
        // 3 is followed by them if there is more than one reference.
        const bool b_ref0 = !ref[ovik_scan8[0]] && !ref[ovik_scan8[4]] && !ref[ovik_scan8[8]] && !ref[ovik_scan8[12]];
        put_ue<b_count>(s, b_ref0 ? 4 : 3);
        // This branch does not read i_sub_partition, so without OVIK_ANALYSE_P4X4 the four
        // sub-partitions have to be 8x8.
        if (!(h->param.analyse.inter & OVIK_ANALYSE_P4X4))
            put<b_count>(s, 4, 0xf); // four times ue(0): 8x8
        else
            for (int i8 = 0; i8 < 4; i8++)
                put_ue<b_count>(s, sub_mb_type_p_to_golomb[h->mb.i_sub_partition[i8]]);
        if (!b_ref0 && h->mb.pic.i_fref[0] > 1)
            for (int i8 = 0; i8 < 4; i8++)
                ref_idx<b_count>(h, s, 0, 4 * i8);
        for (int i8 = 0; i8 < 4; i8++)
            mb8x8_mvd<b_count>(h, s, 0, i8);
        break;
    }

    case B_8x8: {
        put_ue<b_count>(s, 22);
        for (int i8 = 0; i8 < 4; i8++)
            put_ue<b_count>(s, sub_mb_type_b_to_golomb[h->mb.i_sub_partition[i8]]);
        // The syntax groups by element, then by list: four sub-types, list-0 references, list-1
        // references, then the vectors in the same list order. Merging these loops would change
        // the stream.
        for (int i_list = 0; i_list < 2; i_list++)
            if (h->mb.pic.i_fref[i_list] > 1)
                for (int i8 = 0; i8 < 4; i8++)
                    if (ovik_mb_partition_listX_table[i_list][h->mb.i_sub_partition[i8]])
                        ref_idx<b_count>(h, s, i_list, 4 * i8);
        for (int i_list = 0; i_list < 2; i_list++)
            for (int i8 = 0; i8 < 4; i8++)
                mb8x8_mvd<b_count>(h, s, i_list, i8);
        break;
    }

    case B_DIRECT:
        put1<b_count>(s, 1); // ue(0)
        break;

    default: {
        // The B list pairs.
        const int i_partition = h->mb.i_partition;
        // Every type without a case of its own arrives here, and the index is valid only for the
        // nine list pairs, so skipped macroblocks must be kept out by the caller.
        put_ue<b_count>(s, mb_type_b_to_golomb[i_partition - PART_16x8][i_mb_type - B_L0_L0]);
        const int n = partition_count(i_partition);
        // Indexed as uses[list][type][partition]: non-zero when that partition predicts from the
        // list.
        const int8_t(*uses[2])[2] = {ovik_mb_type_list0_table, ovik_mb_type_list1_table};
        for (int i_list = 0; i_list < 2; i_list++)
            if (h->mb.pic.i_fref[i_list] > 1)
                for (int p = 0; p < n; p++)
                    if (uses[i_list][i_mb_type][p])
                        ref_idx<b_count>(h, s, i_list, partition_block(i_partition, p));
        for (int i_list = 0; i_list < 2; i_list++)
            for (int p = 0; p < n; p++)
                if (uses[i_list][i_mb_type][p])
                    mvd<b_count>(h, s, i_list, partition_block(i_partition, p), partition_width(i_partition));
        break;
    }
    }
    return true;
}

// Intra offset of the mb_type codes by slice type, -1 for a slice the writer
// cannot code.
int slice_offset(ovik_encoder *h)
{
    // Intra types are numbered after the slice's own types, of which P slices have 5 and B slices
    // 23.
    switch (h->sh.i_type) {
    case SLICE_TYPE_I:
        return 0;
    case SLICE_TYPE_P:
        return 5;
    case SLICE_TYPE_B:
        return 23;
    default:
        ovik_log(h, 0, "internal error or slice unsupported\n");
        return -1;
    }
}

// MBAFF: the field flag goes with the top macroblock of a pair, and with the
// bottom one only when the top one was skipped (and so carried none).
inline bool field_flag_sent(ovik_encoder *h)
{
    // Even rows hold the top macroblock of a pair. The type one stride up is read only for a
    // bottom macroblock, so it always belongs to the same pair.
    return h->sh.b_mbaff &&
           (!(h->mb.i_mb_y & 1) || ovik_mb_is_skip(h->mb.type[h->mb.i_mb_xy - h->mb.i_mb_stride]));
}

} // namespace

void ovik::block_residual_write_cavlc(ovik_encoder *h, ovik_bitstream *s, int i_idx, const int16_t *l, int i_count)
{
    block_residual<false>(h, s, i_idx, l, i_count);
}

void ovik::block_residual_size_cavlc(ovik_encoder *h, ovik_bitstream *s, int i_idx, const int16_t *l, int i_count)
{
    block_residual<true>(h, s, i_idx, l, i_count);
}

void ovik_macroblock_write_cavlc(ovik_encoder *h, ovik_bitstream *s)
{
    const int i_offset = slice_offset(h);
    if (i_offset < 0)
        return;
    // Written before i_start is taken, so the field flag is counted in neither i_mv_bits nor
    // i_tex_bits.
    if (field_flag_sent(h))
        ovik_bitstream_write1(s, h->mb.b_interlaced);

    const int i_start = ovik_bitstream_pos(s);
    if (!macroblock_header<false>(h, s, i_offset)) {
        // I_PCM: the samples follow byte-aligned, then the reconstruction is
        // the source.
        const int i_type_end = ovik_bitstream_pos(s);
        h->stat.frame.i_mv_bits += i_type_end - i_start;
        // The samples are copied straight to s->p, so the pending bits must first be padded to a
        // byte and flushed; otherwise s->p would not stand right behind the header.
        ovik_bitstream_align_zero(s);
        ovik_bitstream_flush(s);
        for (int y = 0; y < 16; y++, s->p += 16)
            std::memcpy(s->p, h->mb.pic.p_fenc[0] + y * FENC_STRIDE, 16);
        for (int ch = 1; ch < 3; ch++)
            for (int y = 0; y < 8; y++, s->p += 8)
                std::memcpy(s->p, h->mb.pic.p_fenc[ch] + y * FENC_STRIDE, 8);
        h->mc_ops.copy[PIXEL_16x16](h->mb.pic.p_fdec[0], FDEC_STRIDE, h->mb.pic.p_fenc[0], FENC_STRIDE, 16);
        h->mc_ops.copy[PIXEL_8x8](h->mb.pic.p_fdec[1], FDEC_STRIDE, h->mb.pic.p_fenc[1], FENC_STRIDE, 8);
        h->mc_ops.copy[PIXEL_8x8](h->mb.pic.p_fdec[2], FDEC_STRIDE, h->mb.pic.p_fenc[2], FENC_STRIDE, 8);
        // The alignment bits count as texture together with the 384 sample bytes.
        h->stat.frame.i_tex_bits += ovik_bitstream_pos(s) - i_type_end;
        return;
    }
    const int i_header_end = ovik_bitstream_pos(s);
    h->stat.frame.i_mv_bits += i_header_end - i_start;
    macroblock_residual<false>(h, s);
    h->stat.frame.i_tex_bits += ovik_bitstream_pos(s) - i_header_end;
}

int ovik_macroblock_size_cavlc(ovik_encoder *h)
{
    // Counting on a copy leaves the slice's own writer as it was, while the copy still knows the
    // real bit position that I_PCM needs.
    ovik_bitstream s = h->output.bs;
    s.i_bits_encoded = 0;
    const int i_offset = slice_offset(h);
    if (i_offset < 0)
        return 0;
    if (field_flag_sent(h))
        s.i_bits_encoded++;
    if (!macroblock_header<true>(h, &s, i_offset)) {
        // I_PCM: zero bits to the byte boundary, then 384 samples.
        const int i_pos = ovik_bitstream_pos(&s) + s.i_bits_encoded;
        // The real position plus the bits counted so far gives the padding: at position 13, -13 &
        // 7 is 3, which reaches 16.
        s.i_bits_encoded += (-i_pos & 7) + 384 * 8;
        return s.i_bits_encoded;
    }
    macroblock_residual<true>(h, &s);
    return s.i_bits_encoded;
}

int ovik_partition_size_cavlc(ovik_encoder *h, int i8, int i_pixel)
{
    ovik_bitstream s{};
    const int i_mb_type = h->mb.i_type;
    if (i_mb_type == P_L0 || (i_mb_type >= B_L0_L0 && i_mb_type <= B_BI_BI)) {
        // The partition i8 starts: 0 for the first, 1 (8x16) or 2 (16x8) for the second.
        const int i_part = i8 != 0;
        const int i_partition = h->mb.i_partition;
        for (int i_list = 0; i_list < 2; i_list++) {
            const int8_t(*uses)[2] = i_list ? ovik_mb_type_list1_table : ovik_mb_type_list0_table;
            // 4 * i8 is the partition's first 4x4 block: 4 for the right half (i8 = 1), 8 for the
            // lower half (i8 = 2).
            if (uses[i_mb_type][i_part])
                mvd<true>(h, &s, i_list, 4 * i8, partition_width(i_partition));
        }
    } else if (i_mb_type == P_8x8) {
        mb8x8_mvd<true>(h, &s, 0, i8);
    } else if (i_mb_type == B_8x8) {
        mb8x8_mvd<true>(h, &s, 0, i8);
        mb8x8_mvd<true>(h, &s, 1, i8);
    } else {
        ovik_log(h, 0, "invalid/unhandled mb_type\n");
        return 0;
    }

    const int i_blocks = i_pixel == PIXEL_8x8 ? 1 : 2;
    // A 16x8 partition covers i8 and i8 + 1, an 8x16 one i8 and i8 + 2. For a single 8x8 block the
    // step has no effect.
    const int i_step = i_pixel == PIXEL_16x8 ? 1 : 2;
    for (int j = 0, b8 = i8; j < i_blocks; j++, b8 += i_step) {
        if (h->mb.i_cbp_luma & (1 << b8)) {
            if (h->mb.b_transform_8x8)
                h->zigzag_ops.interleave_8x8_cavlc(h->dct.luma4x4 + 4 * b8, h->dct.luma8x8[b8]);
            for (int i4 = 0; i4 < 4; i4++)
                luma4x4_residual<true>(h, &s, 4 * b8 + i4);
        }
        // One 4x4 block of each chroma plane covers the same area as an 8x8 luma block. These two
        // are counted whatever i_cbp_chroma says.
        chroma_ac_residual<true>(h, &s, 16 + b8);
        chroma_ac_residual<true>(h, &s, 20 + b8);
    }
    return s.i_bits_encoded;
}

int ovik_subpartition_size_cavlc(ovik_encoder *h, int i4, int i_pixel)
{
    ovik_bitstream s{};
    // Only 8x4 is two 4x4 blocks wide; 4x8 and 4x4 are one.
    mvd<true>(h, &s, 0, i4, i_pixel == PIXEL_8x4 ? 2 : 1);
    luma4x4_residual<true>(h, &s, i4);
    if (i_pixel == PIXEL_8x4)
        luma4x4_residual<true>(h, &s, i4 + 1);
    else if (i_pixel == PIXEL_4x8)
        luma4x4_residual<true>(h, &s, i4 + 2);
    return s.i_bits_encoded;
}

int ovik_partition_i4x4_size_cavlc(ovik_encoder *h, int i4, int i_mode)
{
    ovik_bitstream s{};
    intra_mode<true>(h, &s, i4, i_mode);
    luma4x4_residual<true>(h, &s, i4);
    return s.i_bits_encoded;
}

int ovik_partition_i8x8_size_cavlc(ovik_encoder *h, int i8, int i_mode)
{
    ovik_bitstream s{};
    intra_mode<true>(h, &s, 4 * i8, i_mode);
    // The split has to come first, because the loop below counts the four lists it fills in
    // dct.luma4x4.
    h->zigzag_ops.interleave_8x8_cavlc(h->dct.luma4x4 + 4 * i8, h->dct.luma8x8[i8]);
    for (int i4 = 4 * i8; i4 < 4 * i8 + 4; i4++)
        luma4x4_residual<true>(h, &s, i4);
    return s.i_bits_encoded;
}

int ovik_i8x8_chroma_size_cavlc(ovik_encoder *h)
{
    ovik_bitstream s{};
    put_ue<true>(&s, (uint32_t)ovik_mb_pred_mode8x8c_fix[h->mb.i_chroma_pred_mode]);
    if (h->mb.i_cbp_chroma) {
        block_residual<true>(h, &s, CAVLC_BLOCK_CHROMA_DC, h->dct.chroma_dc[0], 4);
        block_residual<true>(h, &s, CAVLC_BLOCK_CHROMA_DC, h->dct.chroma_dc[1], 4);
        if (h->mb.i_cbp_chroma == 2)
            for (int i = 16; i < 24; i++)
                chroma_ac_residual<true>(h, &s, i);
    }
    return s.i_bits_encoded;
}

int ovik_cavlc_level_fit(ovik_encoder *h, int16_t *l, int i_count)
{
    if (h->param.b_cabac || h->sps->i_profile_idc >= 100)
        return 0;
    // Magnitudes up to 2063 fit at every suffix length: most blocks stop here.
    int i_max = 0;
    for (int i = 0; i < i_count; i++)
        i_max = std::max(i_max, l[i] < 0 ? -l[i] : (int)l[i]);
    // At suffix lengths 0 and 1 the largest level code is 30 + 4095 = 4125. Magnitude 2063 gives
    // 4124 or 4125 and 2064 gives 4126 or more; longer suffixes only raise the limit.
    if (i_max <= 2063)
        return 0;
    // The writer's walk: highest frequency first, trailing ones, then the
    // suffix length growing with the magnitudes written.
    int i_last = last_nonzero(l, i_count);
    int i_total = 0, i_trailing = 0;
    for (int i = i_last; i >= 0; i--)
        i_total += l[i] != 0;
    for (int i = i_last; i >= 0 && i_trailing < 3; i--) {
        if (!l[i])
            continue;
        if (l[i] != 1 && l[i] != -1)
            break;
        i_trailing++;
    }
    int i_changed = 0, i_first_overflow = -1;
    // Same starting rule as in block_residual; if the two differed, the limits worked out here
    // would not match the codes written.
    int i_suffix_length = i_total > 10 && i_trailing < 3;
    for (int i = i_last, k = 0; i >= 0; i--) {
        if (!l[i])
            continue;
        // Trailing ones are passed over but still counted, so afterwards k - 1 is this level's
        // index in the writer's order.
        if (k++ < i_trailing)
            continue;
        const bool b_first = k - 1 == i_trailing && i_trailing < 3;
        // Largest level code of the 12-bit escape at this suffix length.
        const int i_max_code = (i_suffix_length ? 15 << i_suffix_length : 30) + ESCAPE_LIMIT - 1;
        const int v = l[i];
        const int a = v < 0 ? -v : v;
        const int i_level_code = 2 * a - (v > 0 ? 2 : 1) - (b_first ? 2 : 0);
        if (i_level_code > i_max_code) {
            // Keeps the escape remainder of the first level that is too large, the same value
            // level_write returns for it.
            if (i_first_overflow < 0)
                i_first_overflow = i_level_code - (i_suffix_length ? 15 << i_suffix_length : 30);
            // level_code = 2|v| - 2 (+1 when negative) - adjustment.
            const int i_max = (i_max_code + (b_first ? 2 : 0) + (v > 0 ? 2 : 1)) >> 1;
            l[i] = (int16_t)(v > 0 ? i_max : -i_max);
            i_changed++;
        }
        // The clamped magnitude is still far above every growth threshold,
        // so the suffix length follows the same course as unclamped.
        const int a2 = l[i] < 0 ? -l[i] : l[i];
        if (i_suffix_length == 0)
            i_suffix_length = 1;
        // Uses the magnitude after clamping, since that is the one the writer will see.
        if (a2 > (3 << (i_suffix_length - 1)) && i_suffix_length < 6)
            i_suffix_length++;
    }
    // The log line appears once per call, however many levels were lowered.
    if (i_changed)
        ovik_log(h, 1, "OVERFLOW levelcode=%d is only allowed in High Profile", i_first_overflow);
    return i_changed;
}
