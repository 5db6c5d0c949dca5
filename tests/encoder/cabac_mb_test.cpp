// The CABAC macroblock writer against a parser of the CABAC slice data
// written here: an arithmetic decoder with its own 64-state model read from
// the table files, the macroblock-layer syntax, and the context selection of
// every syntax element derived from the parser's own record of the decoded
// neighbours. Whole slices of random macroblocks of every type are written
// through the real cache load and save and parsed back to their syntax
// elements; each count of the bit-counting mode equals the parser's price of
// the bins it read, and leaves the contexts as coding leaves them.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/macroblock_fixture.h"
#include "support/table_file.h"
#include "encoder/cabac_mb.h"
#include "encoder/rdo.h"

using namespace mbtest;

namespace {

// ---- Table files ----

// What a macroblock or sub-macroblock type number means, in the encoder's
// vocabulary.
struct TypeInfo {
    int type, partition; // ovik type, PART_* (or SUB_* for sub-types)
};

// Every string other than the two single-list names gives 2, so a bi-predictive name needs no
// match of its own, but "na" would also become 2 and has to be caught by the caller first.
int pred_list(const std::string &s) { return s == "Pred_L0" ? 0 : s == "Pred_L1" ? 1 : 2; }

// All numbers the parser works with that are not written into its code. The type vectors are
// indexed by the type number of the bitstream, so their order is the row order of the files.
struct Tables {
    int range_lps[64][4];
    int trans_lps[64], trans_mps[64];
    // Each pair holds the slope m and the offset n from which init_contexts() derives a starting
    // state for the slice QP.
    int init[4][460][2]; // I, then cabac_init_idc 0..2
    // Row 0 of sig8 is the one residual() reads. Row 1 is compared with the encoder's table but
    // not used in parsing.
    int sig8[2][63], last8[63];
    std::vector<TypeInfo> mb_p, mb_b, sub_p, sub_b;
};

// The tables load at the first call and stay for the whole run. A row or column that is missing
// from the numeric files throws through at() instead of leaving a zero behind.
const Tables &tables()
{
    static const Tables t = [] {
        Tables t{};
        // Rows are taken by position and the first word of each is skipped, so row i of a file has
        // to describe state, context or position i.
        auto r = load_table_words("cabac_rangeTabLPS.txt");
        auto tr = load_table_words("cabac_transIdx.txt");
        for (int i = 0; i < 64; i++) {
            for (int q = 0; q < 4; q++)
                t.range_lps[i][q] = std::stoi(r.at(i).at(q + 1));
            t.trans_lps[i] = std::stoi(tr.at(i).at(1));
            t.trans_mps[i] = std::stoi(tr.at(i).at(2));
        }
        const char *names[4] = {"cabac_init_I.txt", "cabac_init_idc0.txt", "cabac_init_idc1.txt",
                                "cabac_init_idc2.txt"};
        for (int k = 0; k < 4; k++) {
            auto m = load_table_words(names[k]);
            for (int i = 0; i < 460; i++) {
                t.init[k][i][0] = std::stoi(m.at(i).at(1));
                t.init[k][i][1] = std::stoi(m.at(i).at(2));
            }
        }
        auto c8 = load_table_words("cabac_ctxIdxInc_8x8.txt");
        for (int i = 0; i < 63; i++) {
            t.sig8[0][i] = std::stoi(c8.at(i).at(1));
            t.sig8[1][i] = std::stoi(c8.at(i).at(2));
            t.last8[i] = std::stoi(c8.at(i).at(3));
        }
        // P: 16x16, 16x8, 8x16, 8x8 (8x8ref0 has no CABAC code).
        for (auto &row : load_table_words("mb_type_P.txt")) {
            // Width and height are converted before the 8x8 case is told apart, so these columns
            // must hold numbers in every row of the P file.
            const int w = std::stoi(row[5]), hh = std::stoi(row[6]);
            const bool b8 = row[2] == "4";
            t.mb_p.push_back({b8 ? P_8x8 : P_L0, b8 ? PART_8x8
                                                    : w == 16 && hh == 16 ? PART_16x16
                                                    : w == 16             ? PART_16x8
                                                                          : PART_8x16});
        }
        for (auto &row : load_table_words("mb_type_B.txt")) {
            if (row[3] == "Direct") {
                // The Direct and B_8x8 rows are taken out before the width and height columns are
                // converted, because std::stoi would throw on a word that is not a number.
                t.mb_b.push_back({B_DIRECT, 0});
            } else if (row[1] == "B_8x8") {
                t.mb_b.push_back({B_8x8, PART_8x8});
            } else {
                const int w = std::stoi(row[5]), hh = std::stoi(row[6]);
                // A 16x16 row has one prediction only. Copying it to the second place turns it
                // into a type with equal halves, such as B_L1_L1 for Pred_L1.
                const int l0 = pred_list(row[3]), l1 = row[4] == "na" ? l0 : pred_list(row[4]);
                // This relies on the nine two-partition B types being consecutive, with the first
                // partition's list changing slowest. Pred_L1 followed by a bi-predictive half
                // gives 3 * 1 + 2 = 5, the sixth of them, B_L1_BI.
                t.mb_b.push_back({B_L0_L0 + 3 * l0 + l1, w == 16 && hh == 16 ? PART_16x16
                                                         : w == 16           ? PART_16x8
                                                                             : PART_8x16});
            }
        }
        // The shape code is the low two bits of a sub-type: 3 for 8x8, 1 for 8x4, 2 for 4x8 and 0
        // for 4x4. The parser and the slice writer both switch on sub & 3, so all three places
        // must agree.
        auto shape = [](int w, int hh) { return w == 8 ? (hh == 8 ? 3 : 1) : (hh == 8 ? 2 : 0); };
        for (auto &row : load_table_words("sub_mb_type_P.txt"))
            t.sub_p.push_back({shape(std::stoi(row[4]), std::stoi(row[5])), 0});
        // The list sits above the two shape bits, so an 8x8 block is 3 from list 0, 7 from list 1
        // and 11 from both. Direct has no shape and keeps its own constant.
        for (auto &row : load_table_words("sub_mb_type_B.txt"))
            t.sub_b.push_back({row[3] == "Direct" ? SUB_DIRECT_8x8
                                                  : 4 * pred_list(row[3]) + shape(std::stoi(row[4]), std::stoi(row[5])),
                               0});
        return t;
    }();
    return t;
}

// Only 63 positions are compared because the last of the 64 coefficients has no significance or
// last flag; it is inferred. A mismatch here explains failures of the slice tests that use the 8x8
// transform.
TEST(CabacMbTables, PositionContextsOf8x8BlocksEqualTheTableFile)
{
    const Tables &t = tables();
    for (int i = 0; i < 63; i++) {
        EXPECT_EQ(significant_coeff_flag_offset_8x8[0][i], t.sig8[0][i]) << i;
        EXPECT_EQ(significant_coeff_flag_offset_8x8[1][i], t.sig8[1][i]) << i;
        EXPECT_EQ(last_coeff_flag_offset_8x8[i], t.last8[i]) << i;
    }
}

// ---- Arithmetic decoder ----

// One parsed bin, for pricing parts of a macroblock again: its element tag,
// its context (-1 bypass, -2 terminate) and value.
struct Bin {
    // The tag is whatever Decoder::tag held when the bin was read, which lets replay() pick the
    // bins of single elements out of a macroblock.
    int tag, ctx, bin;
};
// The kind stands in the bits from 8 up and the index below them, so sums of different kinds
// cannot collide. The vector difference of list 1 at block 4, for example, is 256 + 16 + 4 = 276.
enum Tag {
    TAG_OTHER = 0,
    TAG_MVD = 1 << 8,    // + 16 * list + first 4x4 block
    TAG_LUMA4 = 2 << 8,  // + 4x4 block
    TAG_LUMA8 = 3 << 8,  // + 8x8 block
    TAG_CAC = 4 << 8,    // + 16..23
    TAG_CDC = 5 << 8,    // + plane
    TAG_IMODE = 6 << 8,  // + 4x4 block
    TAG_CMODE = 7 << 8,
    TAG_CBPC = 8 << 8,
};

// A bit-by-bit arithmetic decoder with a 9-bit range and offset. init_contexts() and start() have
// to run before the first bin, since the context arrays are not initialised by the constructor.
// Every bin except the end-of-slice one adds its price to cost, and goes to bins when that is set.
struct Decoder {
    const uint8_t *data;
    // The size is in bytes and the position in bits.
    int size, bitpos = 0;
    int range = 0, offset = 0;
    int p_state[460], mps[460];
    // macroblock() sets this back to zero after the skip flag, so that it covers the same bins as
    // the encoder's whole-macroblock count.
    int64_t cost = 0; // of the bins read, priced with the encoder's entropy table
    int tag = TAG_OTHER;
    std::vector<Bin> *bins = nullptr;

    Decoder(const uint8_t *d, int n) : data(d), size(n) {}

