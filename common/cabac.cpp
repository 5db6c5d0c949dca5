// CABAC arithmetic coder. Bytes leave the low register whole: i_low holds the
// 10-bit interval base with the finished but unwritten code bits above it, and
// 0xFF bytes are held back (i_outstanding) until a later byte shows whether a
// carry runs into them, so no operation loops over output bits.
#include "common/cabac.h"

#include "common/cabac_tables.h"
#include "common/common.h"

// ORed into the last bit of the final byte of every slice, bit (frame mod 32).
// That bit is padding whenever the stop bit is not the byte's last bit, and
// padding bits must be zero, so the pattern stays all zeros: the flush then
// ends every slice exactly as the arithmetic coder left it.
static const uint32_t cabac_flush_pattern = 0;

void ovik_cabac_context_init(ovik_cabac *cb, int i_slice_type, int i_qp, int i_model)
{
    const int8_t(*tab)[2] = i_slice_type == 2 ? ovik_cabac_context_init_I : ovik_cabac_context_init_PB[i_model];
    for (int i = 0; i < OVIK_CABAC_CONTEXTS; i++) {
        // m may be negative: the shift floors, as the standard's >> does.
        int s = ((tab[i][0] * i_qp) >> 4) + tab[i][1];
        cb->state[i] = (uint8_t)(s < 1 ? 1 : s > 126 ? 126 : s);
    }
}

void ovik_cabac_encode_init(ovik_cabac *cb, uint8_t *start, uint8_t *end)
{
    ovik_cabac_encode_restart(cb);
    cb->p_start = start;
    cb->p = start;
    cb->p_end = end;
}

// Takes out at most one byte: every operation adds at most 8 pending bits, so
// one byte per operation keeps i_pending at 7 or less.
static inline void cabac_putbyte(ovik_cabac *cb)
{
    if (cb->i_pending < 8)
        return;
    int out = cb->i_low >> (cb->i_pending + 2);
    cb->i_low &= (4 << cb->i_pending) - 1;
    cb->i_pending -= 8;

    if ((out & 0xff) == 0xff) {
        // A carry could still turn this byte into 0x00: hold it back. A byte
        // of 0xFF never comes with a carry, since the interval's top stays
        // below the carry position by more than one byte's weight.
        cb->i_outstanding++;
        return;
    }
    int carry = out >> 8;
    // The first byte of a coder never carries (its first code bit is the
    // suppressed leading zero), so a carry always lands on a byte this coder
    // wrote: nothing before p_start is touched.
    if (carry)
        cb->p[-1] += 1;
    uint8_t fill = (uint8_t)(carry - 1); // 0xFF without a carry, 0x00 with one
    while (cb->i_outstanding > 0) {
        *cb->p++ = fill;
        cb->i_outstanding--;
    }
    *cb->p++ = (uint8_t)out;
}

void ovik_cabac_encode_decision_c(ovik_cabac *cb, int i_ctx, int b)
{
    int s = cb->state[i_ctx];
    int lps = ovik_cabac_range_lps[s][(cb->i_range >> 6) & 3];
    cb->i_range -= lps;
    if (b != (s >> 6)) {
        cb->i_low += cb->i_range;
        cb->i_range = lps;
    }
    cb->state[i_ctx] = ovik_cabac_transition[s][b];
    int shift = ovik_cabac_renorm_shift[cb->i_range >> 3];
    cb->i_range <<= shift;
    cb->i_low <<= shift;
    cb->i_pending += shift;
    cabac_putbyte(cb);
}

void ovik_cabac_encode_bypass(ovik_cabac *cb, int b)
{
    cb->i_low <<= 1;
    if (b)
        cb->i_low += cb->i_range;
    cb->i_pending++;
    cabac_putbyte(cb);
}

void ovik_cabac_encode_ue_bypass(ovik_cabac *cb, int exp_bits, int val)
{
    int k = exp_bits;
    uint32_t v = (uint32_t)val;
    while (v >= (1u << k)) {
        v -= 1u << k;
        k++;
    }
    // k - exp_bits ones, a zero, then the k low bits of v.
    int n = 2 * k - exp_bits + 1;
    uint32_t code = (((1u << (k - exp_bits)) - 1) << (k + 1)) + v;
    // Chunks of up to 8 bins: the first takes the odd remainder, so that each
    // chunk adds at most 8 pending bits and one byte output suffices.
    int m = ((n - 1) & 7) + 1;
    for (int i = n - m; i >= 0; i -= 8) {
        int w = (int)((code >> i) & ((1u << m) - 1));
        cb->i_low = (cb->i_low << m) + cb->i_range * w;
        cb->i_pending += m;
        cabac_putbyte(cb);
        m = 8;
    }
}

void ovik_cabac_encode_terminal(ovik_cabac *cb)
{
    cb->i_range -= 2;
    // The range is at least 254 here: the shift is 0 or 1.
    int shift = ovik_cabac_renorm_shift[cb->i_range >> 3];
    cb->i_range <<= shift;
    cb->i_low <<= shift;
    cb->i_pending += shift;
    cabac_putbyte(cb);
}

void ovik_cabac_encode_flush_frame(ovik_cabac *cb, int i_frame)
{
    // Terminate bin 1: the interval shrinks to its top 2 values; its base,
    // with the stop bit set and renormalised by 7 + 2, is the rest of the code.
    cb->i_low = ((cb->i_low + cb->i_range - 2) | 1) << 9;
    cb->i_pending += 9;
    cabac_putbyte(cb);
    cabac_putbyte(cb);
    // 0..7 code bits remain; with zero bits after them they fill one byte,
    // bits 10 to 17 of i_low.
    cb->i_low <<= 8 - cb->i_pending;
    cb->i_low |= (int)((cabac_flush_pattern >> (i_frame & 31)) & 1) << 10;

    cb->i_pending = 0;
    int out = cb->i_low >> 10;
    cb->i_low &= 0x3ff;
    if ((out & 0xff) == 0xff) {
        cb->i_outstanding++;
        while (cb->i_outstanding > 0) {
            *cb->p++ = 0xff;
            cb->i_outstanding--;
        }
        return;
    }
    int carry = out >> 8;
    if (carry)
        cb->p[-1] += 1;
    uint8_t fill = (uint8_t)(carry - 1);
    while (cb->i_outstanding > 0) {
        *cb->p++ = fill;
        cb->i_outstanding--;
    }
    *cb->p++ = (uint8_t)out;
}

void ovik_cabac_encode_flush(ovik_encoder *h, ovik_cabac *cb)
{
    ovik_cabac_encode_flush_frame(cb, h->i_frame);
}
