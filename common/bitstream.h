// Bit writer over a byte buffer: fixed-width and exp-Golomb writes, stored as
// whole 32-bit big-endian words. The buffer end is not checked while writing;
// callers keep enough room (a word beyond the last written byte included).
#pragma once
#include <cstdint>
#include <type_traits>

struct ovik_bitstream {
    uint8_t *p_start; // first byte (start of the buffer, rounded down to 4 bytes)
    uint8_t *p; // where the next whole word is stored; any byte address after raw bytes
    uint8_t *p_end; // end of the buffer
    uint32_t cur_bits; // pending bits, right-aligned
    int i_left; // free bit positions in cur_bits; 32 = empty
    int i_bits_encoded; // counter of the counting mode: counting routines add code lengths
};
static_assert(std::is_trivially_copyable_v<ovik_bitstream>, "the bit writer is copied by value");

// Bit length of the exp-Golomb code whose value plus one is the index (1..255);
// entry 0 is unused.
extern const uint8_t ovik_ue_size_tab[256];

// Stores a word at any address in big-endian order.
static inline void ovik_bitstream_store32(uint8_t *p, uint32_t w)
{
    p[0] = (uint8_t)(w >> 24);
    p[1] = (uint8_t)(w >> 16);
    p[2] = (uint8_t)(w >> 8);
    p[3] = (uint8_t)w;
}

static inline void ovik_bitstream_init(ovik_bitstream *s, void *start, int size)
{
    uint8_t *p = (uint8_t *)start;
    int offset = (int)((uintptr_t)p & 3);
    s->p = s->p_start = p - offset;
    s->p_end = p + size;
    // An unaligned start keeps the bytes before it in the first word.
    s->i_left = 32 - 8 * offset;
    s->cur_bits = offset ? ((uint32_t)s->p[0] << 24 | (uint32_t)s->p[1] << 16 | (uint32_t)s->p[2] << 8 |
                            (uint32_t)s->p[3]) >> s->i_left
                         : 0;
    s->i_bits_encoded = 0;
}

// Bits written since p_start.
static inline int ovik_bitstream_pos(const ovik_bitstream *s)
{
    return (int)(8 * (s->p - s->p_start)) + 32 - s->i_left;
}

// Appends the n low bits of v (0 <= n <= 32), most significant first.
static inline void ovik_bitstream_write(ovik_bitstream *s, int n, uint32_t v)
{
    v &= (uint32_t)(((uint64_t)1 << n) - 1);
    if (n < s->i_left) {
        s->cur_bits = (s->cur_bits << n) | v;
        s->i_left -= n;
    } else {
        n -= s->i_left; // bits that go into the next word, 0..31
        uint32_t word = (uint32_t)((uint64_t)s->cur_bits << s->i_left) | (n ? v >> n : v);
        ovik_bitstream_store32(s->p, word);
        s->p += 4;
        s->cur_bits = v; // only the low n bits are pending; the rest shift out
        s->i_left = 32 - n;
    }
}

static inline void ovik_bitstream_write1(ovik_bitstream *s, uint32_t bit)
{
    s->cur_bits = (s->cur_bits << 1) | (bit & 1);
    if (--s->i_left == 0) {
        ovik_bitstream_store32(s->p, s->cur_bits);
        s->p += 4;
        s->cur_bits = 0;
        s->i_left = 32;
    }
}

// Stores the pending bits (zero-padded to the byte) and moves p behind the
// last byte that holds written bits; raw bytes may then be copied to p.
static inline void ovik_bitstream_flush(ovik_bitstream *s)
{
    ovik_bitstream_store32(s->p, (uint32_t)((uint64_t)s->cur_bits << s->i_left));
    s->p += 4 - s->i_left / 8;
    s->cur_bits = 0;
    s->i_left = 32;
}

static inline void ovik_bitstream_align_zero(ovik_bitstream *s)
{
    if (s->i_left & 7)
        ovik_bitstream_write(s, s->i_left & 7, 0);
}

static inline void ovik_bitstream_align_one(ovik_bitstream *s)
{
    if (s->i_left & 7)
        ovik_bitstream_write(s, s->i_left & 7, 0xff);
}

// rbsp_trailing_bits: a one bit, zeros to the byte boundary, and the flush.
static inline void ovik_bitstream_rbsp_trailing(ovik_bitstream *s)
{
    ovik_bitstream_write1(s, 1);
    ovik_bitstream_flush(s);
}

// Length of the ue(v) code, for every v below 2^32 - 1.
static inline int ovik_bitstream_size_ue(uint32_t v)
{
    uint32_t x = v + 1;
    int size = 0;
    if (x >= 0x10000) {
        x >>= 16;
        size += 32;
    }
    if (x >= 0x100) {
        x >>= 8;
        size += 16;
    }
    return size + ovik_ue_size_tab[x];
}

// ue(v): v + 1 in 2 * floor(log2(v + 1)) + 1 bits (leading zeros included),
// for every v below 2^32 - 1.
static inline void ovik_bitstream_write_ue(ovik_bitstream *s, uint32_t v)
{
    int size = ovik_bitstream_size_ue(v);
    uint32_t x = v + 1;
    if (size > 32) {
        // The leading zeros beyond the code's 32 low bits.
        ovik_bitstream_write(s, size - 32, 0);
        size = 32;
    }
    ovik_bitstream_write(s, size, x);
}

// se(v) is ue(2v - 1) for v > 0 and ue(-2v) otherwise.
static inline uint32_t ovik_bitstream_se_code(int v)
{
    return v > 0 ? 2 * (uint32_t)v - 1 : 2 * (0u - (uint32_t)v);
}

static inline int ovik_bitstream_size_se(int v)
{
    return ovik_bitstream_size_ue(ovik_bitstream_se_code(v));
}

static inline void ovik_bitstream_write_se(ovik_bitstream *s, int v)
{
    ovik_bitstream_write_ue(s, ovik_bitstream_se_code(v));
}

// te(v): for range 1 the single bit !v, for larger ranges ue(v).
static inline int ovik_bitstream_size_te(int range, int v)
{
    return range == 1 ? 1 : ovik_bitstream_size_ue((uint32_t)v);
}

static inline void ovik_bitstream_write_te(ovik_bitstream *s, int range, int v)
{
    if (range == 1)
        ovik_bitstream_write1(s, !v);
    else
        ovik_bitstream_write_ue(s, (uint32_t)v);
}