    void init_contexts(int slice_type, int qp, int idc)
    {
        const int table = slice_type == SLICE_TYPE_I ? 0 : 1 + idc;
        for (int i = 0; i < 460; i++) {
            const int m = tables().init[table][i][0], n = tables().init[table][i][1];
            const int mq = m * qp;
            // The negative branch spells out a shift that rounds down, as the arithmetic shift of
            // the standard does. For mq = -20 it gives -(35 >> 4) = -2, where a plain division
            // would give -1.
            int pre = (mq >= 0 ? mq >> 4 : -((-mq + 15) >> 4)) + n;
            pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
            // The pre-state folds around the middle: 63 becomes state 0 with most probable symbol
            // 0, and 64 becomes state 0 with symbol 1. The clip to 1..126 keeps the result within
            // 0..62.
            p_state[i] = pre <= 63 ? 63 - pre : pre - 64;
            mps[i] = pre > 63;
        }
    }
    // Bits come most significant first. Past the end the test fails but a zero is returned, so a
    // parser that has lost its place does not read outside the buffer.
    int read_bit()
    {
        EXPECT_LT(bitpos, size * 8) << "parser ran past the data";
        const int b = bitpos < size * 8 ? (data[bitpos / 8] >> (7 - bitpos % 8)) & 1 : 0;
        bitpos++;
        return b;
    }
    // Loads the nine-bit offset and resets the range, leaving the contexts alone. It serves both
    // the slice start and the restart behind I_PCM samples, where the adapted contexts must
    // survive.
    void start()
    {
        range = 510;
        offset = 0;
        for (int i = 0; i < 9; i++)
            offset = offset << 1 | read_bit();
    }
    void renorm()
    {
        // Each doubling of the range takes in one bit. A range of 100 needs two steps, to 200 and
        // then 400, and so consumes two bits.
        while (range < 256) {
            range <<= 1;
            offset = offset << 1 | read_bit();
        }
    }
    // The encoder's 128-state index of a context.
    int folded(int i) const { return mps[i] ? 64 + p_state[i] : 63 - p_state[i]; }
    void record(int ctx, int bin)
    {
        if (bins)
            bins->push_back({tag, ctx, bin});
    }
    // Decodes one context-coded bin: splits the range by the state's estimate, sees in which part
    // the offset lies, then adapts the state. Context 276 is refused because it belongs to the
    // terminate bin and does not adapt.
    int decision(int i)
    {
        EXPECT_TRUE(i >= 0 && i < 460 && i != 276) << i;
        // The state is taken before it adapts, because the bin is priced with the probability it
        // was coded at. State 5 folds to 69 when the most probable symbol is 1 and to 58 when it
        // is 0.
        const int s = folded(i);
        // After renormalisation the range lies in 256..510, so bits 6 and 7 number its quarter:
        // 256 gives 0, 320 gives 1, 384 gives 2 and 448 gives 3.
        const int lps = tables().range_lps[p_state[i]][(range >> 6) & 3];
        range -= lps;
        int bin;
        // The least probable symbol owns the upper part of the range. Its symbol changes sides
        // only when the state is already 0, and this has to be tested before the transition
        // overwrites the state.
        if (offset >= range) {
            bin = 1 - mps[i];
            offset -= range;
            range = lps;
            if (p_state[i] == 0)
                mps[i] = 1 - mps[i];
            p_state[i] = tables().trans_lps[p_state[i]];
        } else {
            bin = mps[i];
            p_state[i] = tables().trans_mps[p_state[i]];
        }
        renorm();
        cost += ovik_cabac_entropy[s][bin];
        record(i, bin);
        return bin;
    }
    int bypass()
    {
        // A bypass bin doubles the offset instead of halving the range, so the range stays as it
        // is and no renormalisation follows. Its price is exactly one bit, 256 units.
        offset = offset << 1 | read_bit();
        int bin = 0;
        if (offset >= range) {
            offset -= range;
            bin = 1;
        }
        cost += 256;
        record(-1, bin);
        return bin;
    }
    // Decodes a terminate bin without pricing it, which keeps the end-of-slice flag out of the
    // macroblock cost. On 1 there is no renormalisation, so bitpos stays right behind the last bit
    // and align() can go on from there; range and offset are unusable until start() runs again.
    int terminate()
    {
        range -= 2;
        if (offset >= range)
            return 1; // the last bit read was the stop bit
        renorm();
        return 0;
    }
    // The terminate bin inside mb_type, priced as its fixed state.
    int terminate_in_type()
    {
        // A 1 here means I_PCM, whose count the slice test does not compare, so only the 0 is
        // priced. The state of context 276 is still the one from init_contexts(), since no
        // decision may use it.
        const int b = terminate();
        if (!b) {
            cost += ovik_cabac_entropy[folded(276)][0];
            record(-2, 0);
        }
        return b;
    }
    void align()
    {
        while (bitpos % 8)
            EXPECT_EQ(read_bit(), 0) << "padding bit set at " << bitpos - 1;
    }
    int raw_byte()
    {
        // Reads eight bits straight from the data past the arithmetic decoder, so align() has to
        // come first and start() afterwards.
        int v = 0;
        for (int i = 0; i < 8; i++)
            v = v << 1 | read_bit();
        return v;
    }
    // k-th order Exp-Golomb suffix in bypass bins.
    int eg(int k)
    {
        // Each leading 1 adds the current power of two and widens the suffix by one bit. With k =
        // 0 the bins 1, 1, 0 give 1 + 2 = 3 and leave two suffix bits, so the values 3 to 6 are
        // reachable.
        int v = 0;
        while (bypass()) {
            v += 1 << k;
            k++;
            // The bound ends a runaway prefix from damaged data before the shift leaves the range
            // of an int.
            EXPECT_LT(k, 30);
            if (k >= 30)
                return v;
        }
        // The remaining k suffix bits follow with the highest first; k is already decremented when
        // the body shifts by it.
        while (k--)
            v += bypass() << k;
        return v;
    }
};

// ---- The syntax elements of one macroblock ----

struct Syntax {
    // One macroblock as its coded elements. decide() fills one as the expectation and
    // SliceParser::macroblock() fills another from the bits. Elements that are not coded keep
    // these defaults on both sides, which is what allows expect_same() to compare whole arrays.
    int skip = 0;
    int type = -1, partition = 0;
    int sub[4] = {0, 0, 0, 0};
    int t8 = 0;
    int imode[16] = {}; // coded 4x4 / 8x8 modes (coding order; I_8x8 in blocks 0, 4, 8, 12)
    int i16_mode = 0, chroma_mode = 0;
    int cbp_luma = 0, cbp_chroma = 0;
    int dqp = 0; // coded QP difference (0 when none is coded)
    // A direct or skipped block keeps -1 here even though it has a reference in the encoder,
    // because nothing is coded for it.
    int ref[2][4] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}}; // coded references per 8x8 block
    std::vector<std::array<int, 4>> mvd; // list, first block, x, y in coding order
    // Blocks that carry only AC levels still have 16 places. Their levels fill places 1 to 15 and
    // place 0 stays zero, as in the encoder's own arrays.
    int16_t dc[16] = {}, luma4[16][16] = {}, luma8[4][64] = {}, cdc[2][4] = {}, cac[8][16] = {};
    // 256 luma samples row by row, then 64 of each chroma plane.
    uint8_t pcm[384] = {};
};

// ---- The parser's record of decoded macroblocks ----

struct Parsed {
    // What later macroblocks need to know about this one to choose contexts. An I_PCM macroblock
    // leaves its pattern and flags at zero here, so readers have to test pcm before they look at
    // them. nxn covers both I_4x4 and I_8x8.
    bool avail = false, skip = false, intra = false, pcm = false, i16 = false, nxn = false, direct = false;
    int cbp_luma = 0, cbp_chroma = 0, t8 = 0, chroma_mode = 0, dqp = 0;
    int cbf_dc[3] = {0, 0, 0}; // luma DC, Cb DC, Cr DC
    // Not filled when the 8x8 transform is used; cbf_luma() answers for that case from t8.
    int cbf4[16] = {};         // luma 4x4 blocks, coding order
    int cbfc[8] = {};          // chroma AC blocks, Cb then Cr
    int mode[16];              // 4x4 intra modes (coding order), -1 when not I_NxN
    int ref[2][4];             // per 8x8, -1 not used
    // Keeps direct blocks out of the reference contexts, whatever reference they really use.
    int inferred[4];           // per 8x8: references inferred (skip, direct)
    // Stays zero for intra, skipped and direct blocks and for an unused list, so abs_mvd() needs
    // no test of the type.
    int mvd[2][16][2];         // per 4x4, coding order
    Parsed()
    {
        for (int &m : mode)
            m = -1;
        for (auto &l : ref)
            for (int &r : l)
                r = -1;
        for (int &i : inferred)
            i = 0;
        std::memset(mvd, 0, sizeof mvd);
    }
};

// Position (3, 2) gives 8 + 4 + 0 + 1 = 13, the second block of the last 8x8 quarter. Dividing the
// result by 4 therefore gives the 8x8 block.
inline int blk(int x, int y) { return 8 * (y >> 1) + 4 * (x >> 1) + 2 * (y & 1) + (x & 1); } // coding order

// Parses a slice macroblock by macroblock, choosing contexts from its own records and not from the
// encoder's caches. The caller sets slice_type, b_t8_mode, b_direct8x8 and n_ref and starts the
// decoder before the first macroblock() call; the constructor leaves those four unset.
struct SliceParser {
    Decoder d;
    int W, H, slice_type, b_t8_mode, b_direct8x8, n_ref[2];
    std::vector<Parsed> mbs;
    // cur is the macroblock being parsed, to which all neighbour lookups are relative. prev is the
    // one before it in coding order, or -1 at the start; qp_delta() uses it, and it need not be
    // the left neighbour.
    int cur = 0, prev = -1;

    SliceParser(const uint8_t *data, int n, int w, int hh)
        : d(data, n), W(w), H(hh), mbs((size_t)(w * hh))
    {
    }

    // Returns null outside the picture and for macroblocks not parsed yet. The current macroblock
    // is marked available before its elements are read, so that lookups inside it succeed.
    Parsed *mb_at(int mx, int my)
    {
        if (mx < 0 || my < 0 || mx >= W || my >= H)
            return nullptr;
        Parsed *p = &mbs[(size_t)(mx + my * W)];
        return p->avail ? p : nullptr;
    }
    Parsed *left() { return mb_at(cur % W - 1, cur / W); }
    Parsed *top() { return mb_at(cur % W, cur / W - 1); }
    // The macroblock and 4x4 block (coding order) holding luma 4x4 position
    // (x, y) of the current macroblock, x and y from -1 to 3.
    Parsed *nb4(int x, int y, int *idx)
    {
        // Only the negative side leads to another macroblock. Position (-1, 2) goes to the left
        // one, and masking with 3 turns x into 3, so its block is blk(3, 2) = 13.
        const int mx = cur % W + (x < 0 ? -1 : 0), my = cur / W + (y < 0 ? -1 : 0);
        *idx = blk(x & 3, y & 3);
        return mb_at(mx, my);
    }
    Parsed *nbc(int x, int y, int *idx) // chroma 4x4 positions 0..1
    {
        // The same stepping for the 2x2 blocks of a chroma plane; the index is 0..3 within one
        // plane and does not say which plane.
        const int mx = cur % W + (x < 0 ? -1 : 0), my = cur / W + (y < 0 ? -1 : 0);
        *idx = 2 * (y & 1) + (x & 1);
        return mb_at(mx, my);
    }

    // ---- Context increments ----
    int cbf_luma(Parsed *n, int i) // transBlock of luma 4x4 i of macroblock n
    {
        // The order of the tests matters: skipped and I_PCM macroblocks have no usable pattern,
        // and a block's own flag means something only if its 8x8 quarter was coded with 4x4
        // blocks.
        if (n->skip)
            return 0;
        if (n->pcm)
            return 1;
        if (!((n->cbp_luma >> (i / 4)) & 1))
            return 0;
        if (n->t8)
            return 1; // an 8x8 block's flag is implied
        return n->cbf4[i];
    }
    // Context increment of a coded block flag: the left neighbour's flag plus twice the top one's.
    int cbf_inc(Parsed &m, int cat, int i)
    {
        // A neighbour that is missing counts as coded for an intra macroblock and as not coded for
        // an inter one.
        const int absent = m.intra;
        int t[2];
        for (int k = 0; k < 2; k++) {
            Parsed *n;
            int idx;
            if (cat == DCT_LUMA_DC || cat == DCT_CHROMA_DC) {
                // DC blocks compare whole macroblocks. A luma DC flag exists only in I_16x16, so
                // any other type contributes 0, apart from I_PCM, which contributes 1.
                n = k ? top() : left();
                if (!n)
                    t[k] = absent;
                else if (n->skip)
                    t[k] = 0;
                else if (n->pcm)
                    t[k] = 1;
                else if (cat == DCT_LUMA_DC)
                    t[k] = n->i16 ? n->cbf_dc[0] : 0;
                else
                    t[k] = n->cbp_chroma ? n->cbf_dc[1 + i] : 0;
            } else if (cat == DCT_CHROMA_AC) {
                // Blocks 16..23 split into plane and position. Block 21 is position 1 of the
                // second plane: its left neighbour is position 0 of this macroblock, and its top
                // neighbour is position 3 in the macroblock above.
                const int c = (i - 16) / 4, j = (i - 16) % 4;
                n = nbc((j & 1) - (k ? 0 : 1), (j >> 1) - (k ? 1 : 0), &idx);
                if (!n)
                    t[k] = absent;
                else if (n->skip)
                    t[k] = 0;
                else if (n->pcm)
                    t[k] = 1;
                else
                    t[k] = n->cbp_chroma == 2 ? n->cbfc[4 * c + idx] : 0;
            } else {
                // For blocks inside the macroblock the neighbour is the current record itself.
                // This works because residual() stores each flag as soon as it is read and because
                // the pattern is recorded before the residual starts.
                const int x = block_idx_x[i], y = block_idx_y[i];
                n = nb4(x - (k ? 0 : 1), y - (k ? 1 : 0), &idx);
                t[k] = n ? cbf_luma(n, idx) : absent;
            }
        }
        return t[0] + 2 * t[1];
    }

