// Vector types and the load and store idioms shared by the AltiVec variants.
// Included only by common/altivec/*.cpp, which alone are built with -maltivec.
//
// A vector load or store ignores the low four address bits: it reaches the
// aligned 16-byte block that holds the address. Every helper below states
// which blocks it reads and writes; none touches a byte outside them, and the
// stores leave every byte outside the written range as it was.
#pragma once
#include <altivec.h>
#include <cstdint>

typedef __vector unsigned char vec_u8_t;
typedef __vector signed char vec_s8_t;
typedef __vector unsigned short vec_u16_t;
typedef __vector signed short vec_s16_t;
typedef __vector unsigned int vec_u32_t;
typedef __vector signed int vec_s32_t;

static inline vec_u8_t ovik_vec_zero_u8()
{
    return vec_splat_u8(0);
}

// Bytes p .. p + 15 from the blocks holding p and p + last (last = the
// highest byte the caller needs, 3, 7 or 15 for a 4-, 8- or 16-byte row), so
// that no block beyond the row is read.
static inline vec_u8_t ovik_vec_load_row(const uint8_t *p, int last)
{
    const vec_u8_t a = vec_ld(0, p);
    const vec_u8_t b = vec_ld(last, p);
    return vec_perm(a, b, vec_lvsl(0, p));
}

// A row that lies inside one aligned block: its bytes first, then zeros.
static inline vec_u8_t ovik_vec_load_single(const uint8_t *p)
{
    return vec_perm(vec_ld(0, p), ovik_vec_zero_u8(), vec_lvsl(0, p));
}

// Select mask of n 0xFF bytes then 16 - n zeros (0 <= n <= 16).
static inline vec_u8_t ovik_vec_first_n_mask(int n)
{
    const vec_u8_t ramp = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    return (vec_u8_t)vec_cmpgt(vec_splats((unsigned char)n), ramp);
}

// Writes bytes 0 .. n - 1 of v to dst .. dst + n - 1 (1 <= n <= 16, any
// alignment) by read-modify-write of the block holding the last byte, then of
// the block holding dst; where both are one block the second load sees the
// first store.
static inline void ovik_vec_store_partial(vec_u8_t v, uint8_t *dst, int n)
{
    const vec_u8_t zero = ovik_vec_zero_u8();
    const vec_u8_t mask = ovik_vec_first_n_mask(n);
    const vec_u8_t shift = vec_lvsr(0, dst);
    const vec_u8_t rot = vec_perm(v, v, shift);
    // The rotated bytes that land in the block at dst, and those that wrap
    // round into the block after it.
    const vec_u8_t mask_lo = vec_perm(zero, mask, shift);
    const vec_u8_t mask_hi = vec_perm(mask, zero, shift);
    vec_u8_t hi = vec_ld(n - 1, dst);
    hi = vec_sel(hi, rot, mask_hi);
    vec_st(hi, n - 1, dst);
    vec_u8_t lo = vec_ld(0, dst);
    lo = vec_sel(lo, rot, mask_lo);
    vec_st(lo, 0, dst);
}

// Full unaligned store of 16 bytes: the blocks at dst + 15 and dst.
static inline void ovik_vec_store16(vec_u8_t v, uint8_t *dst)
{
    ovik_vec_store_partial(v, dst, 16);
}

// Unsigned bytes widened to 16-bit lanes: bytes 0..7, and bytes 8..15.
static inline vec_s16_t ovik_vec_widen_hi(vec_u8_t v)
{
    return (vec_s16_t)vec_mergeh(ovik_vec_zero_u8(), v);
}
static inline vec_s16_t ovik_vec_widen_lo(vec_u8_t v)
{
    return (vec_s16_t)vec_mergel(ovik_vec_zero_u8(), v);
}
