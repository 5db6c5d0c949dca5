// Reads an RBSP (no emulation prevention inside) bit by bit, as the tests'
// parsers of the written syntax do. A read past the end gives zeros and
// raises `overrun`, so a parser that runs off its data fails where it checks.
#pragma once
#include <cstddef>
#include <cstdint>

struct BitReader {
    const uint8_t *data;
    size_t end; // bits
    size_t pos = 0; // bits
    bool overrun = false;

    // All of `bytes` bytes.
    BitReader(const uint8_t *d, size_t bytes) : data(d), end(8 * bytes) {}
    // Bits begin..end_bit - 1 only.
    BitReader(const uint8_t *d, size_t begin, size_t end_bit) : data(d), end(end_bit), pos(begin) {}

    uint32_t u1()
    {
        if (pos >= end) {
            overrun = true;
            return 0;
        }
        uint32_t b = (data[pos / 8] >> (7 - pos % 8)) & 1;
        pos++;
        return b;
    }
    uint32_t u(int n)
    {
        uint32_t v = 0;
        for (int i = 0; i < n; i++)
            v = (v << 1) | u1();
        return v;
    }
    // ue(v): leading zeros, a one, as many information bits.
    uint32_t ue()
    {
        int zeros = 0;
        while (!u1()) {
            if (overrun || ++zeros > 32) {
                overrun = true;
                return 0;
            }
        }
        uint64_t info = 0;
        for (int i = 0; i < zeros; i++)
            info = (info << 1) | u1();
        return (uint32_t)(((uint64_t)1 << zeros) - 1 + info);
    }
    int32_t se()
    {
        uint32_t k = ue();
        return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
    }
    // te(v) with the largest value `range`: one inverted bit for range 1.
    int te(int range) { return range == 1 ? (int)!u1() : (int)ue(); }
    // rbsp_trailing_bits: a one, zeros up to the byte boundary, and nothing after.
    bool trailing()
    {
        if (u1() != 1)
            return false;
        while (pos % 8)
            if (u1())
                return false;
        return pos == end && !overrun;
    }
};