    // ---- Residual block ----
    void residual(Parsed &m, int cat, int i, int16_t *out, int count, int *cbf)
    {
        // A luma 8x8 block has no coded block flag of its own here; its bit in the luma pattern
        // already says that it holds levels.
        if (cat != DCT_LUMA_8x8) {
            // The flag goes into the record even when it is 0, since the following blocks and
            // macroblocks take their contexts from it.
            const int c = d.decision(85 + 4 * cat + cbf_inc(m, cat, i));
            if (cbf)
                *cbf = c;
            if (!c)
                return;
        }
        // Context bases indexed by the DCT_* category, so the order of the entries must follow the
        // values of those constants.
        static const int sig_off[6] = {105, 120, 134, 149, 152, 402}, last_off[6] = {166, 181, 195, 210, 213, 417},
                         lvl_off[6] = {227, 237, 247, 257, 266, 426};
        bool sig[64] = {};
        // n becomes the number of positions up to the last level. It keeps the value count if no
        // last flag is met, and in that case the final level is inferred to be nonzero, since no
        // flag is sent for that position.
        int n = count;
        for (int k = 0; k < count - 1; k++) {
            // Context offsets follow the scan position, with two exceptions: the 8x8 block maps
            // its 63 positions through a table, and chroma DC has three offsets, which its
            // positions 0, 1 and 2 use.
            const int si = cat == DCT_LUMA_8x8 ? tables().sig8[0][k] : cat == DCT_CHROMA_DC ? std::min(k, 2) : k;
            const int li = cat == DCT_LUMA_8x8 ? tables().last8[k] : cat == DCT_CHROMA_DC ? std::min(k, 2) : k;
            sig[k] = d.decision(sig_off[cat] + si);
            // The last flag is read only behind a set significance flag. Reading it for a zero
            // position would consume a bin that was never coded.
            if (sig[k] && d.decision(last_off[cat] + li)) {
                n = k + 1;
                break;
            }
        }
        if (n == count)
            sig[count - 1] = true;
        // Magnitudes come from the last position backwards. These counters of ones and of larger
        // levels seen so far select the contexts, so walking in another order would change every
        // context after the first.
        int eq1 = 0, gt1 = 0;
        for (int k = n - 1; k >= 0; k--) {
            if (!sig[k])
                continue;
            // Until a level above 1 has been seen the first bin moves through increments 1 to 4
            // with the number of ones; after that it stays at 0.
            int inc = gt1 ? 0 : std::min(4, 1 + eq1);
            int a = 0;
            if (d.decision(lvl_off[cat] + inc)) {
                inc = 5 + std::min(4 - (cat == DCT_CHROMA_DC), gt1);
                a = 1;
                // Magnitude minus one is unary up to 14, then continues as an order 0 suffix. A
                // level of 20 has a = 19, that is 14 ones and a suffix of 5, while a level of 14
                // ends with a 0 and has no suffix.
                while (a < 14 && d.decision(lvl_off[cat] + inc))
                    a++;
                if (a == 14)
                    a += d.eg(0);
            }
            // Every level has a sign bin of its own, directly behind its magnitude.
            const int v = a + 1;
            out[k] = (int16_t)(d.bypass() ? -v : v);
            if (v == 1)
                eq1++;
            else
                gt1++;
        }
    }

    // ---- Elements ----
    void i16_suffix(Syntax &s, Parsed &m, int off, bool i_slice)
    {
        // binIdx 2.. of the Intra 16x16 types after the terminate bin.
        const int b2 = d.decision(off + (i_slice ? 3 : 1));
        // This bin says whether chroma is coded at all. If it is 0 the bin for AC is absent and
        // the mode bins move one place forward, which is why the contexts depend on b3.
        const int b3 = d.decision(off + (i_slice ? 4 : 2));
        int chroma = 0;
        int bi = 4;
        auto ctx = [&](int bin_idx) {
            if (i_slice)
                return off + (bin_idx == 4 ? (b3 ? 5 : 6) : bin_idx == 5 ? (b3 ? 6 : 7) : 7);
            return off + (bin_idx == 4 ? (b3 ? 2 : 3) : 3);
        };
        if (b3)
            chroma = 1 + d.decision(ctx(bi++));
        const int hi = d.decision(ctx(bi++));
        const int lo = d.decision(ctx(bi++));
        // The pattern of this type is part of the type number. It is set here, and macroblock()
        // reads no pattern element for it.
        s.type = I_16x16;
        s.cbp_luma = b2 ? 15 : 0;
        s.cbp_chroma = chroma;
        s.i16_mode = 2 * hi + lo;
        m.i16 = m.intra = true;
    }
    // The intra types after their prefix; off is the suffix's context offset.
    void intra_type(Syntax &s, Parsed &m, int first_ctx, int off, bool i_slice)
    {
        // A 0 in the first bin ends the type for I_NxN. Otherwise the terminate bin, which
        // separates I_PCM, comes before the bins of the 16x16 types.
        if (!d.decision(first_ctx)) {
            s.type = I_4x4; // I_NxN: the transform flag tells I_8x8 apart
            m.intra = m.nxn = true;
            return;
        }
        if (d.terminate_in_type()) {
            s.type = I_PCM;
            m.intra = m.pcm = true;
            return;
        }
        i16_suffix(s, m, off, i_slice);
    }
    void mb_type(Syntax &s, Parsed &m)
    {
        // The first bin's increment counts the available neighbours that are not I_NxN. In P and B
        // slices the intra types follow a prefix and use contexts of their own without neighbours.
        if (slice_type == SLICE_TYPE_I) {
            const Parsed *a = left(), *b = top();
            const int inc = (a && !a->nxn) + (b && !b->nxn);
            intra_type(s, m, 3 + inc, 3, true);
        } else if (slice_type == SLICE_TYPE_P) {
            // In a P slice a first bin of 1 leads to the intra types. The bins 0 0 0 mean 16x16, 0
            // 0 1 mean 8x8, 0 1 0 mean 8x16 and 0 1 1 mean 16x8; n is the row of the P type table.
            if (d.decision(14)) {
                intra_type(s, m, 17, 17, false);
                return;
            }
            int n;
            if (!d.decision(15))
                n = d.decision(16) ? 3 : 0;
            else
                n = d.decision(17) ? 1 : 2;
            s.type = tables().mb_p.at(n).type;
            s.partition = tables().mb_p.at(n).partition;
        } else {
            const Parsed *a = left(), *b = top();
            // Skipped and direct neighbours do not raise the increment. A B skip is recorded as
            // both.
            const int inc = (a && !a->skip && !a->direct) + (b && !b->skip && !b->direct);
            int n;
            if (!d.decision(27 + inc)) {
                n = 0;
            } else if (!d.decision(27 + 3)) {
                n = 1 + d.decision(27 + 5);
            } else {
                // Four more bins give a number from 0 to 15. Values below 8 are types 3 to 10, 13
                // is the intra prefix, 14 and 15 are types 11 and 22, and 8 to 12 need a fifth
                // bin.
                int bits = d.decision(27 + 4) << 3;
                bits |= d.decision(27 + 5) << 2;
                bits |= d.decision(27 + 5) << 1;
                bits |= d.decision(27 + 5);
                if (bits < 8) {
                    n = bits + 3;
                } else if (bits == 13) {
                    intra_type(s, m, 32, 32, false);
                    return;
                } else if (bits == 14) {
                    n = 11;
                } else if (bits == 15) {
                    n = 22;
                } else {
                    // The values 8 to 12 become 16 to 25 with the extra bin, and so types 12 to
                    // 21. For example 9 followed by 1 is 19, which is type 15.
                    bits = bits << 1 | d.decision(27 + 5);
                    n = bits - 4;
                }
            }
            s.type = tables().mb_b.at(n).type;
            s.partition = tables().mb_b.at(n).partition;
            m.direct = s.type == B_DIRECT;
        }
    }
    int sub_type(int i8)
    {
        // P sub-types: 1 is 8x8, 0 0 is 8x4, 0 1 1 is 4x8 and 0 1 0 is 4x4.
        if (slice_type == SLICE_TYPE_P) {
            int n;
            if (d.decision(21))
                n = 0;
            else if (!d.decision(22))
                n = 1;
            else
                n = d.decision(23) ? 2 : 3;
            return tables().sub_p.at(n).type;
        }
        (void)i8;
        int n;
        // B sub-types: 0 is direct, 1 0 x gives 1 or 2, 1 1 0 x x gives 3 to 6, 1 1 1 0 x x gives
        // 7 to 10, and 1 1 1 1 x gives 11 or 12. The table then translates the number into the
        // encoder's sub-type.
        if (!d.decision(36)) {
            n = 0;
        } else if (!d.decision(37)) {
            n = 1 + d.decision(39);
        } else if (d.decision(38)) {
            if (d.decision(39))
                n = 11 + d.decision(39);
            else {
                n = 7 + 2 * d.decision(39);
                n += d.decision(39);
            }
        } else {
            n = 3 + 2 * d.decision(39);
            n += d.decision(39);
        }
        return tables().sub_b.at(n).type;
    }
    // A neighbour partition counts for the reference contexts when it uses
    // the list with a reference above 0 that was coded, not inferred.
    int ref_term(int x, int y, int l)
    {
        int idx;
        Parsed *n = nb4(x, y, &idx);
        // The current macroblock can be the neighbour here, so macroblock() has to mark the
        // inferred blocks and store each reference before the next one is read. Partitions still
        // to come hold -1 and count as 0.
        if (!n || n->skip || n->intra || n->inferred[idx / 4])
            return 0;
        return n->ref[l][idx / 4] > 0;
    }
    int ref_idx(int l, int i4)
    {
        const int x = block_idx_x[i4], y = block_idx_y[i4];
        // Only the first bin looks at the neighbours. The second uses context 58 and all later
        // ones 59, so reference 3 reads the bins 1, 1, 1, 0 at the neighbour context, 58, 59 and
        // 59.
        int ctx = 54 + ref_term(x - 1, y, l) + 2 * ref_term(x, y - 1, l);
        int r = 0;
        while (d.decision(ctx)) {
            r++;
            ctx = r == 1 ? 58 : 59;
            EXPECT_LT(r, 40);
            if (r >= 40)
                break;
        }
        return r;
    }
    int abs_mvd(int x, int y, int l, int c)
    {
        // Gives 0 for a missing neighbour. The magnitude is that of the coded difference, not of
        // the vector.
        int idx;
        Parsed *n = nb4(x, y, &idx);
        return n ? std::abs(n->mvd[l][idx][c]) : 0;
    }
    void mvd(Syntax &s, Parsed &m, int l, int i4, int w, int hh)
    {
        // Reads both components of one partition's vector difference and spreads them over its w
        // by hh blocks. The tag names list and first block, which is how partial_counts() asks for
        // it.
        d.tag = TAG_MVD + 16 * l + i4;
        const int x = block_idx_x[i4], y = block_idx_y[i4];
        int v[2];
        for (int c = 0; c < 2; c++) {
            const int base = c ? 47 : 40;
            // Left and top magnitudes of the same component are added, and the sum selects one of
            // three contexts: below 3, 3 to 32, and above 32.
            const int sum = abs_mvd(x - 1, y, l, c) + abs_mvd(x, y - 1, l, c);
            const int inc = sum < 3 ? 0 : sum > 32 ? 2 : 1;
            int a = 0;
            if (d.decision(base + inc)) {
                a = 1;
                // Prefix bins 1..8 at ctxIdxInc 3, 4, 5, 6, 6, ...
                while (a < 9 && d.decision(base + std::min(a + 2, 6)))
                    a++;
                // Nine ones end the prefix and an order 3 suffix follows. A magnitude of 20 leaves
                // 11: one leading 1 adds 8, and the four bits after the 0 hold 3.
                if (a == 9)
                    a += d.eg(3);
            }
            // Zero has no sign bin; the short circuit keeps the parser from reading one.
            v[c] = a && d.bypass() ? -a : a;
        }
        // All covered blocks receive the difference, because a later partition may border on any
        // of them.
        for (int j = 0; j < hh; j++)
            for (int i = 0; i < w; i++) {
                m.mvd[l][blk(x + i, y + j)][0] = v[0];
                m.mvd[l][blk(x + i, y + j)][1] = v[1];
            }
        s.mvd.push_back({l, i4, v[0], v[1]});
        d.tag = TAG_OTHER;
    }
    void intra_modes(Syntax &s, Parsed &m, int step)
    {
        // Reads one mode per 4x4 block with step 1, or per 8x8 block with step 4.
        for (int i = 0; i < 16; i += step) {
            d.tag = TAG_IMODE + i;
            const int x = block_idx_x[i], y = block_idx_y[i];
            int ia, ib;
            Parsed *a = nb4(x - 1, y, &ia), *b = nb4(x, y - 1, &ib);
            int pred = 2;
            // The predicted mode is the smaller one of the two neighbours, and 2 as soon as one of
            // them is missing. A neighbour that is not I_NxN counts as 2, so a left mode of 0
            // beside an inter macroblock above predicts 0.
            if (a && b) {
                const int ma = a->nxn ? a->mode[ia] : 2, mb = b->nxn ? b->mode[ib] : 2;
                pred = std::min(ma, mb);
            }
            int mode = pred;
            // A 1 takes the prediction. Otherwise three bins follow, lowest bit first, numbering
            // the modes without the predicted one: with a prediction of 4, the number 3 stays 3
            // and the number 4 means mode 5.
            if (!d.decision(68)) {
                int r = d.decision(69);
                r |= d.decision(69) << 1;
                r |= d.decision(69) << 2;
                mode = r < pred ? r : r + 1;
            }
            s.imode[i] = mode;
            // An 8x8 mode is stored in all four of its blocks, so lookups from 4x4 and 8x8
            // neighbours work the same way.
            for (int k = i; k < i + step; k++)
                m.mode[k] = mode;
        }
        d.tag = TAG_OTHER;
    }
    void chroma_mode(Syntax &s, Parsed &m)
    {
        d.tag = TAG_CMODE;
        int t[2];
        for (int k = 0; k < 2; k++) {
            const Parsed *n = k ? top() : left();
            // Inter and I_PCM neighbours count as mode 0. The two tests are simply added, without
            // a weight for the top one.
            t[k] = n && n->intra && !n->pcm && n->chroma_mode != 0;
        }
        int cm = 0;
        if (d.decision(64 + t[0] + t[1])) {
            cm = 1;
            while (cm < 3 && d.decision(67))
                cm++;
        }
        s.chroma_mode = m.chroma_mode = cm;
        d.tag = TAG_OTHER;
    }
    void cbp(Syntax &s, Parsed &m)
    {
        // Four luma bins in 8x8 order, then one or two for chroma. The increments are built from
        // neighbouring bits that are not set.
        int luma = 0;
        for (int k = 0; k < 4; k++) {
            int t[2];
            for (int j = 0; j < 2; j++) {
                const int x = 2 * (k & 1) - (j ? 0 : 1), y = 2 * (k >> 1) - (j ? 1 : 0);
                int idx;
                Parsed *n = nb4(x, y, &idx);
                const int b8 = idx / 4;
                // Inside the macroblock the bits just read are used, since the record receives the
                // pattern only after this function has returned.
                if (n == &m)
                    t[j] = !((luma >> b8) & 1);
                else if (!n || n->pcm)
                    t[j] = 0;
                else if (n->skip)
                    t[j] = 1;
                else
                    t[j] = !((n->cbp_luma >> b8) & 1);
            }
            luma |= d.decision(73 + t[0] + 2 * t[1]) << k;
        }
        // Chroma bins have a tag of their own because the chroma count of I_4x4 and I_8x8 includes
        // them without the luma bins.
        d.tag = TAG_CBPC;
        int t[2][2];
        for (int j = 0; j < 2; j++) {
            const Parsed *n = j ? top() : left();
            // I_PCM counts as having both chroma DC and AC. The first bin asks the neighbours for
            // any chroma, the second for AC.
            const int c = !n ? 0 : n->pcm ? 2 : n->skip ? 0 : n->cbp_chroma;
            t[j][0] = c != 0;
            t[j][1] = c == 2;
        }
        int chroma = 0;
        if (d.decision(77 + t[0][0] + 2 * t[1][0]))
            chroma = 1 + d.decision(81 + t[0][1] + 2 * t[1][1]);
        d.tag = TAG_OTHER;
        s.cbp_luma = luma;
        s.cbp_chroma = chroma;
    }
    int qp_delta()
    {
        int inc = 0;
        // The increment is 1 when the previous macroblock in coding order changed the QP by its
        // own coded difference.
        if (prev >= 0) {
            const Parsed &p = mbs[(size_t)prev];
            inc = !p.skip && !p.pcm && (p.i16 || p.cbp_luma || p.cbp_chroma) && p.dqp != 0;
        }
        int v = 0;
        int ctx = 60 + inc;
        while (d.decision(ctx)) {
            v++;
            ctx = v == 1 ? 62 : 63;
            EXPECT_LE(v, 52);
            if (v > 52)
                break;
        }
        // The unary number alternates in sign: 1 is 1, 2 is -1, 3 is 2 and 4 is -2. The largest
        // expected number, 52, is a difference of -26.
        return v & 1 ? (v + 1) / 2 : -(v / 2);
    }

