// Intra predictors against the prediction equations written plainly, with
// every neighbour-availability variant, and the 8x8 edge filter against the
// reference sample filtering of 8x8 luma prediction.
#include "common/predict.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/rng.h"

namespace {

using rng = test_rng; // fixed-seed: identical on every platform

constexpr int PITCH = 32;

// A reconstruction scratch with rows 32 bytes apart; the block starts at
// column 8 of row 2, so neighbours, top-right and guard bytes all lie inside.
struct scratch {
    alignas(16) uint8_t buf[PITCH * 24];
    uint8_t *blk() { return buf + 2 * PITCH + 8; }
    // p(x, y) as the equations name samples: x, y from -1 relative to the block.
    int p(int x, int y) const { return buf[(2 + y) * PITCH + 8 + x]; }
    void fill_random(rng &r)
    {
        for (auto &v : buf)
            v = (uint8_t)r.byte();
    }
};

int clip1(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Every byte outside the n x m block equals the copy taken before the call.
void expect_only_block_written(const scratch &before, const scratch &after, int n, int m)
{
    for (int i = 0; i < (int)sizeof before.buf; i++) {
        int y = i / PITCH - 2, x = i % PITCH - 8;
        if (x >= 0 && x < n && y >= 0 && y < m)
            continue;
        ASSERT_EQ(before.buf[i], after.buf[i]) << "wrote outside the block at x " << x << " y " << y;
    }
}

// ---- 16x16 luma ----

// The DC rule with its availability cases.
int ref_dc(const scratch &s, int n, bool left, bool top)
{
    int st = 0, sl = 0;
    for (int i = 0; i < n; i++) {
        st += s.p(i, -1);
        sl += s.p(-1, i);
    }
    int shift = n == 16 ? 4 : n == 8 ? 3 : 2;
    if (left && top)
        return (st + sl + n) >> (shift + 1);
    if (left)
        return (sl + n / 2) >> shift;
    if (top)
        return (st + n / 2) >> shift;
    return 128;
}

int ref_16x16(const scratch &s, int mode, int x, int y)
{
    switch (mode) {
    case 0: return s.p(x, -1);
    case 1: return s.p(-1, y);
    case 2: return ref_dc(s, 16, true, true);
    case 3: {
        int h = 0, v = 0;
        for (int i = 0; i <= 7; i++) {
            h += (i + 1) * (s.p(8 + i, -1) - s.p(6 - i, -1));
            v += (i + 1) * (s.p(-1, 8 + i) - s.p(-1, 6 - i));
        }
        int a = 16 * (s.p(-1, 15) + s.p(15, -1));
        int b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
        return clip1((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
    }
    case 4: return ref_dc(s, 16, true, false);
    case 5: return ref_dc(s, 16, false, true);
    default: return ref_dc(s, 16, false, false);
    }
}

// ---- 8x8 chroma ----

// Chroma DC per 4x4 block at (xo, yo): both neighbours for the blocks on the
// diagonal, the top row first for (4, 0), the left column first for (0, 4).
int ref_chroma_dc(const scratch &s, int xo, int yo, bool left, bool top)
{
    int st = 0, sl = 0;
    for (int i = 0; i < 4; i++) {
        st += s.p(xo + i, -1);
        sl += s.p(-1, yo + i);
    }
    bool diagonal = xo == yo;
    if (diagonal && left && top)
        return (st + sl + 4) >> 3;
    if (xo == 4 && yo == 0) {
        if (top)
            return (st + 2) >> 2;
        if (left)
            return (sl + 2) >> 2;
        return 128;
    }
    if (left)
        return (sl + 2) >> 2;
    if (top)
        return (st + 2) >> 2;
    return 128;
}

int ref_8x8c(const scratch &s, int mode, int x, int y)
{
    int xo = x & 4, yo = y & 4;
    switch (mode) {
    case 0: return ref_chroma_dc(s, xo, yo, true, true);
    case 1: return s.p(-1, y);
    case 2: return s.p(x, -1);
    case 3: {
        int h = 0, v = 0;
        for (int i = 0; i <= 3; i++) {
            h += (i + 1) * (s.p(4 + i, -1) - s.p(2 - i, -1));
            v += (i + 1) * (s.p(-1, 4 + i) - s.p(-1, 2 - i));
        }
        int a = 16 * (s.p(-1, 7) + s.p(7, -1));
        int b = (34 * h + 32) >> 6, c = (34 * v + 32) >> 6;
        return clip1((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
    }
    case 4: return ref_chroma_dc(s, xo, yo, true, false);
    case 5: return ref_chroma_dc(s, xo, yo, false, true);
    default: return ref_chroma_dc(s, xo, yo, false, false);
    }
}

// ---- 4x4 and 8x8 luma directional modes ----

// The nine directional equations for an n x n block over samples P(x, y),
// x, y >= -1 (P(x, -1) for x up to 2n - 1). DC variants by availability.
template <class P>
int ref_luma(const P &P_, int n, int mode, int x, int y)
{
    auto p = [&](int a, int b) { return P_(a, b); };
    auto dc = [&](bool left, bool top) {
        int st = 0, sl = 0;
        for (int i = 0; i < n; i++) {
            st += p(i, -1);
            sl += p(-1, i);
        }
        int shift = n == 8 ? 3 : 2;
        if (left && top)
            return (st + sl + n) >> (shift + 1);
        if (left)
            return (sl + n / 2) >> shift;
        if (top)
            return (st + n / 2) >> shift;
        return 128;
    };
    switch (mode) {
    case 0: return p(x, -1);
    case 1: return p(-1, y);
    case 2: return dc(true, true);
    case 3:  // diagonal down-left
        if (x == n - 1 && y == n - 1)
            return (p(2 * n - 2, -1) + 3 * p(2 * n - 1, -1) + 2) >> 2;
        return (p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2;
    case 4:  // diagonal down-right
        if (x > y)
            return (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2;
        if (x < y)
            return (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2;
        return (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
    case 5: {  // vertical-right
        int z = 2 * x - y;
        if (z >= 0 && z % 2 == 0)
            return (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1;
        if (z >= 0)
            return (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2;
        if (z == -1)
            return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        return (p(-1, y - 2 * x - 1) + 2 * p(-1, y - 2 * x - 2) + p(-1, y - 2 * x - 3) + 2) >> 2;
    }
    case 6: {  // horizontal-down
        int z = 2 * y - x;
        if (z >= 0 && z % 2 == 0)
            return (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1;
        if (z >= 0)
            return (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2;
        if (z == -1)
            return (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2;
        return (p(x - 2 * y - 1, -1) + 2 * p(x - 2 * y - 2, -1) + p(x - 2 * y - 3, -1) + 2) >> 2;
    }
    case 7:  // vertical-left
        if (y % 2 == 0)
            return (p(x + (y >> 1), -1) + p(x + (y >> 1) + 1, -1) + 1) >> 1;
        return (p(x + (y >> 1), -1) + 2 * p(x + (y >> 1) + 1, -1) + p(x + (y >> 1) + 2, -1) + 2) >> 2;
    case 8: {  // horizontal-up
        int z = x + 2 * y;
        if (z > 2 * n - 3)
            return p(-1, n - 1);
        if (z == 2 * n - 3)
            return (p(-1, n - 2) + 3 * p(-1, n - 1) + 2) >> 2;
        if (z % 2 == 0)
            return (p(-1, y + (x >> 1)) + p(-1, y + (x >> 1) + 1) + 1) >> 1;
        return (p(-1, y + (x >> 1)) + 2 * p(-1, y + (x >> 1) + 1) + p(-1, y + (x >> 1) + 2) + 2) >> 2;
    }
    case 9: return dc(true, false);
    case 10: return dc(false, true);
    default: return dc(false, false);
    }
}

struct PredictTest : ::testing::Test {
    ovik_predict_t p16[7], pc[7], p4[12];
    ovik_predict8x8_t p8[12];
    void SetUp() override
    {
        ovik_predict_16x16_init(0, p16);
        ovik_predict_8x8c_init(0, pc);
        ovik_predict_8x8_init(0, p8);
        ovik_predict_4x4_init(0, p4);
    }
};

// Neighbour patterns: random, extremes, and a flat one.
enum neigh { RANDOM, ZERO, FULL, ALTERNATING };
void fill(scratch &s, neigh kind, rng &r)
{
    s.fill_random(r);
    for (int i = 0; i < (int)sizeof s.buf; i++) {
        if (kind == ZERO)
            s.buf[i] = 0;
        else if (kind == FULL)
            s.buf[i] = 255;
        else if (kind == ALTERNATING)
            s.buf[i] = (i & 1) ? 255 : 0;
    }
}

TEST_F(PredictTest, SixteenByChromaByFourEqualTheEquations)
{
    rng r(1);
    struct {
        const char *name;
        int n, modes;
        ovik_predict_t *table;
        int (*ref)(const scratch &, int, int, int);
    } kinds[] = {
        {"16x16", 16, 7, p16, ref_16x16},
        {"8x8c", 8, 7, pc, ref_8x8c},
        {"4x4", 4, 12, p4, [](const scratch &s, int mode, int x, int y) {
             return ref_luma([&s](int a, int b) { return s.p(a, b); }, 4, mode, x, y);
         }},
    };
    for (const auto &k : kinds)
        for (neigh kind : {RANDOM, ZERO, FULL, ALTERNATING})
            for (int round = 0; round < (kind == RANDOM ? 20 : 1); round++)
                for (int mode = 0; mode < k.modes; mode++) {
                    scratch s;
                    fill(s, kind, r);
                    scratch before = s;
                    k.table[mode](s.blk());
                    for (int y = 0; y < k.n; y++)
                        for (int x = 0; x < k.n; x++)
                            ASSERT_EQ(s.p(x, y), k.ref(before, mode, x, y))
                                << k.name << " mode " << mode << " x " << x << " y " << y << " pattern " << kind;
                    expect_only_block_written(before, s, k.n, k.n);
                }
}

TEST_F(PredictTest, DcRoundsHalvesUp)
{
    scratch s;
    std::memset(s.buf, 0, sizeof s.buf);
    for (int i = 0; i < 16; i++) {
        s.blk()[i - PITCH] = i < 8 ? 2 : 1;  // 24 from the top
        s.blk()[i * PITCH - 1] = i < 8 ? 2 : 1;  // and 24 from the left
    }
    p16[2](s.blk());
    EXPECT_EQ(s.p(5, 9), 2);
}

TEST_F(PredictTest, PlaneClipsAtBothEnds)
{
    scratch s;
    std::memset(s.buf, 0, sizeof s.buf);
    for (int x = 8; x < 16; x++)
        s.blk()[x - PITCH] = 255;
    p16[3](s.blk());
    const int row[16] = {0, 0, 15, 38, 60, 83, 105, 128, 150, 172, 195, 217, 240, 255, 255, 255};
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(s.p(x, y), row[x]) << x << " " << y;
}

TEST_F(PredictTest, ChromaDcQuadrants)
{
    scratch s;
    std::memset(s.buf, 0, sizeof s.buf);
    for (int y = 0; y < 8; y++)
        s.blk()[y * PITCH - 1] = 255;
    pc[0](s.blk());
    EXPECT_EQ(s.p(1, 1), 128);
    EXPECT_EQ(s.p(6, 1), 0);
    EXPECT_EQ(s.p(1, 6), 255);
    EXPECT_EQ(s.p(6, 6), 128);
}

TEST_F(PredictTest, FourByFourReplicatedTopRight)
{
    rng r(3);
    scratch s;
    s.fill_random(r);
    std::memset(s.blk() + 4 - PITCH, s.blk()[3 - PITCH], 4);
    p4[3](s.blk());
    EXPECT_EQ(s.p(3, 3), s.p(3, -1));
}

TEST_F(PredictTest, Dc128IgnoresTheNeighbours)
{
    rng r(4);
    struct {
        ovik_predict_t f;
        int n;
    } cases[] = {{p16[6], 16}, {pc[6], 8}, {p4[11], 4}};
    for (const auto &c : cases)
        for (int round = 0; round < 3; round++) {
            scratch s;
            s.fill_random(r);
            scratch before = s;
            c.f(s.blk());
            for (int y = 0; y < c.n; y++)
                for (int x = 0; x < c.n; x++)
                    ASSERT_EQ(s.p(x, y), 128) << c.n;
            expect_only_block_written(before, s, c.n, c.n);
        }
}

// ---- 8x8 luma: reference sample filtering, then the equations on it ----

struct availability {
    bool left, top, topright, topleft;
    int mask() const
    {
        return (left ? NB_LEFT : 0) | (top ? NB_TOP : 0) | (topright ? NB_TOPRIGHT : 0) | (topleft ? NB_TOPLEFT : 0);
    }
};

// Filtered samples q(x, -1), x = -1..15, and q(-1, y), y = 0..7, for the
// neighbours available; a missing top-right is replaced by p(7, -1) first.
struct filtered {
    int top[17];  // top[x + 1] = q(x, -1); top[0] is the corner
    int left[8];
    int operator()(int x, int y) const { return y == -1 ? top[x + 1] : left[y]; }
};

filtered ref_filter(const scratch &s, availability a)
{
    auto p = [&](int x, int y) {
        if (y == -1 && x > 7 && !a.topright)
            return s.p(7, -1);
        return s.p(x, y);
    };
    filtered q{};
    if (a.top) {
        q.top[1] = a.topleft ? (p(-1, -1) + 2 * p(0, -1) + p(1, -1) + 2) >> 2 : (3 * p(0, -1) + p(1, -1) + 2) >> 2;
        for (int x = 1; x < 15; x++)
            q.top[x + 1] = (p(x - 1, -1) + 2 * p(x, -1) + p(x + 1, -1) + 2) >> 2;
        q.top[16] = (p(14, -1) + 3 * p(15, -1) + 2) >> 2;
    }
    if (a.topleft) {
        if (!a.top && !a.left)
            q.top[0] = p(-1, -1);
        else if (!a.left)
            q.top[0] = (3 * p(-1, -1) + p(0, -1) + 2) >> 2;
        else if (!a.top)
            q.top[0] = (3 * p(-1, -1) + p(-1, 0) + 2) >> 2;
        else
            q.top[0] = (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2;
    }
    if (a.left) {
        q.left[0] = a.topleft ? (p(-1, -1) + 2 * p(-1, 0) + p(-1, 1) + 2) >> 2 : (3 * p(-1, 0) + p(-1, 1) + 2) >> 2;
        for (int y = 1; y < 7; y++)
            q.left[y] = (p(-1, y - 1) + 2 * p(-1, y) + p(-1, y + 1) + 2) >> 2;
        q.left[7] = (p(-1, 6) + 3 * p(-1, 7) + 2) >> 2;
    }
    return q;
}

// A mode may be used when the neighbours it reads exist; a missing top-right
// is substituted, so it never forbids a mode.
bool mode_allowed(int mode, availability a)
{
    int need = ovik_pred_i4x4_neighbors[mode] & ~NB_TOPRIGHT;
    return (a.mask() & need) == need;
}

// Consistent neighbourhoods only: the top-left implies the left and the top,
// the top-right the top.
std::vector<availability> availabilities()
{
    std::vector<availability> v;
    for (int m = 0; m < 16; m++) {
        availability a{(m & 1) != 0, (m & 2) != 0, (m & 4) != 0, (m & 8) != 0};
        if ((a.topleft && (!a.left || !a.top)) || (a.topright && !a.top))
            continue;
        v.push_back(a);
    }
    return v;
}

TEST_F(PredictTest, EightByEightEqualsTheEquationsOnFilteredSamples)
{
    rng r(11);
    for (availability a : availabilities())
        for (neigh kind : {RANDOM, ZERO, FULL, ALTERNATING})
            for (int round = 0; round < (kind == RANDOM ? 12 : 1); round++)
                for (int mode = 0; mode < 12; mode++) {
                    if (!mode_allowed(mode, a))
                        continue;
                    scratch s;
                    fill(s, kind, r);
                    scratch before = s;
                    filtered q = ref_filter(before, a);
                    // Either every part, or only those the mode reads, as the encoder asks.
                    for (int filters : {15, (int)ovik_pred_i4x4_neighbors[mode]}) {
                        uint8_t edge[33];
                        std::memset(edge, 0xEE, sizeof edge);
                        ovik_predict_8x8_filter(s.blk(), edge, a.mask(), filters);
                        p8[mode](s.blk(), edge);
                        for (int y = 0; y < 8; y++)
                            for (int x = 0; x < 8; x++)
                                ASSERT_EQ(s.p(x, y), ref_luma(q, 8, mode, x, y))
                                    << "mode " << mode << " mask " << a.mask() << " filters " << filters << " x "
                                    << x << " y " << y;
                        expect_only_block_written(before, s, 8, 8);
                        EXPECT_EQ(edge[0], 0xEE);  // never written
                        s = before;
                    }
                }
}

TEST_F(PredictTest, EdgeFilterParts)
{
    rng r(12);
    scratch s;
    s.fill_random(r);
    auto top = [&](int x) { return s.p(x, -1); };
    auto left = [&](int y) { return s.p(-1, y); };

    // Top-right asked for but missing: edge[23] leans on top[7], the rest repeats it.
    uint8_t edge[33];
    std::memset(edge, 0xEE, sizeof edge);
    ovik_predict_8x8_filter(s.blk(), edge, NB_TOP | NB_LEFT | NB_TOPLEFT, NB_TOP | NB_TOPRIGHT);
    EXPECT_EQ(edge[23], (top(6) + 3 * top(7) + 2) >> 2);
    for (int i = 24; i < 33; i++)
        EXPECT_EQ(edge[i], top(7)) << i;
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(edge[i], 0xEE) << i;  // left part not asked for

    // Top-right without the top computes nothing.
    std::memset(edge, 0xEE, sizeof edge);
    ovik_predict_8x8_filter(s.blk(), edge, 15, NB_TOPRIGHT);
    for (int i = 0; i < 33; i++)
        EXPECT_EQ(edge[i], 0xEE) << i;

    // Without the top-left: the first samples of each line weight themselves,
    // while the corner still mixes left[0], corner and top[0].
    std::memset(edge, 0xEE, sizeof edge);
    ovik_predict_8x8_filter(s.blk(), edge, NB_LEFT | NB_TOP, 15);
    EXPECT_EQ(edge[14], (3 * left(0) + left(1) + 2) >> 2);
    EXPECT_EQ(edge[16], (3 * top(0) + top(1) + 2) >> 2);
    EXPECT_EQ(edge[15], (left(0) + 2 * s.p(-1, -1) + top(0) + 2) >> 2);
    EXPECT_EQ(edge[32], edge[31]);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(edge[i], 0xEE) << i;

    // A flat neighbourhood gives a flat edge and flat blocks in every mode.
    std::memset(s.buf, 77, sizeof s.buf);
    ovik_predict_8x8_filter(s.blk(), edge, 15, 15);
    for (int i = 7; i < 33; i++)
        EXPECT_EQ(edge[i], 77) << i;
    for (int mode = 0; mode < 11; mode++) {
        std::memset(s.blk(), 0, 8);
        p8[mode](s.blk(), edge);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(s.p(x, y), 77) << mode;
    }
}

TEST_F(PredictTest, EightByEightReadsOnlyTheEdge)
{
    rng r(13);
    uint8_t edge[33];
    for (auto &v : edge)
        v = (uint8_t)r.byte();
    for (int mode = 0; mode < 12; mode++) {
        scratch a, b;
        a.fill_random(r);
        b.fill_random(r);
        p8[mode](a.blk(), edge);
        p8[mode](b.blk(), edge);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(a.p(x, y), b.p(x, y)) << mode;
    }
}

TEST_F(PredictTest, NeighbourNeeds)
{
    const uint8_t want[12] = {2, 1, 3, 6, 11, 11, 11, 6, 1, 1, 2, 0};
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(ovik_pred_i4x4_neighbors[i], want[i]) << i;
}

}  // namespace
