#include "common/bitstream.h"

namespace {
// Entry x (1..255) is the length of the exp-Golomb code of x - 1:
// 2 * floor(log2 x) + 1.
struct ue_size_table {
    uint8_t v[256];
    constexpr ue_size_table() : v()
    {
        for (int x = 1; x < 256; x++) {
            int log2 = 0;
            while ((x >> (log2 + 1)) != 0)
                log2++;
            v[x] = (uint8_t)(2 * log2 + 1);
        }
    }
};
constexpr ue_size_table ue_size;
} // namespace

const uint8_t ovik_ue_size_tab[256] = {
#define R4(i) ue_size.v[i], ue_size.v[i + 1], ue_size.v[i + 2], ue_size.v[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};