    // ---- The macroblock layer ----
    Syntax macroblock(int mb_index)
    {
        // Parses one macroblock in syntax order and fills both the returned elements and the
        // record that later macroblocks consult. Calls have to follow raster order without gaps,
        // because the contexts and the bit position carry over from one to the next.
        cur = mb_index;
        Syntax s;
        Parsed &m = mbs[(size_t)mb_index];
        m = Parsed();
        if (slice_type != SLICE_TYPE_I) {
            const Parsed *a = left(), *b = top();
            const int inc = (a && !a->skip) + (b && !b->skip);
            s.skip = d.decision((slice_type == SLICE_TYPE_P ? 11 : 24) + inc);
        }
        // Set only now, as the skip flag depends on the neighbours alone, while everything below
        // also looks up blocks of this macroblock.
        m.avail = true;
        if (s.skip) {
            m.skip = true;
            if (slice_type == SLICE_TYPE_B)
                m.direct = true;
            for (int &i : m.inferred)
                i = 1;
            // The reference is known to be 0, but expect_same() does not look at it: the returned
            // elements keep -1.
            if (slice_type == SLICE_TYPE_P)
                m.ref[0][0] = m.ref[0][1] = m.ref[0][2] = m.ref[0][3] = 0;
            s.type = slice_type == SLICE_TYPE_P ? P_SKIP : B_SKIP;
            prev = mb_index;
            return s;
        }

        // The skip flag was written before the encoder started its count, so its price is dropped
        // here.
        d.cost = 0;
        mb_type(s, m);
        if (s.type == I_PCM) {
            // The samples are plain bytes at an aligned position. Afterwards the arithmetic
            // decoder starts afresh with the contexts it had.
            d.align();
            for (uint8_t &b : s.pcm)
                b = (uint8_t)d.raw_byte();
            d.start();
            prev = mb_index;
            return s;
        }
        // For I_NxN the transform flag comes before the modes, because it decides whether 16 or 4
        // of them follow.
        if (s.type == I_4x4 && b_t8_mode)
            s.t8 = m.t8 = d.decision(399 + t8_inc());
        if (s.type == I_4x4 && s.t8)
            s.type = I_8x8;
        if (s.type == I_4x4 || s.type == I_8x8) {
            intra_modes(s, m, s.t8 ? 4 : 1);
            chroma_mode(s, m);
        } else if (s.type == I_16x16) {
            chroma_mode(s, m);
        } else if (s.type == P_8x8 || s.type == B_8x8) {
            // The syntax groups by element and not by block: four sub-types, then the references
            // of list 0 and of list 1, then the differences of list 0 and of list 1.
            for (int i8 = 0; i8 < 4; i8++)
                s.sub[i8] = sub_type(i8);
            // Has to precede the references, since ref_term() must already treat these blocks as
            // inferred.
            for (int i8 = 0; i8 < 4; i8++)
                if (s.sub[i8] == SUB_DIRECT_8x8)
                    m.inferred[i8] = 1;
            for (int l = 0; l < 2; l++)
                for (int i8 = 0; i8 < 4; i8++) {
                    const int sub = s.sub[i8];
                    if (sub == SUB_DIRECT_8x8 || !ovik_mb_partition_listX_table[l][sub] || !n_ref[l])
                        continue;
                    // With a single reference in the list none is coded and the index is 0.
                    m.ref[l][i8] = n_ref[l] > 1 ? ref_idx(l, 4 * i8) : 0;
                    s.ref[l][i8] = m.ref[l][i8];
                }
            for (int l = 0; l < 2; l++)
                for (int i8 = 0; i8 < 4; i8++) {
                    const int sub = s.sub[i8];
                    if (sub == SUB_DIRECT_8x8 || !ovik_mb_partition_listX_table[l][sub])
                        continue;
                    const int b = 4 * i8;
                    switch (sub & 3) {
                    case 3: mvd(s, m, l, b, 2, 2); break;
                    case 1: mvd(s, m, l, b, 2, 1); mvd(s, m, l, b + 2, 2, 1); break;
                    case 2: mvd(s, m, l, b, 1, 2); mvd(s, m, l, b + 1, 1, 2); break;
                    default:
                        for (int k = 0; k < 4; k++)
                            mvd(s, m, l, b + k, 1, 1);
                    }
                }
        } else if (s.type != B_DIRECT) {
            const int np = s.partition == PART_16x16 ? 1 : 2;
            // Second partitions start at block 8, the lower half, for 16x8, and at block 4, the
            // right half, for 8x16.
            const int first[2] = {0, s.partition == PART_16x8 ? 8 : 4};
            const int w = s.partition == PART_8x16 ? 2 : 4, hh = s.partition == PART_16x8 ? 2 : 4;
            auto uses = [&](int l, int p) {
                return l == 0 ? ovik_mb_type_list0_table[s.type][p] : ovik_mb_type_list1_table[s.type][p];
            };
            // All references come before the first difference here too, list by list.
            for (int l = 0; l < 2; l++)
                for (int p = 0; p < np; p++) {
                    if (!uses(l, p))
                        continue;
                    const int r = n_ref[l] > 1 ? ref_idx(l, first[p]) : 0;
                    for (int i8 = 0; i8 < 4; i8++) {
                        const int x = 2 * (i8 & 1), y = 2 * (i8 >> 1);
                        const int fx = block_idx_x[first[p]], fy = block_idx_y[first[p]];
                        // Copies the reference to each 8x8 block whose corner lies in the
                        // partition, so that the second partition finds it as a neighbour.
                        if (x >= fx && x < fx + w && y >= fy && y < fy + hh)
                            m.ref[l][i8] = s.ref[l][i8] = r;
                    }
                }
            for (int l = 0; l < 2; l++)
                for (int p = 0; p < np; p++)
                    if (uses(l, p))
                        mvd(s, m, l, first[p], w, hh);
        } else {
            for (int &i : m.inferred)
                i = 1;
        }

        if (s.type != I_16x16)
            cbp(s, m);
        m.cbp_luma = s.cbp_luma;
        m.cbp_chroma = s.cbp_chroma;
        // For inter types the transform flag follows the pattern and is absent when no luma is
        // coded, or when a partition is smaller than 8x8.
        if (s.cbp_luma && b_t8_mode && !ovik_mb_is_intra(s.type) && inter_t8_allowed(s))
            s.t8 = m.t8 = d.decision(399 + t8_inc());
        // Without any residual there is no QP difference and dqp stays 0. I_16x16 has one even
        // with an empty pattern, as its luma DC block is coded in every case.
        if (s.cbp_luma || s.cbp_chroma || s.type == I_16x16) {
            s.dqp = m.dqp = qp_delta();
            residual_all(s, m);
        }
        // Must come after qp_delta(), which still needs the macroblock before this one.
        prev = mb_index;
        return s;
    }
    int t8_inc()
    {
        const Parsed *a = left(), *b = top();
        return (a && a->t8) + (b && b->t8);
    }
    bool inter_t8_allowed(const Syntax &s) const
    {
        if (s.type == B_DIRECT)
            return b_direct8x8;
        // Every sub-block has to be at least 8x8. A direct block qualifies only if its inferred
        // motion is kept per 8x8 block.
        if (s.type == P_8x8 || s.type == B_8x8) {
            for (int sub : s.sub)
                if (sub == SUB_DIRECT_8x8 ? !b_direct8x8 : (sub & 3) != 3)
                    return false;
        }
        return true;
    }
    void residual_all(Syntax &s, Parsed &m)
    {
        if (s.type == I_16x16) {
            // The DC flag is read even if the pattern is empty. These bins stay under TAG_OTHER,
            // and none of the partial counts asks for them.
            residual(m, DCT_LUMA_DC, 0, s.dc, 16, &m.cbf_dc[0]);
            if (s.cbp_luma)
                for (int i = 0; i < 16; i++) {
                    d.tag = TAG_LUMA4 + i;
                    // An AC block has 15 levels; the pointer is moved by one so that they land in
                    // places 1 to 15.
                    residual(m, DCT_LUMA_AC, i, s.luma4[i] + 1, 15, &m.cbf4[i]);
                }
        } else {
            for (int i8 = 0; i8 < 4; i8++) {
                if (!((s.cbp_luma >> i8) & 1))
                    continue;
                if (s.t8) {
                    d.tag = TAG_LUMA8 + i8;
                    // No flag pointer is passed, because none is read for an 8x8 block.
                    residual(m, DCT_LUMA_8x8, i8, s.luma8[i8], 64, nullptr);
                } else {
                    for (int i = 4 * i8; i < 4 * i8 + 4; i++) {
                        d.tag = TAG_LUMA4 + i;
                        residual(m, DCT_LUMA_4x4, i, s.luma4[i], 16, &m.cbf4[i]);
                    }
                }
            }
        }
        if (s.cbp_chroma) {
            // DC of both planes comes first, then AC of both, in that order.
            for (int c = 0; c < 2; c++) {
                d.tag = TAG_CDC + c;
                residual(m, DCT_CHROMA_DC, c, s.cdc[c], 4, &m.cbf_dc[1 + c]);
            }
            if (s.cbp_chroma == 2)
                for (int i = 16; i < 24; i++) {
                    d.tag = TAG_CAC + i;
                    residual(m, DCT_CHROMA_AC, i, s.cac[i - 16] + 1, 15, &m.cbfc[i - 16]);
                }
        }
        d.tag = TAG_OTHER;
    }
};

// ---- Writing a slice ----

int random_level(Rng &r)
{
    // Half of the levels are 1 or -1, as in typical residuals. The range 14 to 16 straddles
    // magnitude 15, the first one to need a suffix.
    const int kind = r.range(0, 15);
    int a;
    if (kind < 8)
        a = 1;
    else if (kind < 11)
        a = r.range(2, 13);
    else if (kind < 13)
        a = r.range(14, 16); // around the end of the unary prefix
    else if (kind < 15)
        a = r.range(17, 300);
    else
        a = r.range(301, 30000);
    return r.range(0, 1) ? a : -a;
}

void random_block(Rng &r, int16_t *l, int n, bool b_nonzero)
{
    // A density of 0 leaves the block empty and 16 fills every place, so both extremes occur
    // beside everything between.
    const int density = r.range(0, 16);
    bool any = false;
    for (int i = 0; i < n; i++) {
        l[i] = r.range(0, 15) < density ? (int16_t)random_level(r) : 0;
        any |= l[i] != 0;
    }
    // Needed for coded 8x8 blocks: they have no flag for being empty, and a parser finding no
    // level would infer one at the last place.
    if (b_nonzero && !any)
        l[r.range(0, n - 1)] = (int16_t)random_level(r);
}

bool any_nonzero(const int16_t *l, int n)
{
    for (int i = 0; i < n; i++)
        if (l[i])
            return true;
    return false;
}

// A vector difference worth coding: every prefix length and the suffix.
int random_delta(Rng &r)
{
    // Two out of three draws take a value at an edge: 2 and 3, 32 and 33 lie at the limits of the
    // context sum, and 8 to 10 lie at the end of the unary prefix.
    static const int special[] = {0, 1, 2, 3, 8, 9, 10, 32, 33};
    const int a = r.range(0, 2) ? special[r.range(0, 8)] : r.range(0, 3000);
    return r.range(0, 1) ? a : -a;
}

struct SliceCase {
    int slice_type, b_t8, b_p4x4, b_direct8x8, n_ref0, n_ref1, qp, idc;
};

// A partial count to check after parsing: what it counted and the parsed
// elements (by tag, in the count's order) it must equal.
struct PartialCount {
    // The order of the tags matters, since elements that share contexts change each other's price.
    int count;
    std::vector<int> tags;
};

// Everything write() remembers about one macroblock for the comparison after parsing.
struct Written {
    Syntax want;
    int count = 0; // whole-macroblock count, 1/256 bit
    int bits = 0;  // bits of the real write, from the coder position
    int stat = 0;  // what the write added to the statistics
    // Taken behind the skip flag and before the macroblock layer, so the partial counts and their
    // replay begin from equal states.
    uint8_t before[OVIK_CABAC_CONTEXTS];
    std::vector<PartialCount> partials;
};

// An encoder filled with random decisions instead of an analysis. write() runs the real cache
// load, coder and cache save on them and keeps the expected elements beside the bits.
struct CabacSlice : TestEncoder {
    const SliceCase c;
    Rng r;
    std::vector<uint8_t> buf;
    std::vector<Written> mbs;
    std::vector<TestFrame *> refs;
    // Position in the list of QP steps in decide(). It survives from one macroblock to the next,
    // so each step is tried once in a slice.
    int qp_step = 0;

    CabacSlice(const SliceCase &sc, int w, int hh, uint32_t seed) : TestEncoder(w, hh, 1), c(sc), r(seed)
    {
        ovik_rdo_init();
        h->sps->i_profile_idc = 100;
        h->sps->b_direct8x8_inference = c.b_direct8x8;
        h->pps->b_transform_8x8_mode = c.b_t8;
        // The two masks differ in bit 0x20 alone, and b_p4x4 is also what lets decide() draw P
        // sub-blocks smaller than 8x8.
        h->param.analyse.inter = c.b_p4x4 ? 0x133 : 0x113;
        h->sh.i_type = c.slice_type;
        h->sh.i_qp = c.qp;
        h->sh.i_first_mb = 0;
        h->fdec->i_poc = 8;
        for (int i = 0; i < c.n_ref0 + c.n_ref1; i++) {
            refs.push_back(new_frame());
            // The current picture stands at 8. List 0 goes backwards from it with 6, 4, 2 and list
            // 1 forwards with 10, 12, so the nearest picture is first in both.
            refs.back()->f.i_poc = i < c.n_ref0 ? 6 - 2 * i : 10 + 2 * (i - c.n_ref0);
        }
        if (c.slice_type != SLICE_TYPE_I) {
            h->i_ref0 = c.n_ref0;
            for (int i = 0; i < c.n_ref0; i++)
                h->fref0[i] = &refs[(size_t)i]->f;
        }
        if (c.slice_type == SLICE_TYPE_B) {
            h->i_ref1 = c.n_ref1;
            for (int i = 0; i < c.n_ref1; i++)
                h->fref1[i] = &refs[(size_t)(c.n_ref0 + i)]->f;
        }
        h->mb.pic.i_fref[0] = h->i_ref0;
        h->mb.pic.i_fref[1] = h->i_ref1;
        ovik_macroblock_slice_init(h);
        for (int k = 0; k < 3; k++)
            for (auto &b : frames[0]->planes[k])
                b = (uint8_t)r.next();
        // A generous size per macroblock; the test checks after writing that the data stayed below
        // it.
        buf.assign(2500 * (size_t)(w * hh) + 64, 0);
    }

    int pick_type()
    {
        // A type is listed several times to be drawn more often. Intra types are possible in every
        // slice type.
        std::vector<int> t = {I_4x4, I_16x16, I_16x16, I_PCM};
        if (c.b_t8)
            t.push_back(I_8x8);
        if (c.slice_type == SLICE_TYPE_P)
            t.insert(t.end(), {P_SKIP, P_SKIP, P_L0, P_L0, P_L0, P_8x8, P_8x8, P_8x8});
        if (c.slice_type == SLICE_TYPE_B)
            t.insert(t.end(), {B_SKIP, B_SKIP, B_DIRECT, B_DIRECT, B_8x8, B_8x8, B_8x8, B_L0_L0, B_L0_L1,
                               B_L0_BI, B_L1_L0, B_L1_L1, B_L1_BI, B_BI_L0, B_BI_L1, B_BI_BI});
        int type = t[(size_t)r.range(0, (int)t.size() - 1)];
        // Two thirds of the I_PCM draws become I_4x4, since each I_PCM restarts the arithmetic
        // coder.
        if (type == I_PCM && r.range(0, 2))
            type = I_4x4;
        return type;
    }

    // The vector of one sub-partition, whose reference stands in the cache:
    // its prediction plus a chosen difference.
    void set_motion(int x, int y, int w, int hh, int l, bool used, Syntax &want)
    {
        // The prediction reads the cache, so calls have to come in coding order, each storing its
        // vector before the next one predicts. The block's references must be in the cache
        // beforehand.
        const int16_t zero[2] = {0, 0};
        if (!used) {
            ovik_macroblock_cache_mv(h, x, y, w, hh, l, zero);
            return;
        }
        const int idx = blk(x, y);
        int16_t mvp[2];
        ovik_mb_predict_mv(h, l, idx, w, mvp);
        const int16_t mv[2] = {(int16_t)(mvp[0] + random_delta(r)), (int16_t)(mvp[1] + random_delta(r))};
        ovik_macroblock_cache_mv(h, x, y, w, hh, l, mv);
        // The expected difference is taken from the stored 16-bit values, so it remains what the
        // encoder sees.
        want.mvd.push_back({l, idx, mv[0] - mvp[0], mv[1] - mvp[1]});
    }

    // Decides the current macroblock as analysis and macroblock encoding
    // would leave it, and what the parser must read back.
    void decide(Syntax &want)
    {
        // Draws a type, then its motion or modes, then pattern, levels and QP, writing each choice
        // into the encoder's state and into want. It must run after the cache load, because the
        // predictions use the neighbours loaded there.
        ovik_mb &mb = h->mb;
        const int i_lists = c.slice_type == SLICE_TYPE_B ? 2 : c.slice_type == SLICE_TYPE_P ? 1 : 0;
        const int type = pick_type();
        mb.i_type = type;
        mb.i_partition = PART_16x16;
        want.type = type;
        const int16_t zero[2] = {0, 0};
        // The macroblock starts with no vector differences and no blocks marked as direct; the
        // direct branches below set their marks again.
        for (int l = 0; l < 2; l++)
            ovik_macroblock_cache_mvd(h, 0, 0, 4, 4, l, zero);
        ovik_macroblock_cache_skip(h, 0, 0, 4, 4, 0);
        // Blocks that are not coded must be zero, because whole arrays are compared with the
        // parser's zero-initialised ones.
        std::memset(&h->dct, 0, sizeof h->dct);

        if (ovik_mb_is_skip(type) || type == B_DIRECT) {
            // Inferred motion: any references and vectors.
            for (int l = 0; l < i_lists; l++)
                for (int i8 = 0; i8 < 4; i8++) {
                    const int x = 2 * (i8 & 1), y = 2 * (i8 >> 1);
                    // No inferred vector is coded, so arbitrary values must not change any bits of
                    // this macroblock. They do enter the vector predictions of later ones.
                    const int16_t mv[2] = {(int16_t)r.range(-500, 500), (int16_t)r.range(-500, 500)};
                    ovik_macroblock_cache_ref(h, x, y, 2, 2, l, type == P_SKIP ? 0 : r.range(0, mb.pic.i_fref[l] - 1));
                    ovik_macroblock_cache_mv(h, x, y, 2, 2, l, type == P_SKIP ? mb.cache.pskip_mv : mv);
                }
            // Marks the blocks so that their references do not count in the contexts. P_SKIP needs
            // no mark, since its reference 0 would not count anyway.
            if (type != P_SKIP)
                ovik_macroblock_cache_skip(h, 0, 0, 4, 4, 1);
            // A skipped macroblock must look empty to its successors: no pattern, no nonzero
            // blocks, and the QP of the one before it. B_DIRECT goes on to the residual below.
            if (ovik_mb_is_skip(type)) {
                want.skip = 1;
                mb.i_cbp_luma = mb.i_cbp_chroma = 0;
                mb.b_transform_8x8 = 0;
                std::memset(mb.cache.nnz, 0, sizeof mb.cache.nnz);
                mb.cbp[mb.i_mb_xy] = 0;
                mb.i_qp = mb.i_last_qp;
                return;
            }
        } else if (type == P_L0 || (type >= B_L0_L0 && type <= B_BI_BI)) {
            const bool b_16 = type == P_L0 || type == B_L0_L0 || type == B_L1_L1 || type == B_BI_BI;
            // One 16x16 partition is possible only if both halves of the type use the same list.
            // Types with different halves have to be split.
            const int k = r.range(b_16 ? 0 : 1, 2);
            mb.i_partition = k == 0 ? PART_16x16 : k == 1 ? PART_16x8 : PART_8x16;
            want.partition = mb.i_partition;
            const int np = mb.i_partition == PART_16x16 ? 1 : 2;
            const int w = mb.i_partition == PART_8x16 ? 2 : 4, hh = mb.i_partition == PART_16x8 ? 2 : 4;
            // References of every partition first: a prediction reads its
            // neighbours' references.
            for (int l = 0; l < 2; l++)
                for (int p = 0; p < np; p++) {
                    // The list limit comes first, so that a P slice never uses list 1.
                    const bool used = l < i_lists && (l ? ovik_mb_type_list1_table : ovik_mb_type_list0_table)[type][p];
                    const int x = mb.i_partition == PART_8x16 ? 2 * p : 0, y = mb.i_partition == PART_16x8 ? 2 * p : 0;
                    ovik_macroblock_cache_ref(h, x, y, w, hh, l, used ? r.range(0, mb.pic.i_fref[l] - 1) : -1);
                    // The expectation is read back from the cache for every 8x8 block the
                    // partition covers, in the per-block form the parser produces.
                    for (int i8 = 0; i8 < 4; i8++)
                        if (used && (i8 & 1) * 2 >= x && (i8 & 1) * 2 < x + w && (i8 >> 1) * 2 >= y &&
                            (i8 >> 1) * 2 < y + hh)
                            want.ref[l][i8] = mb.cache.ref[l][ovik_scan8[4 * i8]];
                }
            std::vector<std::array<int, 4>> per_list[2];
            for (int l = 0; l < 2; l++)
                for (int p = 0; p < np; p++) {
                    // List 0 of all partitions, then list 1, which is the order in which the
                    // parser collects its differences.
                    const bool used = l < i_lists && (l ? ovik_mb_type_list1_table : ovik_mb_type_list0_table)[type][p];
                    const int x = mb.i_partition == PART_8x16 ? 2 * p : 0, y = mb.i_partition == PART_16x8 ? 2 * p : 0;
                    if (!used) {
                        ovik_macroblock_cache_mv(h, x, y, w, hh, l, zero);
                        continue;
                    }
                    const int idx = blk(x, y);
                    int16_t mvp[2];
                    ovik_mb_predict_mv(h, l, idx, w, mvp);
                    const int16_t mv[2] = {(int16_t)(mvp[0] + random_delta(r)), (int16_t)(mvp[1] + random_delta(r))};
                    ovik_macroblock_cache_mv(h, x, y, w, hh, l, mv);
                    want.mvd.push_back({l, idx, mv[0] - mvp[0], mv[1] - mvp[1]});
                }
        } else if (type == P_8x8 || type == B_8x8) {
            mb.i_partition = PART_8x8;
            want.partition = PART_8x8;
            for (int i8 = 0; i8 < 4; i8++) {
                int sub;
                if (type == P_8x8) {
                    sub = c.b_p4x4 ? r.range(0, 3) : SUB_L0_8x8;
                } else {
                    const int k = r.range(0, 3); // what the B analysis chooses
                    // B blocks are all 8x8 or direct; smaller shapes occur in P slices only.
                    sub = k == 3 ? SUB_DIRECT_8x8 : k == 0 ? SUB_L0_8x8 : k == 1 ? SUB_L1_8x8 : SUB_BI_8x8;
                }
                mb.i_sub_partition[i8] = sub;
                want.sub[i8] = sub;
                const int x = 2 * (i8 & 1), y = 2 * (i8 >> 1);
                for (int l = 0; l < i_lists; l++) {
                    if (sub == SUB_DIRECT_8x8) {
                        const int16_t mv[2] = {(int16_t)r.range(-500, 500), (int16_t)r.range(-500, 500)};
                        // The direct block gets real references in the cache, but want.ref keeps
                        // -1 because they are not coded.
                        ovik_macroblock_cache_ref(h, x, y, 2, 2, l, r.range(0, mb.pic.i_fref[l] - 1));
                        ovik_macroblock_cache_mv(h, x, y, 2, 2, l, mv);
                        continue;
                    }
                    const bool used = ovik_mb_partition_listX_table[l][sub];
                    ovik_macroblock_cache_ref(h, x, y, 2, 2, l, used ? r.range(0, mb.pic.i_fref[l] - 1) : -1);
                    if (used)
                        want.ref[l][i8] = mb.cache.ref[l][ovik_scan8[4 * i8]];
                }
                if (sub == SUB_DIRECT_8x8)
                    ovik_macroblock_cache_skip(h, x, y, 2, 2, 1);
            }
            // Vectors in coding order: list 0 of the four blocks, then list 1.
            for (int l = 0; l < i_lists; l++)
                for (int i8 = 0; i8 < 4; i8++) {
                    const int sub = mb.i_sub_partition[i8];
                    if (sub == SUB_DIRECT_8x8)
                        continue;
                    const bool used = ovik_mb_partition_listX_table[l][sub];
                    const int x = 2 * (i8 & 1), y = 2 * (i8 >> 1);
                    switch (sub & 3) {
                    // The list 0 names serve as pure shape codes here. The mask removes the list,
                    // so SUB_L1_8x8 and SUB_BI_8x8 take the same case.
                    case SUB_L0_8x8:
                        set_motion(x, y, 2, 2, l, used, want);
                        break;
                    case SUB_L0_8x4:
                        set_motion(x, y, 2, 1, l, used, want);
                        set_motion(x, y + 1, 2, 1, l, used, want);
                        break;
                    case SUB_L0_4x8:
                        set_motion(x, y, 1, 2, l, used, want);
                        set_motion(x + 1, y, 1, 2, l, used, want);
                        break;
                    default:
                        for (int k = 0; k < 4; k++)
                            set_motion(x + (k & 1), y + (k >> 1), 1, 1, l, used, want);
                    }
                }
        } else {
            // Intra: references of nothing.
            for (int l = 0; l < i_lists; l++) {
                ovik_macroblock_cache_ref(h, 0, 0, 4, 4, l, -1);
                ovik_macroblock_cache_mv(h, 0, 0, 4, 4, l, zero);
            }
            // The encoder distinguishes more modes than the syntax has. The tables reduce the
            // drawn one to the coded mode that the parser will return.
            mb.i_chroma_pred_mode = r.range(0, 6);
            mb.i_intra16x16_pred_mode = r.range(0, 6);
            want.chroma_mode = ovik_mb_pred_mode8x8c_fix[mb.i_chroma_pred_mode];
            want.i16_mode = ovik_mb_pred_mode16x16_fix[mb.i_intra16x16_pred_mode];
            if (type == I_4x4 || type == I_8x8) {
                for (int i = 0; i < 16; i += type == I_8x8 ? 4 : 1) {
                    const int mode = r.range(0, 11);
                    if (type == I_8x8)
                        ovik_macroblock_cache_intra8x8_pred(h, i / 4, mode);
                    else
                        mb.cache.intra4x4_pred_mode[ovik_scan8[i]] = (int8_t)mode;
                    // The index is shifted by one, so mode 0 reads entry 1 of the table.
                    want.imode[i] = ovik_mb_pred_mode4x4_fix[mode + 1];
                }
            }
            if (type == I_PCM) {
                for (int y = 0; y < 16; y++)
                    std::memcpy(want.pcm + 16 * y, mb.pic.p_fenc[0] + 16 * y, 16);
                // Chroma rows are 8 samples wide but lie 16 apart in the source block, while the
                // expectation packs them without gaps.
                for (int ch = 0; ch < 2; ch++)
                    for (int y = 0; y < 8; y++)
                        std::memcpy(want.pcm + 256 + 64 * ch + 8 * y, mb.pic.p_fenc[1 + ch] + 16 * y, 8);
                // I_PCM records itself as fully coded and stops here, as it has no levels, no
                // pattern element and no QP difference.
                mb.i_cbp_luma = 15;
                mb.i_cbp_chroma = 2;
                mb.b_transform_8x8 = 0;
                return;
            }
        }

        // Pattern and levels, and what macroblock encoding records of them.
        mb.i_cbp_luma = type == I_16x16 ? (r.range(0, 1) ? 15 : 0) : r.range(0, 15);
        mb.i_cbp_chroma = r.range(0, 2);
        mb.b_transform_8x8 = type == I_8x8;
        // Inter macroblocks may choose the transform only where the flag would be sent. Setting it
        // elsewhere would give a state that the bitstream cannot express.
        if (type != I_8x8 && type != I_4x4 && type != I_16x16 && mb.i_cbp_luma && c.b_t8) {
            const bool b_flag = partition_allows_t8();
            if (b_flag)
                mb.b_transform_8x8 = r.range(0, 1);
        }
        want.t8 = mb.b_transform_8x8;
        if (type == I_8x8)
            want.type = I_8x8;
        if (type == I_16x16) {
            random_block(r, h->dct.luma16x16_dc, 16, false);
            // One draw in four forces an empty DC block, which is needed to reach the case without
            // any coefficient further down.
            if (r.range(0, 3) == 0)
                std::memset(h->dct.luma16x16_dc, 0, sizeof h->dct.luma16x16_dc);
        }
        for (int i8 = 0; i8 < 4; i8++) {
            const bool coded = (mb.i_cbp_luma >> i8) & 1;
            // An 8x8 block has to hold at least one level, whereas the 4x4 blocks below may be
            // empty despite a set pattern bit and then send a zero flag.
            if (coded && mb.b_transform_8x8)
                random_block(r, h->dct.luma8x8[i8], 64, true);
            for (int i = 4 * i8; i < 4 * i8 + 4; i++) {
                if (coded && !mb.b_transform_8x8) {
                    if (type == I_16x16)
                        random_block(r, h->dct.luma4x4[i] + 1, 15, false);
                    else
                        random_block(r, h->dct.luma4x4[i], 16, false);
                }
                // With the 8x8 transform all four 4x4 places take the state of the whole block;
                // otherwise each reports its own levels.
                const int nz = mb.b_transform_8x8 ? coded : any_nonzero(h->dct.luma4x4[i], 16);
                mb.cache.nnz[ovik_scan8[i]] = (uint8_t)nz;
            }
        }
        if (mb.i_cbp_chroma)
            for (int ch = 0; ch < 2; ch++)
                random_block(r, h->dct.chroma_dc[ch], 4, false);
        for (int i = 0; i < 8; i++) {
            if (mb.i_cbp_chroma == 2)
                random_block(r, h->dct.chroma4x4[i] + 1, 15, false);
            mb.cache.nnz[ovik_scan8[16 + i]] = (uint8_t)any_nonzero(h->dct.chroma4x4[i], 16);
        }
        // Luma takes bits 0 to 3 and chroma bits 4 and 5. Bit 8 marks a nonzero luma DC block,
        // bits 9 and 10 the two chroma DC blocks. Everything coded gives 15 + 32 + 256 + 512 +
        // 1024 = 1839.
        int cbp = mb.i_cbp_luma | mb.i_cbp_chroma << 4;
        if (type == I_16x16 && any_nonzero(h->dct.luma16x16_dc, 16))
            cbp |= 1 << 8;
        for (int ch = 0; ch < 2; ch++)
            if (any_nonzero(h->dct.chroma_dc[ch], 4))
                cbp |= 1 << (9 + ch);
        mb.cbp[mb.i_mb_xy] = (int16_t)cbp;
        want.cbp_luma = mb.i_cbp_luma;
        want.cbp_chroma = mb.i_cbp_chroma;
        std::memcpy(want.dc, h->dct.luma16x16_dc, sizeof want.dc);
        std::memcpy(want.luma4, h->dct.luma4x4, sizeof want.luma4);
        std::memcpy(want.luma8, h->dct.luma8x8, sizeof want.luma8);
        std::memcpy(want.cdc, h->dct.chroma_dc, sizeof want.cdc);
        std::memcpy(want.cac, h->dct.chroma4x4, sizeof want.cac);

        // QP: the wrapping differences first, then anything.
        static const int steps[] = {26, -26, 27, -27, 51, -51, 25, -25, 1, -1, 0};
        int qp = r.range(0, 51);
        // Walks to the next step that stays within 0..51 and drops those that do not fit. From a
        // QP of 26 the first step would reach 52 and is dropped, and the second one reaches 0.
        for (; qp_step < 11; qp_step++) {
            const int q = mb.i_last_qp + steps[qp_step];
            if (q >= 0 && q <= 51) {
                qp = q;
                qp_step++;
                break;
            }
        }
        mb.i_qp = qp;
        if (type == I_16x16 || mb.i_cbp_luma || mb.i_cbp_chroma) {
            // An I_16x16 macroblock without a single coefficient is expected to send a difference
            // of 0 whatever QP was drawn. This is why cbp, with its DC bits, is tested and not the
            // pattern alone.
            int dq = (type == I_16x16 && !cbp) ? 0 : qp - mb.i_last_qp;
            // Differences wrap modulo 52 into -26..25, so 51 is sent as -1 and -27 as 25.
            if (dq < -26)
                dq += 52;
            else if (dq > 25)
                dq -= 52;
            want.dqp = dq;
        }
    }

    // The inter 8x8-transform rule, from the syntax's own conditions.
    bool partition_allows_t8() const
    {
        // Mirrors inter_t8_allowed() of the parser, but reads the encoder's state, which must
        // already hold the type and sub-partitions.
        const ovik_mb &mb = h->mb;
        if (mb.i_type == B_DIRECT)
            return c.b_direct8x8;
        if (mb.i_type == P_8x8 || mb.i_type == B_8x8)
            for (int sub : mb.i_sub_partition)
                if (sub == SUB_DIRECT_8x8 ? !c.b_direct8x8 : (sub & 3) != SUB_L0_8x8)
                    return false;
        return true;
    }

    // Partial counts of the current macroblock on copies of the states it
    // started with.
    void partial_counts(Written &w)
    {
        // Asks the encoder for the sizes analysis would use for single blocks and partitions, and
        // notes which parsed elements make up each one. It runs after the write, so the caches
        // already describe the finished macroblock.
        ovik_mb &mb = h->mb;
        auto run = [&](auto &&count_fn, std::vector<int> tags) {
            // Each count gets its own copy of the coder with the saved states and an empty
            // counter, so neither the real coder nor another count is affected.
            ovik_cabac cc = h->cabac_coder;
            std::memcpy(cc.state, w.before, sizeof cc.state);
            cc.i_bits_q8 = 0;
            count_fn(&cc);
            w.partials.push_back({cc.i_bits_q8, std::move(tags)});
        };
        const int type = mb.i_type;
        auto luma_tags = [&](int b8, std::vector<int> &tags) {
            if (!((mb.i_cbp_luma >> b8) & 1))
                return;
            if (mb.b_transform_8x8)
                tags.push_back(TAG_LUMA8 + b8);
            else
                for (int i = 4 * b8; i < 4 * b8 + 4; i++)
                    tags.push_back(TAG_LUMA4 + i);
        };
        // Blocks whose pattern bit is clear are left out: the bitstream has no residual bins for
        // them to compare with.
        if (type == I_4x4)
            for (int i = 0; i < 16; i++)
                if ((mb.i_cbp_luma >> (i / 4)) & 1)
                    run([&](ovik_cabac *cc) {
                        ovik_partition_i4x4_size_cabac(h, cc, i, mb.cache.intra4x4_pred_mode[ovik_scan8[i]]);
                    }, {TAG_IMODE + i, TAG_LUMA4 + i});
        if (type == I_8x8)
            for (int i8 = 0; i8 < 4; i8++)
                if ((mb.i_cbp_luma >> i8) & 1)
                    run([&](ovik_cabac *cc) {
                        ovik_partition_i8x8_size_cabac(h, cc, i8, mb.cache.intra4x4_pred_mode[ovik_scan8[4 * i8]]);
                    }, {TAG_IMODE + 4 * i8, TAG_LUMA8 + i8});
        if (type == I_4x4 || type == I_8x8) {
            std::vector<int> tags = {TAG_CMODE, TAG_CBPC};
            // The DC tags of both planes precede the AC tags, as in the bitstream.
            if (mb.i_cbp_chroma)
                tags.insert(tags.end(), {TAG_CDC + 0, TAG_CDC + 1});
            if (mb.i_cbp_chroma == 2)
                for (int i = 16; i < 24; i++)
                    tags.push_back(TAG_CAC + i);
            run([&](ovik_cabac *cc) { ovik_i8x8_chroma_size_cabac(h, cc); }, tags);
        }
        // Limited to macroblocks with chroma AC, since the tag lists below always name the AC
        // blocks of the partition.
        if (mb.i_cbp_chroma == 2 && (type == P_L0 || type == P_8x8 || type == B_8x8 ||
                                     (type >= B_L0_L0 && type <= B_BI_BI))) {
            // A 16x16 partition gets -1 and no partial count.
            const int pixel = type == P_8x8 || type == B_8x8 ? PIXEL_8x8
                              : mb.i_partition == PART_16x8 ? PIXEL_16x8
                              : mb.i_partition == PART_8x16 ? PIXEL_8x16
                                                            : -1;
            if (pixel >= 0)
                for (int i8 : pixel == PIXEL_8x8 ? std::vector<int>{0, 1, 2, 3}
                                                 : std::vector<int>{0, pixel == PIXEL_16x8 ? 2 : 1}) {
                    std::vector<int> tags;
                    for (int l = 0; l < 2; l++) {
                        if (pixel != PIXEL_8x8) {
                            const int8_t(*uses)[2] = l ? ovik_mb_type_list1_table : ovik_mb_type_list0_table;
                            // The second partition is number 1 of the type whether it begins at
                            // 8x8 block 1 or 2. Four times the 8x8 index is its first 4x4 block,
                            // the one the parser tagged.
                            if (l < (c.slice_type == SLICE_TYPE_B ? 2 : 1) && uses[type][i8 != 0])
                                tags.push_back(TAG_MVD + 16 * l + 4 * i8);
                            continue;
                        }
                        const int sub = mb.i_sub_partition[i8];
                        if (sub == SUB_DIRECT_8x8 || !ovik_mb_partition_listX_table[l][sub])
                            continue;
                        const int b = 4 * i8;
                        switch (sub & 3) {
                        case SUB_L0_8x8: tags.push_back(TAG_MVD + 16 * l + b); break;
                        case SUB_L0_8x4: tags.insert(tags.end(), {TAG_MVD + 16 * l + b, TAG_MVD + 16 * l + b + 2}); break;
                        case SUB_L0_4x8: tags.insert(tags.end(), {TAG_MVD + 16 * l + b, TAG_MVD + 16 * l + b + 1}); break;
                        default:
                            for (int k = 0; k < 4; k++)
                                tags.push_back(TAG_MVD + 16 * l + b + k);
                        }
                    }
                    // A 16x8 partition covers two neighbouring 8x8 blocks, for example 2 and 3. An
                    // 8x16 partition covers two that lie one above the other, such as 1 and 3.
                    const int n8 = pixel == PIXEL_8x8 ? 1 : 2, step = pixel == PIXEL_16x8 ? 1 : 2;
                    for (int j = 0, b8 = i8; j < n8; j++, b8 += step) {
                        luma_tags(b8, tags);
                        // Each 8x8 luma block matches one AC block per plane: for block 2 these
                        // are 18 and 22.
                        tags.insert(tags.end(), {TAG_CAC + 16 + b8, TAG_CAC + 20 + b8});
                    }
                    run([&](ovik_cabac *cc) { ovik_partition_size_cabac(h, cc, i8, pixel); }, tags);
                }
        }
        if (type == P_8x8 && !mb.b_transform_8x8)
            for (int i8 = 0; i8 < 4; i8++) {
                const int sub = mb.i_sub_partition[i8];
                // Whole 8x8 blocks were counted above; what remains are the parts of split ones
                // that have coded luma.
                if (sub == SUB_L0_8x8 || !((mb.i_cbp_luma >> i8) & 1))
                    continue;
                const int b = 4 * i8;
                const int pixel = sub == SUB_L0_8x4 ? PIXEL_8x4 : sub == SUB_L0_4x8 ? PIXEL_4x8 : PIXEL_4x4;
                std::vector<int> firsts = sub == SUB_L0_8x4   ? std::vector<int>{b, b + 2}
                                          : sub == SUB_L0_4x8 ? std::vector<int>{b, b + 1}
                                                              : std::vector<int>{b, b + 1, b + 2, b + 3};
                for (int i4 : firsts) {
                    // Here the first luma block comes before the vector difference. An 8x4 part
                    // then adds the block to its right, a 4x8 part the one below it.
                    std::vector<int> tags = {TAG_LUMA4 + i4, TAG_MVD + i4};
                    if (pixel == PIXEL_8x4)
                        tags.push_back(TAG_LUMA4 + i4 + 1);
                    else if (pixel == PIXEL_4x8)
                        tags.push_back(TAG_LUMA4 + i4 + 2);
                    run([&](ovik_cabac *cc) { ovik_subpartition_size_cabac(h, cc, i4, pixel); }, tags);
                }
            }
    }

    // Writes the slice: per macroblock the skip flag, the count on a copy,
    // the write, then the end-of-slice bin or the flush.
    void write(int w, int hh)
    {
        ovik_cabac *cb = &h->cabac_coder;
        // Contexts are set once per slice and then adapt across all macroblocks; the parser does
        // the same with its own model.
        ovik_cabac_context_init(cb, c.slice_type, c.qp, c.idc);
        cb->i_bits_q8 = 0;
        ovik_cabac_encode_init(cb, buf.data(), buf.data() + buf.size());
        h->mb.i_last_qp = c.qp;
        h->mb.i_last_dqp = 0;
        mbs.assign((size_t)(w * hh), Written());
        for (int i = 0; i < w * hh; i++) {
            const int x = i % w, y = i / w;
            // The load brings in the neighbours before anything is decided, and the save after
            // writing makes this macroblock visible to the next ones. Swapping or leaving out
            // either would give contexts the parser does not reproduce.
            ovik_macroblock_cache_load(h, x, y);
            Written &out = mbs[(size_t)i];
            decide(out.want);
            if (c.slice_type != SLICE_TYPE_I)
                ovik_cabac_mb_skip(h, out.want.skip);
            if (!out.want.skip) {
                // The states are saved and the count is made before the real write, which moves
                // the contexts. The copy cc is compared afterwards to see that counting moved them
                // equally.
                std::memcpy(out.before, cb->state, sizeof out.before);
                ovik_cabac cc = *cb;
                cc.i_bits_q8 = 0;
                ovik_macroblock_size_cabac(h, &cc);
                out.count = cc.i_bits_q8;
                const int stat0 = h->stat.frame.i_mv_bits + h->stat.frame.i_tex_bits;
                const int pos0 = ovik_cabac_pos(cb);
                ovik_macroblock_write_cabac(h, cb);
                out.bits = ovik_cabac_pos(cb) - pos0;
                // The statistics are running totals over the frame, so the share of this
                // macroblock is a difference, as with the coder position.
                out.stat = h->stat.frame.i_mv_bits + h->stat.frame.i_tex_bits - stat0;
                EXPECT_EQ(std::memcmp(cc.state, cb->state, sizeof cc.state), 0)
                    << "counting moved the contexts otherwise than coding, mb " << i;
                if (h->mb.i_type == I_PCM) {
                    EXPECT_EQ(std::memcmp(h->mb.pic.p_fdec[0], h->mb.pic.p_fenc[0], 16), 0);
                } else {
                    partial_counts(out);
                }
            }
            ovik_macroblock_cache_save(h);
            // Every macroblock but the last is followed by a terminate bin of 0; the flush ends
            // the slice, and the parser's terminate() then returns 1.
            if (i + 1 < w * hh)
                ovik_cabac_encode_terminal(cb);
            else
                ovik_cabac_encode_flush(h, cb);
        }
    }
};

// The cost of a list of parsed elements, bin by bin from the given states.
int replay(const uint8_t before[OVIK_CABAC_CONTEXTS], const std::vector<Bin> &bins, const std::vector<int> &tags)
{
    // Walks the tags in the order of the count, not of the bitstream, and lets the states adapt
    // over the chosen bins only. The result can therefore differ from the price the same bins had
    // in the full macroblock.
    uint8_t s[OVIK_CABAC_CONTEXTS];
    std::memcpy(s, before, sizeof s);
    int cost = 0;
    for (int tag : tags)
        for (const Bin &b : bins) {
            if (b.tag != tag)
                continue;
            if (b.ctx == -1) {
                cost += 256;
            } else if (b.ctx == -2) {
                // The terminate state is read but not advanced, as it is fixed.
                cost += ovik_cabac_entropy[s[276]][0];
            } else {
                // Price first, then the transition: the bin costs what its state said before it
                // was seen.
                cost += ovik_cabac_entropy[s[b.ctx]][b.bin];
                s[b.ctx] = ovik_cabac_transition[s[b.ctx]][b.bin];
            }
        }
    return cost;
}

void expect_same(const Syntax &got, const Syntax &want)
{
    EXPECT_EQ(got.skip, want.skip);
    // A wrong type makes all further comparisons pointless, so this one is fatal for the function.
    // The calling test has to ask HasFatalFailure() itself in order to stop.
    ASSERT_EQ(got.type, want.type);
    if (want.skip)
        return;
    if (want.type == I_PCM) {
        EXPECT_EQ(std::memcmp(got.pcm, want.pcm, 384), 0) << "I_PCM samples";
        return;
    }
    // Other types have no partition in their syntax.
    if (want.type == P_L0 || (want.type >= B_L0_L0 && want.type <= B_BI_BI)) {
        EXPECT_EQ(got.partition, want.partition);
    }
    for (int i8 = 0; i8 < 4; i8++) {
        if (want.type == P_8x8 || want.type == B_8x8) {
            EXPECT_EQ(got.sub[i8], want.sub[i8]) << "sub-type " << i8;
        }
        for (int l = 0; l < 2; l++) {
            EXPECT_EQ(got.ref[l][i8], want.ref[l][i8]) << "reference, list " << l << " block " << i8;
        }
    }
    // Comparing the whole lists also checks the number of differences, their order, and the list
    // and first block of each.
    EXPECT_EQ(got.mvd, want.mvd) << "vector differences";
    EXPECT_EQ(got.t8, want.t8);
    if (want.type == I_4x4 || want.type == I_8x8) {
        for (int i = 0; i < 16; i += want.type == I_8x8 ? 4 : 1) {
            EXPECT_EQ(got.imode[i], want.imode[i]) << "intra mode " << i;
        }
    }
    if (ovik_mb_is_intra(want.type)) {
        EXPECT_EQ(got.chroma_mode, want.chroma_mode);
    }
    if (want.type == I_16x16) {
        EXPECT_EQ(got.i16_mode, want.i16_mode);
    }
    EXPECT_EQ(got.cbp_luma, want.cbp_luma);
    EXPECT_EQ(got.cbp_chroma, want.cbp_chroma);
    EXPECT_EQ(got.dqp, want.dqp);
    // Complete arrays are compared, so a level parsed into a block that should be empty is found
    // as well.
    EXPECT_EQ(std::memcmp(got.dc, want.dc, sizeof got.dc), 0) << "luma DC";
    EXPECT_EQ(std::memcmp(got.luma4, want.luma4, sizeof got.luma4), 0) << "luma 4x4";
    EXPECT_EQ(std::memcmp(got.luma8, want.luma8, sizeof got.luma8), 0) << "luma 8x8";
    EXPECT_EQ(std::memcmp(got.cdc, want.cdc, sizeof got.cdc), 0) << "chroma DC";
    EXPECT_EQ(std::memcmp(got.cac, want.cac, sizeof got.cac), 0) << "chroma AC";
}

class CabacSliceTest : public testing::TestWithParam<SliceCase> {};

// Writes a random slice, parses it back macroblock by macroblock and compares elements,
// statistics, counts and the end of the data. Parser and encoder each keep their own neighbour
// state, so a context error on one side shows up as a difference.
TEST_P(CabacSliceTest, EveryMacroblockParsesBackAndEveryCountPricesItsBins)
{
    const SliceCase &c = GetParam();
    const int W = 6, H = 5;
    for (uint32_t seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // The seed depends on the case too, so slices of different types do not repeat one
        // another's draws.
        CabacSlice e(c, W, H, seed * 7919 + (uint32_t)c.slice_type * 31 + (uint32_t)c.b_t8);
        e.write(W, H);
        const ovik_cabac *cb = &e.h->cabac_coder;
        const int size = (int)(cb->p - cb->p_start);
        // Fatal, because parsing an overfull buffer would say nothing.
        ASSERT_LT(size, (int)e.buf.size());

        SliceParser p(e.buf.data(), size, W, H);
        p.slice_type = c.slice_type;
        p.b_t8_mode = c.b_t8;
        p.b_direct8x8 = c.b_direct8x8;
        // A list that the slice type lacks gets zero references, which keeps the parser from
        // reading any index for it.
        p.n_ref[0] = c.slice_type == SLICE_TYPE_I ? 0 : c.n_ref0;
        p.n_ref[1] = c.slice_type == SLICE_TYPE_B ? c.n_ref1 : 0;
        p.d.init_contexts(c.slice_type, c.qp, c.idc);
        p.d.start();
        int64_t total_bits = 0, total_count = 0;
        for (int i = 0; i < W * H; i++) {
            SCOPED_TRACE(testing::Message() << "mb " << i << " type " << e.mbs[(size_t)i].want.type);
            std::vector<Bin> bins;
            // Each macroblock collects into its own list. The pointer is set again at every turn,
            // since the previous list has gone out of scope.
            p.d.bins = &bins;
            const Syntax got = p.macroblock(i);
            const Written &w = e.mbs[(size_t)i];
            expect_same(got, w.want);
            if (!w.want.skip) {
                // I_PCM is included here although its count is not compared below.
                EXPECT_EQ(w.bits, w.stat) << "statistics";
                if (w.want.type != I_PCM) {
                    EXPECT_EQ(w.count, p.d.cost) << "whole-macroblock count";
                    total_bits += w.bits;
                    total_count += w.count;
                }
                for (const PartialCount &pc : w.partials)
                    EXPECT_EQ(pc.count, replay(w.before, bins, pc.tags)) << "partial count of tag " << pc.tags[0];
            }
            // Once the types differ the parser has probably lost its place in the bits, and
            // further macroblocks would only add noise.
            if (HasFatalFailure())
                return;
            // Has to be read after each macroblock even when nothing is wrong, as the bin is part
            // of the data and moves the decoder on.
            EXPECT_EQ(p.d.terminate(), i + 1 == W * H) << "end_of_slice_flag";
        }
        // Behind the final terminate bin nothing but zero padding may follow, and it must end
        // exactly at the last byte written.
        p.d.align();
        EXPECT_EQ(p.d.bitpos, size * 8) << "bytes after the slice";
        // The counts price the bins at their probabilities: over a slice they
        // come within a few percent of what the coder wrote.
        EXPECT_NEAR((double)total_count / 256, (double)total_bits, 0.03 * (double)total_bits + 64);
    }
}

// The rows follow the field order of SliceCase. P and B each run with all three values of idc, and
// with the 8x8 transform off and on.
INSTANTIATE_TEST_SUITE_P(Slices, CabacSliceTest,
                         testing::Values(SliceCase{SLICE_TYPE_I, 0, 0, 1, 1, 1, 26, 0},
                                         SliceCase{SLICE_TYPE_I, 1, 0, 1, 1, 1, 12, 0},
                                         SliceCase{SLICE_TYPE_P, 0, 1, 1, 3, 0, 30, 0},
                                         SliceCase{SLICE_TYPE_P, 1, 0, 1, 1, 0, 20, 1},
                                         SliceCase{SLICE_TYPE_P, 1, 1, 0, 2, 0, 40, 2},
                                         SliceCase{SLICE_TYPE_B, 0, 0, 1, 2, 2, 28, 1},
                                         SliceCase{SLICE_TYPE_B, 1, 0, 1, 3, 1, 35, 0},
                                         SliceCase{SLICE_TYPE_B, 1, 0, 0, 1, 1, 22, 2}));

// The field flag of macroblock pairs: sent with the top macroblock, and with
// the bottom one only after a skipped top one, at the context of the
// neighbours present; it is the first bin of the macroblock.
TEST(CabacMacroblock, FieldFlagOfMacroblockPairs)
{
    // neighbours is the context increment handed to the encoder, b_field the flag's value, and
    // sent whether the flag should appear in the macroblock layer.
    struct Case {
        int mb_y, top_type, neighbours, b_field;
        bool sent;
    } cases[] = {
        {0, -1, 0, 1, true}, {2, I_4x4, 2, 0, true},  {1, P_SKIP, 1, 1, true},
        {1, B_SKIP, 2, 0, true}, {1, P_L0, 1, 1, false}, {3, I_16x16, 0, 0, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "mb_y " << k.mb_y << " top " << k.top_type);
        TestEncoder e(2, 4, 1, 1);
        ovik_encoder *h = e.h;
        ovik_mb &mb = h->mb;
        h->sh.i_type = SLICE_TYPE_P;
        ovik_macroblock_slice_init(h);
        mb.i_mb_x = 0;
        mb.i_mb_y = k.mb_y;
        mb.i_mb_xy = k.mb_y * mb.i_mb_stride;
        // An odd row is the bottom macroblock of a pair, and the type of the one above it decides
        // whether the flag is still to be sent. For even rows top_type has no effect.
        if (k.mb_y & 1)
            mb.type[mb.i_mb_xy - mb.i_mb_stride] = (int8_t)k.top_type;
        mb.i_mb_type_left = mb.i_mb_type_top = -1;
        // An intra macroblock without pattern or levels keeps the rest of the syntax short and
        // equal in both counts.
        mb.i_type = I_16x16;
        mb.i_cbp_luma = mb.i_cbp_chroma = 0;
        mb.cbp[mb.i_mb_xy] = 0;
        mb.i_last_dqp = 0;
        mb.b_interlaced = k.b_field;
        mb.cache.i_neighbor_interlaced = k.neighbours;
        std::memset(&h->dct, 0, sizeof h->dct);

        ovik_cabac a{}, b{};
        ovik_cabac_context_init(&a, SLICE_TYPE_P, 26, 0);
        b = a;
        h->sh.b_mbaff = 1;
        // The same macroblock is counted with and without pairs from equal states. All other bins
        // cost the same, so the difference of the two counts is the flag alone.
        ovik_macroblock_size_cabac(h, &a);
        h->sh.b_mbaff = 0;
        ovik_macroblock_size_cabac(h, &b);
        const int ctx = 70 + k.neighbours;
        // The count without pairs does not touch the flag's context, so its state is still the
        // initial one that the flag was priced with.
        const int s = b.state[ctx];
        EXPECT_EQ(a.i_bits_q8 - b.i_bits_q8, k.sent ? ovik_cabac_entropy[s][k.b_field] : 0);
        EXPECT_EQ(a.state[ctx], k.sent ? ovik_cabac_transition[s][k.b_field] : s);
    }
}

} // namespace
