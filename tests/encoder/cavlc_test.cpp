// CAVLC writer: the code tables against the table files, and everything the
// writer emits read back by a small parser written here from the syntax of
// the standard (coeff_token, trailing ones, level prefix and suffix,
// total_zeros, run_before; the macroblock layer of every coded type). The
// parser takes its code tables from the table files, never from the writer,
// and derives nC, the partition shapes and the pattern itself. Every write is
// also counted, and the count must equal the bits written.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/macroblock_fixture.h"
#include "support/table_file.h"
#include "encoder/cavlc.h"
#include "support/bit_reader.h"

using mbtest::Rng;
using mbtest::TestEncoder;

namespace {

// ---- Table files ----

// One code of a table file: `len` bits of `value` stand for symbol (a, b).
struct Code {
    int len;
    uint32_t value;
    // The tables with a single symbol keep it in a and leave b at 0.
    int a, b;
};

// The position in this array is the class index used everywhere else: it selects coeff_token in
// Tables, ovik_coeff_token in the writer and cls in parse_residual. The strings are compared with
// the first column of the coeff_token file, so they must keep that file's spelling.
const char *const kClasses[5] = {"0<=nC<2", "2<=nC<4", "4<=nC<8", "8<=nC", "nC=-1"};

// The code lists keep the order of their files. Nothing depends on that order, because the parser
// searches a list by length and value, and the table test looks entries up by symbol.
struct Tables {
    std::vector<Code> coeff_token[5]; // a trailing ones, b total coeff
    std::vector<Code> total_zeros[15]; // by total coeff - 1; a total zeros
    std::vector<Code> total_zeros_dc[3];
    std::vector<Code> run_before[7]; // by min(zeros left, 7) - 1; a run
    // These arrays have no initial values. The rows of the two pattern files fill them, so each
    // file needs a row for every one of the 48 entries.
    int cbp_intra[48], cbp_inter[48]; // code number -> pattern
    int cbp_code_intra[48], cbp_code_inter[48]; // pattern -> code number
    // Column 1 is the type name. Inter macroblock rows then hold the partition count (2), the
    // prediction mode of each partition (from 3), width and height (5, 6). Intra rows hold the
    // 16x16 mode (3), the chroma pattern (4) and the luma pattern (5). Sub-type rows hold count
    // (2), mode (3), width and height (4, 5). parse_mb relies on these positions.
    std::vector<std::vector<std::string>> mb_i, mb_p, mb_b, sub_p, sub_b; // rows by value
};

const Tables &tables()
{
    // The files are read once, on the first call, and later calls return the same object. The
    // reference, and the Code pointers that read_code returns into it, stay valid until the
    // program ends.
    static const Tables t = [] {
        Tables t;
        for (auto &r : load_table_words("cavlc_coeff_token.txt")) {
            int c = 0;
            // The loop stops at a match, so the first column has to be one of the five names in
            // kClasses.
            while (r[0] != kClasses[c])
                c++;
            // Columns: class, trailing ones, total coefficients, code length, code value in
            // decimal.
            t.coeff_token[c].push_back({std::stoi(r[3]), (uint32_t)std::stoul(r[4]), std::stoi(r[1]), std::stoi(r[2])});
        }
        // Columns: total coefficients, total zeros, code length, code value. The lists start at
        // total 1, because a block without coefficients sends no total_zeros; hence the - 1.
        for (auto &r : load_table_words("cavlc_total_zeros_4x4.txt"))
            t.total_zeros[std::stoi(r[0]) - 1].push_back({std::stoi(r[2]), (uint32_t)std::stoul(r[3]), std::stoi(r[1]), 0});
        for (auto &r : load_table_words("cavlc_total_zeros_chromadc420.txt"))
            t.total_zeros_dc[std::stoi(r[0]) - 1].push_back(
                {std::stoi(r[2]), (uint32_t)std::stoul(r[3]), std::stoi(r[1]), 0});
        for (auto &r : load_table_words("cavlc_run_before.txt")) {
            // One row set, marked ">6", serves every count of zeros left from 7 up and lands in
            // the last list, index 6.
            const int z = r[0] == ">6" ? 7 : std::stoi(r[0]);
            t.run_before[z - 1].push_back({std::stoi(r[2]), (uint32_t)std::stoul(r[3]), std::stoi(r[1]), 0});
        }
        // The decode file runs from code number to pattern, the encode file below from pattern to
        // code number. Both are kept, so the test can hold the writer's tables against each
        // direction separately.
        for (auto &r : load_table_words("cbp_codenum_decode.txt")) {
            t.cbp_intra[std::stoi(r[0])] = std::stoi(r[1]);
            t.cbp_inter[std::stoi(r[0])] = std::stoi(r[2]);
        }
        for (auto &r : load_table_words("cbp_codenum_encode.txt")) {
            t.cbp_code_intra[std::stoi(r[0])] = std::stoi(r[1]);
            t.cbp_code_inter[std::stoi(r[0])] = std::stoi(r[2]);
        }
        t.mb_i = load_table_words("mb_type_I.txt");
        t.mb_p = load_table_words("mb_type_P.txt");
        t.mb_b = load_table_words("mb_type_B.txt");
        t.sub_p = load_table_words("sub_mb_type_P.txt");
        t.sub_b = load_table_words("sub_mb_type_B.txt");
        return t;
    }();
    return t;
}

// The coeff_token part works both ways: every code of the files must be in the writer's table, and
// every slot the files do not name must have length 0. The other tables are checked through the
// number of codes per list and the value of each code.
TEST(CavlcTables, EqualTheTableFiles)
{
    const Tables &t = tables();
    int n = 0;
    for (int c = 0; c < 5; c++) {
        bool present[17 * 4] = {};
        for (const Code &k : t.coeff_token[c]) {
            // The writer packs total and trailing ones into one index, four slots per total: total
            // 5 with 3 trailing ones is slot 5 * 4 + 3 = 23.
            const ovik_vlc v = ovik_coeff_token[c][k.b * 4 + k.a];
            EXPECT_EQ(v.i_size, k.len) << c << " " << k.b << " " << k.a;
            EXPECT_EQ(v.i_bits, k.value) << c << " " << k.b << " " << k.a;
            present[k.b * 4 + k.a] = true;
            n++;
        }
        // Some slots can hold no code, since trailing ones cannot exceed the total: slot 1 would
        // be total 0 with one trailing one.
        for (int i = 0; i < 17 * 4; i++)
            if (!present[i]) {
                EXPECT_EQ(ovik_coeff_token[c][i].i_size, 0) << c << " " << i;
        }
    }
    // A total of 0 has one code, 1 has two, 2 has three, and the totals 3 to 16 have four each: 1
    // + 2 + 3 + 14 * 4 = 62 in each of four classes. Chroma DC stops at total 4: 1 + 2 + 3 + 4 + 4
    // = 14.
    EXPECT_EQ(n, 4 * 62 + 14);
    for (int tc = 0; tc < 15; tc++) {
        // Index tc stands for tc + 1 coefficients. They leave room for 0 to 15 - tc zeros in a
        // block of 16, which makes 16 - tc codes.
        EXPECT_EQ(t.total_zeros[tc].size(), 16u - tc);
        for (const Code &k : t.total_zeros[tc]) {
            EXPECT_EQ(ovik_total_zeros[tc][k.a].i_size, k.len);
            EXPECT_EQ(ovik_total_zeros[tc][k.a].i_bits, k.value);
        }
    }
    for (int tc = 0; tc < 3; tc++) {
        // The same count for a block of four: one coefficient leaves 0 to 3 zeros, three leave 0
        // or 1.
        EXPECT_EQ(t.total_zeros_dc[tc].size(), 4u - tc);
        for (const Code &k : t.total_zeros_dc[tc]) {
            EXPECT_EQ(ovik_total_zeros_dc[tc][k.a].i_size, k.len);
            EXPECT_EQ(ovik_total_zeros_dc[tc][k.a].i_bits, k.value);
        }
    }
    for (int z = 0; z < 7; z++) {
        // With z + 1 zeros left a run can be 0 to z + 1, so z + 2 codes. The last list serves 7
        // and more zeros and has the runs 0 to 14.
        EXPECT_EQ(t.run_before[z].size(), z == 6 ? 15u : z + 2u);
        for (const Code &k : t.run_before[z]) {
            EXPECT_EQ(ovik_run_before[z][k.a].i_size, k.len);
            EXPECT_EQ(ovik_run_before[z][k.a].i_bits, k.value);
        }
    }
    // The code numbers are compared with the encode file and then taken back through the decode
    // file, so two files that disagree with each other fail here as well.
    for (int cbp = 0; cbp < 48; cbp++) {
        EXPECT_EQ(intra4x4_cbp_to_golomb[cbp], t.cbp_code_intra[cbp]);
        EXPECT_EQ(inter_cbp_to_golomb[cbp], t.cbp_code_inter[cbp]);
        EXPECT_EQ(t.cbp_intra[intra4x4_cbp_to_golomb[cbp]], cbp);
        EXPECT_EQ(t.cbp_inter[inter_cbp_to_golomb[cbp]], cbp);
    }
    for (int nc = 0; nc <= 16; nc++)
        EXPECT_EQ(ovik_cavlc_ct_index[nc], nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3);
}

// The encoder's type and sub-partition numbers, named as the table files name them.
const char *const kPair[9][2] = {{"L0", "L0"}, {"L0", "L1"}, {"L0", "Bi"}, {"L1", "L0"}, {"L1", "L1"},
                                 {"L1", "Bi"}, {"Bi", "L0"}, {"Bi", "L1"}, {"Bi", "Bi"}};
// Indexed by the low two bits of a sub-partition number; the bits above them choose the list in
// sub_name. Number 7, for example, is list 1 and shape 3, "B_L1_8x8".
const char *const kShape[4] = {"4x4", "8x4", "4x8", "8x8"};

// The nine types from B_L0_L0 to B_BI_BI must be consecutive and in the order of kPair. A 16x16
// name uses the first half of the pair alone, so callers must pass only types whose halves are
// equal with that partition.
std::string b_type_name(int type, int partition)
{
    const char *const *p = kPair[type - B_L0_L0];
    if (partition == PART_16x16)
        return std::string("B_") + p[0] + "_16x16";
    return std::string("B_") + p[0] + "_" + p[1] + (partition == PART_16x8 ? "_16x8" : "_8x16");
}
std::string sub_name(bool b_b, int sub)
{
    // Direct is handled first because its name has neither list nor shape, and the index
    // arithmetic below does not apply to it.
    if (sub == SUB_DIRECT_8x8)
        return "B_Direct_8x8";
    static const char *const list[3] = {"L0", "L1", "Bi"};
    return std::string(b_b ? "B_" : "P_") + list[sub / 4] + "_" + kShape[sub & 3];
}

// Codes are compared by name: the value the writer would send picks a row of the type file, and
// that row's name must be the one built from the encoder's own numbers.
TEST(CavlcTables, TypeCodesEqualTheTypeTables)
{
    const Tables &t = tables();
    for (int type = B_L0_L0; type <= B_BI_BI; type++)
        for (int part = PART_16x8; part <= PART_16x16; part++) {
            // The first index counts from PART_16x8, which leaves PART_16x16 as the last row,
            // index 2.
            const int v = mb_type_b_to_golomb[part - PART_16x8][type - B_L0_L0];
            // A 16x16 macroblock has one partition and so one prediction. The six types with
            // unequal halves do not exist at that size, and the table marks them with 255.
            if (part == PART_16x16 && kPair[type - B_L0_L0][0] != std::string(kPair[type - B_L0_L0][1])) {
                EXPECT_EQ(v, 255);
                continue;
            }
            // Stops before v is used as an index. Inter types of a B slice have the values 0 to
            // 22; from 23 on the value means an intra type, as parse_mb has it.
            ASSERT_LT(v, 23);
            EXPECT_EQ(t.mb_b[v][1], b_type_name(type, part));
        }
    for (int sub = 0; sub < 4; sub++)
        EXPECT_EQ(t.sub_p[sub_mb_type_p_to_golomb[sub]][1], sub_name(false, sub));
    for (int sub = 0; sub <= SUB_DIRECT_8x8; sub++)
        EXPECT_EQ(t.sub_b[sub_mb_type_b_to_golomb[sub]][1], sub_name(true, sub));
}

// ---- The parser ----

// Reads one code of a prefix-free table.
const Code *read_code(BitReader &br, const std::vector<Code> &table)
{
    // The code grows by one bit per round and is compared with every entry of that exact length.
    // Length must match as well as value, since 1, 01 and 001 all have the value 1. In a
    // prefix-free table the first match is the only possible one.
    uint32_t v = 0;
    for (int len = 1; len <= 16; len++) {
        v = (v << 1) | br.u1();
        for (const Code &c : table)
            if (c.len == len && c.value == v)
                return &c;
    }
    // No entry matched within 16 bits. Raising overrun makes the reader itself report failure, in
    // addition to the null result.
    br.overrun = true;
    return nullptr;
}

// Which level codes the parser met: [min(level_prefix, 16)][suffixLength].
struct Coverage {
    // Trailing ones have no prefix and are not recorded. Prefixes above 16 share row 16, and
    // max_prefix keeps the true value, or -1 when no level with a prefix was read.
    bool seen[17][7] = {};
    int max_prefix = -1;
};

// nC of a block from the counts of its left and top neighbours (0x80: not
// available), as the standard derives it.
int nc_of(int left, int top)
{
    // A missing neighbour differs from one with a count of 0: (0, 5) averages to 3, while (0x80,
    // 5) gives 5.
    const bool a = left != 0x80, b = top != 0x80;
    if (a && b)
        return (left + top + 1) >> 1;
    return a ? left : b ? top : 0;
}

// residual_block_cavlc: `max` coefficients into out[0..max-1]; nC -1 for
// the chroma DC block. Returns TotalCoeff, -1 when the bits do not parse.
int parse_residual(BitReader &br, int nc, int max, int16_t *out, Coverage *cov = nullptr)
{
    const Tables &t = tables();
    for (int i = 0; i < max; i++)
        out[i] = 0;
    // A negative nC goes to class 4, the chroma DC table. The other limits are those that
    // ovik_cavlc_ct_index is checked against.
    const int cls = nc < 0 ? 4 : nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
    const Code *ct = read_code(br, t.coeff_token[cls]);
    if (!ct)
        return -1;
    const int trailing = ct->a, total = ct->b;
    // The table goes up to 16 coefficients even when the block holds 15, or when a wrong class was
    // picked, so the total is checked before it sizes anything.
    if (total > max)
        return -1;
    if (!total)
        return 0;
    int level[16], run[16];
    // Blocks with more than 10 coefficients and fewer than three trailing ones start with one
    // suffix bit; all others start with none.
    int suffix_length = total > 10 && trailing < 3 ? 1 : 0;
    // Levels arrive from the highest frequency down, the trailing ones first. level[0] is
    // therefore the last nonzero coefficient of the block.
    for (int i = 0; i < total; i++) {
        if (i < trailing) {
            // A trailing one is a sign bit alone: 0 gives +1, 1 gives -1.
            level[i] = 1 - 2 * br.u1();
            continue;
        }
        int prefix = 0;
        // Counts zeros up to the closing 1. The overrun test ends the loop when the bits run out
        // before a 1 appears.
        while (!br.u1() && !br.overrun)
            prefix++;
        // Must come before the arithmetic below, which shifts by prefix - 3 and would leave the
        // range of int with a longer prefix.
        if (br.overrun || prefix > 30)
            return -1;
        // The prefix counts in steps of 1 << suffix_length and stops at 15, because larger
        // prefixes are escapes whose extra range is added further down.
        int code = (prefix < 15 ? prefix : 15) << suffix_length;
        // Three cases: prefix 14 without a suffix length takes 4 bits, the escapes from 15 up take
        // prefix - 3 bits (12 for prefix 15, 13 for 16), and the rest take suffix_length bits,
        // possibly none.
        int suffix_size = prefix == 14 && suffix_length == 0 ? 4 : prefix >= 15 ? prefix - 3 : suffix_length;
        if (suffix_size)
            code += (int)br.u(suffix_size);
        // At suffix length 0 the prefix-14 codes already cover 14 to 29, so the escape has to
        // start at 30: 15 from the prefix plus these 15.
        if (prefix >= 15 && suffix_length == 0)
            code += 15;
        // Each longer escape continues where the shorter one ended. Prefix 15 has 4096 values;
        // prefix 16 adds 8192 - 4096 = 4096 and begins right after them; prefix 17 adds 16384 -
        // 4096 = 12288.
        if (prefix >= 16)
            code += (1 << (prefix - 3)) - 4096;
        // With fewer than three trailing ones the next level cannot be +1 or -1, or it would have
        // been a trailing one itself. Its code is sent 2 lower, and that is restored here.
        if (i == trailing && trailing < 3)
            code += 2;
        if (cov) {
            cov->seen[prefix < 16 ? prefix : 16][suffix_length] = true;
            cov->max_prefix = std::max(cov->max_prefix, prefix);
        }
        // Even codes are positive and odd ones negative: 0, 1, 2, 3 become 1, -1, 2, -2.
        level[i] = code % 2 == 0 ? (code + 2) >> 1 : (-code - 1) >> 1;
        // Both steps can apply to the same level. A first level of 4 at length 0 raises it to 1
        // and then, being above 3, to 2. The later thresholds are 6, 12, 24 and 48, and the length
        // stays at 6 once there.
        if (suffix_length == 0)
            suffix_length = 1;
        if (std::abs(level[i]) > (3 << (suffix_length - 1)) && suffix_length < 6)
            suffix_length++;
    }
    int zeros_left = 0;
    // A block with all its positions used has no zeros to announce, and sends neither total_zeros
    // nor any run_before.
    if (total < max) {
        const Code *tz = read_code(br, max == 4 ? t.total_zeros_dc[total - 1] : t.total_zeros[total - 1]);
        if (!tz)
            return -1;
        zeros_left = tz->a;
    }
    // Blocks of 15 coefficients use the table made for 16. One coefficient could then read 15
    // zeros, where only 14 fit.
    if (zeros_left > max - total)
        return -1;
    // Each run is the number of zeros directly below its coefficient. Once no zeros are left the
    // remaining runs are 0 and have no code in the stream.
    for (int i = 0; i < total - 1; i++) {
        run[i] = 0;
        if (zeros_left > 0) {
            const Code *rb = read_code(br, t.run_before[std::min(zeros_left, 7) - 1]);
            if (!rb || rb->a > zeros_left)
                return -1;
            run[i] = rb->a;
        }
        zeros_left -= run[i];
    }
    // The lowest coefficient has no code of its own; it takes whatever zeros remain.
    run[total - 1] = zeros_left;
    // Places the levels from the lowest frequency up, the reverse of their order in the stream.
    // With two levels and runs {1, 2}, level[1] lands at -1 + 2 + 1 = 2 and level[0] at 2 + 1 + 1
    // = 4.
    int k = -1;
    for (int i = total - 1; i >= 0; i--) {
        k += run[i] + 1;
        out[k] = (int16_t)level[i];
    }
    return br.overrun ? -1 : total;
}

// ---- Writing into a buffer ----

struct Sink {
    // The bitstream writes straight into this vector, so buf must not be resized or replaced while
    // the sink is in use.
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 14, 0);
    ovik_bitstream s;
    int start;
    // `prefix` bits of filler first, so codes land at every alignment.
    explicit Sink(int prefix = 0)
    {
        // The stream is told of 64 bytes fewer than there are, so a store running past its end by
        // up to that much still falls inside buf.
        ovik_bitstream_init(&s, buf.data(), (int)buf.size() - 64);
        for (int i = 0; i < prefix; i++)
            ovik_bitstream_write1(&s, i & 1);
        // Taken after the filler, which bits() and the reader therefore leave out.
        start = ovik_bitstream_pos(&s);
    }
    int bits() const { return ovik_bitstream_pos(&s) - start; }
    BitReader reader()
    {
        // The end is read before flushing, so nothing the flush may append counts as written data.
        // The flush runs on a copy of the stream state: the bytes reach the shared buf while the
        // sink's own stream can go on writing.
        const int end = ovik_bitstream_pos(&s);
        ovik_bitstream s2 = s;
        ovik_bitstream_flush(&s2);
        return BitReader(buf.data(), start, end);
    }
};

// Captures the warnings and errors of a context.
struct LogCapture {
    // One entry per message, as the level number, a colon and the text. The tests compare these
    // strings with the number included, such as "1:" for the profile warning and "0:" for the
    // errors.
    std::vector<std::string> lines;
    // Static, because the encoder keeps a plain function pointer; the object comes back through p.
    // Text beyond 255 characters is cut off.
    static void callback(void *p, int level, const char *fmt, va_list args)
    {
        char text[256];
        std::vsnprintf(text, sizeof text, fmt, args);
        static_cast<LogCapture *>(p)->lines.push_back(std::to_string(level) + ":" + text);
    }
    // The encoder keeps the address of this object, so the capture must stay in place as long as
    // the encoder may log.
    void attach(ovik_encoder *h)
    {
        h->param.pf_log = callback;
        h->param.p_log_private = this;
        h->param.i_log_level = 3;
    }
};

// Coefficient i of an 8x8 block goes to 4x4 block i & 3 at position i >> 2: number 37 goes to
// block 1, position 9. parse_mb gathers the four blocks again with the same formula.
void interleave_plain(int16_t dst[4][16], const int16_t src[64])
{
    for (int i = 0; i < 64; i++)
        dst[i & 3][i >> 2] = src[i];
}

// An encoder context set up for CAVLC with its log captured. The profile decides whether levels
// may use the long escapes: 100 permits them, 77 does not.
struct CavlcEncoder : TestEncoder {
    LogCapture log;
    CavlcEncoder(int profile = 100) : TestEncoder(3, 3, /*cabac*/ 0)
    {
        h->sps->i_profile_idc = profile;
        // Fixes how 8x8 levels are spread over four 4x4 blocks, so that it matches the gathering
        // in parse_mb.
        h->zigzag_ops.interleave_8x8_cavlc = interleave_plain;
        log.attach(h);
    }
};

// A level of magnitude up to `big`, mostly small ones.
int random_level(Rng &r, int big)
{
    // Kinds 0 to 3 leave the magnitude at 1, which makes trailing ones frequent. Kinds 4 and 5
    // give 2 to 20 without looking at big, so big should be at least 20.
    const int kind = r.range(0, 9);
    int a = 1;
    if (kind >= 4 && kind < 6) {
        a = r.range(2, 20);
    } else if (kind >= 6) {
        // Spread over every magnitude up to big.
        int bits = 1;
        // Draws a bit length first and then a magnitude of that length, so small and large sizes
        // are equally likely. For big 40 the loop ends with bits at 6, and k = 5 then gives a
        // value from 16 to 31.
        while ((1 << bits) <= big)
            bits++;
        const int k = r.range(1, bits - 1);
        a = std::min(big, r.range(1 << (k - 1), (1 << k) - 1));
    }
    return r.range(0, 1) ? a : -a;
}

void random_block(Rng &r, int16_t *l, int n, int big)
{
    // One density is drawn for the whole block. At 0 no draw lies below it and the block is empty;
    // at 16 every draw does and the block is full.
    const int density = r.range(0, 16);
    for (int i = 0; i < n; i++)
        l[i] = r.range(0, 15) < density ? (int16_t)random_level(r, big) : 0;
}

// Block positions for the residual tests: index, coefficients, first coded.
struct BlockKind {
    // A negative idx is a DC block, which has no place of its own in the count cache and uses that
    // of block 0.
    int idx, count;
};

// Writes block l with the given neighbour counts, checks the count against
// the bits written, parses it back and returns what was parsed.
std::vector<int16_t> round_trip(CavlcEncoder &e, const BlockKind &k, const int16_t *l, int left, int top,
                                Coverage *cov, int prefix, int *bits = nullptr)
{
    // The neighbour counts are put into the cache beside and above the block, one entry and one
    // row of eight entries back. Counter, writer and parser thus all work from the same left and
    // top, whatever an earlier call left in the cache.
    ovik_encoder *h = e.h;
    const int pos = ovik_scan8[k.idx < 0 ? 0 : k.idx];
    h->mb.cache.nnz[pos - 1] = (uint8_t)left;
    h->mb.cache.nnz[pos - 8] = (uint8_t)top;
    Sink sink(prefix);
    // Starts from zero, so i_bits_encoded ends as the price of this block alone.
    ovik_bitstream counter{};
    block_residual_size_cavlc(h, &counter, k.idx, l, k.count);
    block_residual_write_cavlc(h, &sink.s, k.idx, l, k.count);
    EXPECT_EQ(counter.i_bits_encoded, sink.bits());
    if (bits)
        *bits = sink.bits();
    BitReader br = sink.reader();
    std::vector<int16_t> out(k.count);
    // The parser derives the class from left and top itself and takes nothing from the writer but
    // the bits.
    EXPECT_GE(parse_residual(br, k.idx == CAVLC_BLOCK_CHROMA_DC ? -1 : nc_of(left, top), k.count, out.data(), cov), 0);
    // A block can parse correctly and still be followed by stray bits; this catches them.
    EXPECT_EQ(br.pos, br.end);
    return out;
}

// The kinds with 15 coefficients are AC blocks whose DC is coded elsewhere: one luma block and two
// chroma blocks. For them l points at the first AC coefficient.
const BlockKind kKinds[] = {{CAVLC_BLOCK_CHROMA_DC, 4}, {CAVLC_BLOCK_LUMA_DC, 16}, {5, 16}, {13, 15}, {18, 15}, {23, 15}};

// The seed is fixed, so the run is the same each time, and the coverage checks at the end hold for
// good or fail for good.
TEST(CavlcResidual, RandomBlocksParseBackWithEveryLevelCode)
{
    CavlcEncoder e(100);
    Rng r(7);
    Coverage cov;
    for (int it = 0; it < 30000; it++) {
        const BlockKind &k = kKinds[r.range(0, 5)];
        int16_t l[16];
        // Three blocks in four keep to small levels, which exercise the short codes. The rest draw
        // from the wide range that leads to the escapes.
        random_block(r, l, k.count, r.range(0, 3) ? 40 : 32767);
        const int left = r.range(0, 3) ? r.range(0, 16) : 0x80;
        const int top = r.range(0, 3) ? r.range(0, 16) : 0x80;
        // Up to 31 filler bits move the start of the block through every position within a 32-bit
        // word.
        std::vector<int16_t> out = round_trip(e, k, l, left, top, &cov, r.range(0, 31));
        ASSERT_EQ(out, std::vector<int16_t>(l, l + k.count)) << "iteration " << it;
    }
    // Every prefix at suffix length 0 (14 is the 4-bit suffix, 15 the
    // escape, 16 the long escapes), every suffix length with short codes,
    // its prefix-14 code and its escapes.
    for (int p = 0; p <= 16; p++)
        EXPECT_TRUE(cov.seen[p][0]) << "prefix " << p;
    for (int sl = 1; sl <= 6; sl++)
        for (int p : {0, 1, 13, 14, 15, 16})
            EXPECT_TRUE(cov.seen[p][sl]) << "prefix " << p << " suffix length " << sl;
    EXPECT_TRUE(e.log.lines.empty());
}

// One level alone at position 0 of a 4x4 block (nC 0): coeff_token 000101,
// the level, total_zeros 0 (one bit). The first level after no trailing
// ones is coded 2 lower, so level v > 1 has level_code 2v - 4, and -v 2v - 3.
TEST(CavlcResidual, LevelCodeLengthsAtTheirLimits)
{
    struct Case {
        // level_bits covers the prefix, its closing 1 and the suffix. For 32767 the level_code is
        // 65530, which is 65500 past the first escape value. Prefix 19 starts at 65536 - 4096 =
        // 61440, so the code has 19 zeros, the 1 and 16 suffix bits: 36.
        int level, profile, level_bits;
    };
    const Case cases[] = {
        {2, 100, 1}, {8, 100, 13},        // prefix 0 and 12
        {9, 100, 19}, {-16, 100, 19},     // level_code 14 and 29: prefix 14, 4-bit suffix
        {17, 100, 28}, {-2064, 77, 28},   // level_code 30 and 4125: the 12-bit escape, r 0 and 4095
        {2065, 100, 30}, {-6160, 100, 30}, // r 4096 and 12287: prefix 16, 13-bit suffix
        {6161, 100, 32}, {32767, 100, 36}, // r 12288: prefix 17; the largest level
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        // A new encoder per case, because the profile is set at construction.
        CavlcEncoder e(c.profile);
        int16_t l[16] = {};
        l[0] = (int16_t)c.level;
        int bits = 0;
        EXPECT_EQ(round_trip(e, {0, 16}, l, 0x80, 0x80, nullptr, 3, &bits)[0], c.level);
        EXPECT_EQ(bits, 6 + c.level_bits + 1);
        EXPECT_TRUE(e.log.lines.empty());
    }
}

TEST(CavlcResidual, ContextFromTheNeighbourCounts)
{
    // (left, top) -> nC: both present round up their mean, one present
    // gives its count unchanged, none gives 0. The parser derives nC the
    // same way; a writer taking another class fails to parse or misparses.
    const int cases[][3] = {{0x80, 0x80, 0}, {3, 0x80, 3}, {0x80, 5, 5}, {3, 4, 4}, {1, 2, 2}, {16, 16, 16}, {7, 8, 8}};
    Rng r(3);
    for (auto &c : cases) {
        EXPECT_EQ(nc_of(c[0], c[1]), c[2]);
        CavlcEncoder e;
        for (int it = 0; it < 50; it++) {
            int16_t l[16];
            random_block(r, l, 16, 40);
            EXPECT_EQ(round_trip(e, {6, 16}, l, c[0], c[1], nullptr, 0), std::vector<int16_t>(l, l + 16));
        }
    }
    // The Intra 16x16 DC block takes block 0's neighbours; chroma DC has its own table.
    CavlcEncoder e;
    // One coefficient of 1 at position 0 is a single trailing one with no zeros below it. The cost
    // is then the coeff_token, one sign bit and total_zeros, and a change of class shows directly
    // in the length.
    int16_t l[16] = {1, 0, 0, 0};
    int a = 0, b = 0;
    round_trip(e, {CAVLC_BLOCK_LUMA_DC, 16}, l, 9, 9, nullptr, 0, &a);
    round_trip(e, {CAVLC_BLOCK_LUMA_DC, 16}, l, 0, 0, nullptr, 0, &b);
    EXPECT_EQ(a, 6 + 1 + 1); // nC >= 8: 6-bit code, sign, total_zeros 0
    EXPECT_EQ(b, 2 + 1 + 1); // nC 0: "01", sign, total_zeros 0
    // The neighbours hold 9 as in the first call, yet the cost differs from it: chroma DC does not
    // look at them.
    round_trip(e, {CAVLC_BLOCK_CHROMA_DC, 4}, l, 9, 9, nullptr, 0, &a);
    EXPECT_EQ(a, 1 + 1 + 1); // chroma DC "1" for one trailing one, sign, total_zeros "1"
}

TEST(CavlcResidual, AllZeroAndFullBlocks)
{
    CavlcEncoder e;
    int16_t zero[16] = {};
    int bits = 0;
    round_trip(e, {4, 16}, zero, 0, 0, nullptr, 0, &bits);
    EXPECT_EQ(bits, 1); // coeff_token of total 0 only
    int16_t full[16];
    // Values 2, 3 and 4 in turn: no zeros and no ones, so neither total_zeros nor trailing ones
    // occur.
    for (int i = 0; i < 16; i++)
        full[i] = (int16_t)(i % 3 + 2);
    round_trip(e, {4, 16}, full, 0, 0, nullptr, 0, &bits);
    // No total_zeros, no run_before: coeff_token and 16 levels alone.
    int level_bits = 0, sl = 1; // 16 levels and no trailing ones: suffix length starts at 1
    // Prices the levels from the highest position down, as they are sent. The first is 2, code 0,
    // 2 bits at suffix length 1. The next is 4, code 6: prefix 3, its 1 and one suffix bit make 5,
    // and 4 > 3 raises the length to 2. All codes stay far below the escapes.
    for (int k = 0; k < 16; k++) {
        const int v = full[15 - k];
        int code = 2 * v - 2 - (k == 0 ? 2 : 0);
        level_bits += (code >> sl) + 1 + sl;
        if (v > (3 << (sl - 1)) && sl < 6)
            sl++;
    }
    EXPECT_EQ(bits, ovik_coeff_token[0][16 * 4].i_size + level_bits);
    // A full block of four must also leave out total_zeros; the limit is the block's own size, not
    // 16.
    int16_t dc[4] = {1, -2, 3, 1};
    EXPECT_EQ(round_trip(e, {CAVLC_BLOCK_CHROMA_DC, 4}, dc, 0, 0, nullptr, 0), std::vector<int16_t>(dc, dc + 4));
}

// Below High profile, level codes beyond the 12-bit escape cannot be sent.
// ovik_cavlc_level_fit lowers exactly the levels that would need the long
// escapes, to the largest that fit, so the writer sends what the
// reconstruction used.
TEST(CavlcResidual, LevelsAreKeptCodableBelowHighProfile)
{
    // The High encoder is the reference. Its output shows whether a block needs the long escapes,
    // and that is compared with what the fit does for the Main one.
    CavlcEncoder main(77), high(100);
    Rng r(11);
    int changed_blocks = 0;
    for (int it = 0; it < 8000; it++) {
        const BlockKind &k = kKinds[r.range(0, 5)];
        int16_t l[16];
        random_block(r, l, k.count, r.range(0, 1) ? 3000 : 32767);
        // Does High profile need a prefix of 16 or more for this block?
        Coverage cov;
        round_trip(high, k, l, 0, 0, &cov, 0);
        int16_t fit[16];
        std::copy(l, l + k.count, fit);
        // Must leave fit untouched as well, since the same array goes on to the Main encoder
        // below.
        EXPECT_EQ(ovik_cavlc_level_fit(high.h, fit, k.count), 0);
        // The return value is the number of levels lowered, so it has to be above 0 exactly for
        // the blocks that needed a prefix of 16 or more.
        const int n = ovik_cavlc_level_fit(main.h, fit, k.count);
        EXPECT_EQ(n > 0, cov.max_prefix >= 16) << "iteration " << it;
        changed_blocks += n > 0;
        // Drops the warning the fit itself may have logged, so that the check after the write sees
        // only messages of the writer.
        main.log.lines.clear();
        std::vector<int16_t> out = round_trip(main, k, fit, 0, 0, nullptr, 0);
        EXPECT_TRUE(main.log.lines.empty()) << "iteration " << it;
        ASSERT_EQ(out, std::vector<int16_t>(fit, fit + k.count));
        for (int i = 0; i < k.count; i++) {
            if (fit[i] == l[i])
                continue;
            // Lowered, never raised or flipped, and one step more would not fit.
            EXPECT_LT(std::abs(fit[i]), std::abs(l[i]));
            EXPECT_EQ(fit[i] < 0, l[i] < 0);
            // Raises one lowered level by a single step while the others keep their fitted values.
            // The fit must then lower exactly one level again, which proves the limit was tight.
            int16_t more[16];
            std::copy(fit, fit + k.count, more);
            more[i] = (int16_t)(fit[i] + (fit[i] < 0 ? -1 : 1));
            EXPECT_EQ(ovik_cavlc_level_fit(main.h, more, k.count), 1);
        }
    }
    // Guards against a test that passes because hardly any block ever needed fitting.
    EXPECT_GT(changed_blocks, 100);
    // A fit logs the warning once.
    main.log.lines.clear();
    // Both levels are too large, so the count is 2 while the log still has a single line.
    int16_t l[16] = {3000, -3000};
    EXPECT_EQ(ovik_cavlc_level_fit(main.h, l, 16), 2);
    ASSERT_EQ(main.log.lines.size(), 1u);
    EXPECT_EQ(main.log.lines[0].rfind("1:OVERFLOW levelcode=", 0), 0u);
    EXPECT_NE(main.log.lines[0].find("is only allowed in High Profile"), std::string::npos);
    // With CABAC nothing is limited.
    main.h->param.b_cabac = 1;
    int16_t big[16] = {30000};
    EXPECT_EQ(ovik_cavlc_level_fit(main.h, big, 16), 0);
    EXPECT_EQ(big[0], 30000);
}

// A level that still arrives too large is written clamped to the escape's
// largest remainder of its parity, with the warning; the count prices it
// out of reach.
TEST(CavlcResidual, UnfitLevelIsClampedWithAWarning)
{
    CavlcEncoder e(77);
    // The level_code is 2 * 5000 - 4 = 9996, and the escape starts at 30, which leaves 9966 where
    // 12 bits hold at most 4095.
    int16_t l[16] = {5000}; // level_code 9996, r 9966
    Sink sink;
    block_residual_write_cavlc(e.h, &sink.s, 0, l, 16);
    ASSERT_EQ(e.log.lines.size(), 1u);
    EXPECT_EQ(e.log.lines[0], "1:OVERFLOW levelcode=9966 is only allowed in High Profile");
    BitReader br = sink.reader();
    int16_t out[16];
    ASSERT_EQ(parse_residual(br, 0, 16, out), 1);
    // Parity carries the sign, so an even remainder is cut to 4094 and not to 4095, which would
    // decode as a negative level. The result is 2064.
    EXPECT_EQ(out[0], (4094 + 30 + 4) / 2); // r 4094 of the same parity
    ovik_bitstream counter{};
    block_residual_size_cavlc(e.h, &counter, 0, l, 16);
    // The count is the real length plus 1000000, so a cost comparison will hardly choose such a
    // block, while the clamped bits remain visible in the sum.
    EXPECT_EQ(counter.i_bits_encoded, 1000000 + sink.bits());
    EXPECT_EQ(e.log.lines.size(), 1u); // counting logs nothing
}

// ---- Macroblock layer ----

struct ParsedMb {
    int mb_type = -1; // as coded, without the slice's intra offset
    bool intra = false;
    std::vector<std::string> row; // its line of the type table
    int transform_8x8 = 0;
    // Filled for the modes actually read: 4 entries with the 8x8 transform, else 16. rem is -1
    // where prev_flag says the predicted mode is used.
    int prev_flag[16], rem[16];
    int chroma_mode = -1;
    // Values as coded in the stream, which index the sub-type tables. They are not the encoder's
    // sub-partition numbers, so the checks compare names.
    int sub[4] = {-1, -1, -1, -1};
    // -1 means that no index was in the stream, which is different from a coded index of 0.
    int ref[2][4] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}}; // by 8x8 block (first of the partition)
    std::map<int, std::array<int, 2>> mvd[2]; // by first 4x4 block of the (sub-)partition
    int cbp = -1;
    int dqp = 0;
    bool has_dqp = false;
    // AC blocks are stored from index 1, so positions match the encoder's arrays and index 0 stays
    // 0.
    int16_t dc16[16] = {}, chroma_dc[2][4] = {}, luma[16][16] = {}, chroma_ac[8][16] = {};
    int16_t luma8x8[4][64] = {};
    uint8_t pcm[384] = {};
    bool pcm_type = false;
    // Bits of the elements the partial counts add up.
    std::map<std::string, int> bits;
};

struct ParseSetup {
    // What the parser needs from outside the macroblock's own bits: slice type, reference counts,
    // the two transform and direct settings, and the neighbour counts.
    int slice_type;
    int num_ref[2];
    int transform_8x8_mode;
    int direct_8x8_inference;
    uint8_t nnz[OVIK_CACHE_SIZE]; // counts around the macroblock (0x80 absent)
};

// 4x4 blocks (coding order) of partition p of a shape (w x h in 4x4 units),
// first block of the partition.
int first_block(int base, int w, int h, int part)
{
    // Blocks are numbered in coding order, four to each 8x8. The second half of a 16x8 split
    // starts at block 8, that of an 8x16 split at block 4. Within an 8x8, the lower 8x4 starts 2
    // blocks on and the right 4x8 1 block on. A single 16x16 or 8x8 partition falls through to
    // base.
    if (w == 4 && h == 2)
        return part * 8;
    if (w == 2 && h == 4)
        return part * 4;
    if (w == 2 && h == 1)
        return base + part * 2;
    if (w == 1 && h == 2)
        return base + part;
    if (w == 1 && h == 1)
        return base + part;
    return base;
}

// Reads one macroblock in the order of the syntax and returns false where the bits cannot be
// valid. The order of the reads matters as much as their form: a swapped pair shifts everything
// after it.
bool parse_mb(BitReader &br, const ParseSetup &su, ParsedMb &m)
{
    const Tables &t = tables();
    int v = (int)br.ue();
    // Intra types follow the inter types of a slice: value 5 in a P slice and 23 in a B slice both
    // mean intra type 0.
    const int offset = su.slice_type == SLICE_TYPE_I ? 0 : su.slice_type == SLICE_TYPE_P ? 5 : 23;
    m.intra = v >= offset;
    if (m.intra) {
        v -= offset;
        if (v > 25)
            return false;
        m.mb_type = v;
        m.pcm_type = v == 25;
        if (!m.pcm_type)
            m.row = t.mb_i[v];
    } else {
        m.mb_type = v;
        m.row = su.slice_type == SLICE_TYPE_P ? t.mb_p[v] : t.mb_b[v];
    }
    if (m.pcm_type) {
        // The samples start on a byte boundary, and the bits up to it must be 0. br.pos counts
        // from the start of the buffer, so filler written before the macroblock changes how many
        // there are.
        while (br.pos & 7)
            if (br.u1())
                return false;
        for (int i = 0; i < 384; i++)
            m.pcm[i] = (uint8_t)br.u(8);
        return !br.overrun;
    }
    const std::string name = m.row[1];
    const bool i_nxn = m.intra && m.mb_type == 0;
    const bool i16 = m.intra && !i_nxn;
    // For intra the transform flag comes here, before the modes, since it decides whether 4 or 16
    // of them follow. For inter it comes after the pattern.
    if (i_nxn && su.transform_8x8_mode)
        m.transform_8x8 = br.u1();

    // Becomes false when some 8x8 block may be predicted in smaller pieces, either by its own
    // split or as direct without 8x8 inference. The inter transform flag is then left out.
    bool no_sub_below_8x8 = true;
    const bool b8x8 = name == "B_8x8", p8x8 = name == "P_8x8" || name == "P_8x8ref0";
    auto mvd_of = [&](int list, int blk) {
        const int start = br.pos;
        // The horizontal difference comes first in the stream, and two initialisers in one
        // declaration are evaluated in order.
        const int x = br.se(), y = br.se();
        m.mvd[list][blk] = {x, y};
        m.bits["mvd" + std::to_string(list) + "_" + std::to_string(blk)] = br.pos - start;
    };
    if (i_nxn) {
        const int n = m.transform_8x8 ? 4 : 16;
        for (int i = 0; i < n; i++) {
            const int start = br.pos;
            m.prev_flag[i] = br.u1();
            m.rem[i] = m.prev_flag[i] ? -1 : (int)br.u(3);
            m.bits["mode" + std::to_string(i)] = br.pos - start;
        }
    }
    if (m.intra) {
        const int start = br.pos;
        m.chroma_mode = (int)br.ue();
        m.bits["chroma_mode"] = br.pos - start;
    } else if (p8x8 || b8x8) {
        const auto &subs = p8x8 ? t.sub_p : t.sub_b;
        // The four sub types come first, then all indices of list 0 and list 1, then all vector
        // differences of each list. Separate loops are needed because the stream does not group
        // these by 8x8 block.
        for (int i = 0; i < 4; i++) {
            m.sub[i] = (int)br.ue();
            if (m.sub[i] >= (int)subs.size())
                return false;
        }
        for (int i = 0; i < 4; i++) {
            const auto &row = subs[m.sub[i]];
            if (row[3] == "Direct") {
                if (!su.direct_8x8_inference)
                    no_sub_below_8x8 = false;
            } else if (std::stoi(row[2]) > 1) {
                no_sub_below_8x8 = false;
            }
        }
        for (int list = 0; list < 2; list++)
            for (int i = 0; i < 4; i++) {
                const std::string mode = subs[m.sub[i]][3];
                // An index is read when there is a choice of references and the sub-block uses
                // this list; Pred_L0 has none in list 1, and the reverse. te gets the largest
                // index, so with two references it reads a single inverted bit.
                if (su.num_ref[list] > 1 && name != "P_8x8ref0" && mode != "Direct" &&
                    mode != (list ? "Pred_L0" : "Pred_L1"))
                    m.ref[list][i] = br.te(su.num_ref[list] - 1);
            }
        for (int list = 0; list < 2; list++)
            for (int i = 0; i < 4; i++) {
                const auto &row = subs[m.sub[i]];
                const std::string mode = row[3];
                if (mode == "Direct" || mode == (list ? "Pred_L0" : "Pred_L1"))
                    continue;
                const int w = std::stoi(row[4]) / 4, hh = std::stoi(row[5]) / 4;
                for (int p = 0; p < std::stoi(row[2]); p++)
                    mvd_of(list, first_block(4 * i, w, hh, p));
            }
    } else if (name != "B_Direct_16x16") {
        const int parts = std::stoi(m.row[2]);
        const int w = std::stoi(m.row[5]) / 4, hh = std::stoi(m.row[6]) / 4;
        // As above, both lists of indices precede all vectors. A BiPred partition matches neither
        // excluded name, so it is read for both lists.
        for (int list = 0; list < 2; list++)
            for (int p = 0; p < parts; p++)
                if (su.num_ref[list] > 1 && m.row[3 + p] != (list ? "Pred_L0" : "Pred_L1"))
                    m.ref[list][first_block(0, w, hh, p) / 4] = br.te(su.num_ref[list] - 1);
        for (int list = 0; list < 2; list++)
            for (int p = 0; p < parts; p++)
                if (m.row[3 + p] != (list ? "Pred_L0" : "Pred_L1"))
                    mvd_of(list, first_block(0, w, hh, p));
    }

    int cbp_luma, cbp_chroma;
    // A 16x16 intra type carries its pattern in the type number, so none is read. For all others a
    // code number is mapped through the intra or the inter column.
    if (i16) {
        cbp_chroma = std::stoi(m.row[4]);
        cbp_luma = std::stoi(m.row[5]);
        m.cbp = (cbp_chroma << 4) | cbp_luma;
    } else {
        const int k = (int)br.ue();
        if (k > 47)
            return false;
        m.cbp = m.intra ? t.cbp_intra[k] : t.cbp_inter[k];
        cbp_luma = m.cbp & 15;
        cbp_chroma = m.cbp >> 4;
        // Sent when luma is coded, the picture permits the choice and no prediction block is below
        // 8x8. A direct 16x16 macroblock meets the last condition only with 8x8 inference.
        if (cbp_luma && su.transform_8x8_mode && !m.intra && no_sub_below_8x8 &&
            (name != "B_Direct_16x16" || su.direct_8x8_inference))
            m.transform_8x8 = br.u1();
    }
    // With nothing coded the macroblock ends here, without a QP difference. Intra 16x16 goes on
    // regardless, because its DC block is always sent.
    if (!(cbp_luma || cbp_chroma || i16))
        return !br.overrun;
    m.dqp = br.se();
    m.has_dqp = true;

    // Residual, nC from the counts of this macroblock's blocks as parsed.
    uint8_t nnz[OVIK_CACHE_SIZE];
    // The surroundings are kept and the macroblock's own counts start at 0. They are filled in as
    // blocks are parsed, so nC never rests on the encoder's own counts, and blocks outside the
    // pattern count as 0.
    std::memcpy(nnz, su.nnz, sizeof nnz);
    for (int i = 0; i < 24; i++)
        nnz[ovik_scan8[i]] = 0;
    // Parses one block, records its total for the nC of later blocks and its length under key. DC
    // blocks take block 0's neighbours and leave no count behind.
    auto block = [&](int idx, int max, int16_t *out, const std::string &key) {
        const int e = ovik_scan8[idx < 0 ? 0 : idx];
        const int start = br.pos;
        const int total =
            parse_residual(br, idx == CAVLC_BLOCK_CHROMA_DC ? -1 : nc_of(nnz[e - 1], nnz[e - 8]), max, out);
        if (idx >= 0)
            nnz[e] = (uint8_t)total;
        m.bits[key] = br.pos - start;
        return total >= 0;
    };
    auto key = [](int idx) { return "block" + std::to_string(idx); };
    if (i16) {
        if (!block(CAVLC_BLOCK_LUMA_DC, 16, m.dc16, "dc16"))
            return false;
        if (cbp_luma)
            for (int i = 0; i < 16; i++)
                if (!block(i, 15, m.luma[i] + 1, key(i)))
                    return false;
    } else {
        for (int i8 = 0; i8 < 4; i8++)
            if (cbp_luma & (1 << i8))
                for (int i = 4 * i8; i < 4 * i8 + 4; i++)
                    if (!block(i, 16, m.luma[i], key(i)))
                        return false;
        // An 8x8 transform block was sent as four interleaved 4x4 blocks; this puts coefficient k
        // back from block k & 3, position k >> 2.
        if (m.transform_8x8)
            for (int i8 = 0; i8 < 4; i8++)
                for (int k = 0; k < 64; k++)
                    m.luma8x8[i8][k] = m.luma[4 * i8 + (k & 3)][k >> 2];
    }
    if (cbp_chroma) {
        // The DC blocks of both chroma planes come before any chroma AC block. AC follows only
        // with pattern value 2.
        for (int ch = 0; ch < 2; ch++) {
            if (!block(CAVLC_BLOCK_CHROMA_DC, 4, m.chroma_dc[ch], "chroma_dc" + std::to_string(ch)))
                return false;
        }
        if (cbp_chroma == 2)
            for (int i = 16; i < 24; i++)
                if (!block(i, 15, m.chroma_ac[i - 16] + 1, key(i)))
                    return false;
    }
    return !br.overrun;
}

// A random coded macroblock of the given type, as analysis and encoding
// would leave it: decisions, neighbour cache and levels that agree with the
// pattern (levels of uncoded blocks 0, their counts 0).
struct MbCase {
    int type, partition;
};

// The order of the steps matters: neighbours first, then type, references and vectors, then
// pattern and transform, then levels. Whether the 8x8 transform is allowed depends on the
// sub-partitions chosen before it.
void random_mb(ovik_encoder *h, Rng &r, const MbCase &c, int slice_type)
{
    ovik_mb &mb = h->mb;
    h->sh.i_type = slice_type;
    // I_8x8 forces the mode on; without it the flag would not be sent and the macroblock would
    // read as I_4x4.
    h->pps->b_transform_8x8_mode = r.range(0, 1) || c.type == I_8x8;
    h->sps->b_direct8x8_inference = r.range(0, 1);
    // P_8x8 below tests this mask to decide between all sub shapes and 8x8 alone.
    h->param.analyse.inter = r.range(0, 1) ? 0x113 : 0x133;
    mb.i_type = c.type;
    mb.i_partition = c.partition;
    mb.pic.i_fref[0] = r.range(1, 4);
    mb.pic.i_fref[1] = slice_type == SLICE_TYPE_B ? r.range(1, 3) : 0;
    mb.i_qp = r.range(0, 51);
    mb.i_last_qp = r.range(0, 51);
    mb.i_chroma_pred_mode = r.range(0, 6);
    mb.i_intra16x16_pred_mode = r.range(0, 6);

    // Neighbours: counts, modes, references and vectors around the macroblock.
    std::memset(mb.cache.nnz, 0x80, sizeof mb.cache.nnz);
    std::memset(mb.cache.intra4x4_pred_mode, -1, sizeof mb.cache.intra4x4_pred_mode);
    std::memset(mb.cache.ref, -2, sizeof mb.cache.ref);
    const bool b_left = r.range(0, 1), b_top = r.range(0, 1);
    for (int k = 0; k < 4; k++) {
        const int left = ovik_scan8[0] - 1 + 8 * k, top = ovik_scan8[0] - 8 + k;
        if (b_left) {
            mb.cache.nnz[left] = (uint8_t)r.range(0, 16);
            mb.cache.intra4x4_pred_mode[left] = (int8_t)r.range(-1, 8);
        }
        if (b_top) {
            mb.cache.nnz[top] = (uint8_t)r.range(0, 16);
            mb.cache.intra4x4_pred_mode[top] = (int8_t)r.range(-1, 8);
        }
    }
    for (int ch = 0; ch < 2; ch++)
        for (int k = 0; k < 2; k++) {
            // Each chroma plane has a 2x2 group of blocks: 16 + 4 * ch + 2 * k walks down its left
            // column, 16 + 4 * ch + k along its top row.
            if (b_left)
                mb.cache.nnz[ovik_scan8[16 + 4 * ch + 2 * k] - 1] = (uint8_t)r.range(0, 16);
            if (b_top)
                mb.cache.nnz[ovik_scan8[16 + 4 * ch + k] - 8] = (uint8_t)r.range(0, 16);
        }
    for (int l = 0; l < 2; l++)
        for (int e : {3, 4, 5, 6, 7, 8, 11, 19, 27, 35}) {
            // Entries 3 to 8 follow the top neighbour, and 11, 19, 27 and 35, one per row of the
            // cache, follow the left one. A list without references keeps -2 throughout.
            const bool b_avail = (e == 3 || e == 8 || e < 8) ? b_top : b_left;
            if (!b_avail || !mb.pic.i_fref[l])
                continue;
            mb.cache.ref[l][e] = (int8_t)r.range(-1, mb.pic.i_fref[l] - 1);
            mb.cache.mv[l][e][0] = (int16_t)r.range(-300, 300);
            mb.cache.mv[l][e][1] = (int16_t)r.range(-300, 300);
        }

    // Decisions.
    const bool b_p = c.type == P_L0 || c.type == P_8x8;
    // Fills a rectangle, in 4x4 units, for both lists. A list the partition does not use gets
    // reference -1 and a zero vector, so no values of an earlier macroblock remain.
    auto set_part = [&](int x, int y, int w, int hh, bool l0, bool l1) {
        for (int l = 0; l < 2; l++) {
            const bool used = l ? l1 : l0;
            ovik_macroblock_cache_ref(h, x, y, w, hh, l, used ? r.range(0, mb.pic.i_fref[l] - 1) : -1);
            int16_t mv[2] = {(int16_t)r.range(-2000, 2000), (int16_t)r.range(-500, 500)};
            if (!used)
                mv[0] = mv[1] = 0;
            ovik_macroblock_cache_mv(h, x, y, w, hh, l, mv);
        }
    };
    if (c.type == I_4x4 || c.type == I_8x8) {
        for (int i = 0; i < 16; i += c.type == I_8x8 ? 4 : 1) {
            // Draws from the encoder's own mode numbers, which go beyond the 9 coded ones;
            // expect_parsed maps them to 0 to 8 through the fix table.
            const int mode = r.range(0, 11);
            if (c.type == I_8x8)
                ovik_macroblock_cache_intra8x8_pred(h, i / 4, mode);
            else
                mb.cache.intra4x4_pred_mode[ovik_scan8[i]] = (int8_t)mode;
        }
    } else if (c.type == P_L0 || (c.type >= B_L0_L0 && c.type <= B_BI_BI)) {
        const int n = c.partition == PART_16x16 ? 1 : 2;
        for (int p = 0; p < n; p++) {
            const bool l0 = ovik_mb_type_list0_table[c.type][p], l1 = ovik_mb_type_list1_table[c.type][p];
            if (c.partition == PART_16x16)
                set_part(0, 0, 4, 4, l0, l1);
            else if (c.partition == PART_16x8)
                set_part(0, 2 * p, 4, 2, l0, l1);
            else
                set_part(2 * p, 0, 2, 4, l0, l1);
        }
    } else if (c.type == P_8x8 || c.type == B_8x8) {
        mb.i_partition = PART_8x8;
        // One P_8x8 macroblock in three gets reference 0 throughout, the case that is coded as
        // P_8x8ref0. Random indices alone would seldom give it when there are several references.
        const bool b_all0 = b_p && r.range(0, 2) == 0;
        for (int i8 = 0; i8 < 4; i8++) {
            int sub;
            if (b_p)
                sub = (h->param.analyse.inter & OVIK_ANALYSE_P4X4) ? r.range(0, 3) : SUB_L0_8x8;
            else {
                const int k = r.range(0, 3); // what the B analysis chooses
                sub = k == 3 ? SUB_DIRECT_8x8 : k == 0 ? SUB_L0_8x8 : k == 1 ? SUB_L1_8x8 : SUB_BI_8x8;
            }
            mb.i_sub_partition[i8] = sub;
            const int x = 2 * (i8 & 1), y = 2 * (i8 >> 1);
            const bool l0 = sub != SUB_DIRECT_8x8 && ovik_mb_partition_listX_table[0][sub];
            const bool l1 = sub != SUB_DIRECT_8x8 && ovik_mb_partition_listX_table[1][sub];
            set_part(x, y, 2, 2, l0, l1);
            // Sub-partitions below 8x8 get vectors of their own.
            for (int k = 0; k < 4; k++) {
                // Only list 0 is written, because the shapes below 8x8 are drawn for P alone. With
                // 8x4 and 4x8 the first two rounds are enough, one for each half.
                const int16_t mv[2] = {(int16_t)r.range(-100, 100), (int16_t)r.range(-100, 100)};
                if ((sub & 3) == SUB_L0_4x4 && l0)
                    ovik_macroblock_cache_mv(h, x + (k & 1), y + (k >> 1), 1, 1, 0, mv);
                if ((sub & 3) == SUB_L0_8x4 && l0 && k < 2)
                    ovik_macroblock_cache_mv(h, x, y + k, 2, 1, 0, mv);
                if ((sub & 3) == SUB_L0_4x8 && l0 && k < 2)
                    ovik_macroblock_cache_mv(h, x + k, y, 1, 2, 0, mv);
            }
            // Comes after set_part, whose random index it replaces; the vectors stay.
            if (b_all0)
                ovik_macroblock_cache_ref(h, x, y, 2, 2, 0, 0);
        }
    }

    // Pattern and levels.
    if (c.type == I_16x16) {
        // An Intra 16x16 type can express all luma AC blocks or none, nothing between.
        mb.i_cbp_luma = r.range(0, 1) ? 15 : 0;
    } else {
        mb.i_cbp_luma = r.range(0, 15);
    }
    mb.i_cbp_chroma = r.range(0, 2);
    mb.b_transform_8x8 = c.type == I_8x8;
    if (!ovik_mb_is_intra(c.type) && mb.i_cbp_luma && ovik_mb_transform_8x8_allowed(h))
        mb.b_transform_8x8 = r.range(0, 1);
    const int big = r.range(0, 4) ? 30 : 2000;
    std::memset(&h->dct, 0, sizeof h->dct);
    for (int i = 0; i < 16; i++) {
        const bool coded = mb.i_cbp_luma & (1 << (i / 4));
        if (coded && !mb.b_transform_8x8)
            random_block(r, h->dct.luma4x4[i], 16, big);
        // The DC of each block is coded in luma16x16_dc, so its place among the AC levels stays 0.
        if (c.type == I_16x16)
            h->dct.luma4x4[i][0] = 0;
        // For a coded block this starting count is a coin toss unrelated to its levels. The levels
        // are compared later, so the written bits must not depend on it.
        mb.cache.nnz[ovik_scan8[i]] = coded ? (uint8_t)r.range(0, 1) : 0;
    }
    for (int i8 = 0; i8 < 4; i8++)
        if (mb.b_transform_8x8 && (mb.i_cbp_luma & (1 << i8)))
            random_block(r, h->dct.luma8x8[i8], 64, big);
    if (c.type == I_16x16)
        random_block(r, h->dct.luma16x16_dc, 16, big);
    for (int ch = 0; ch < 2; ch++)
        if (mb.i_cbp_chroma)
            random_block(r, h->dct.chroma_dc[ch], 4, big);
    for (int i = 0; i < 8; i++) {
        if (mb.i_cbp_chroma == 2) {
            random_block(r, h->dct.chroma4x4[i] + 1, 15, big);
        }
        mb.cache.nnz[ovik_scan8[16 + i]] = mb.i_cbp_chroma == 2;
    }
    // The source samples matter for I_PCM, which sends them as they are.
    for (int i = 0; i < 384; i++)
        mb.pic.fenc_buf[i] = (uint8_t)r.next();
}

int expected_dqp(const ovik_encoder *h)
{
    // The 52 QP values wrap around, which keeps the difference within -26 to 25: from 5 to 40 is
    // 35, sent as -17.
    int d = h->mb.i_qp - h->mb.i_last_qp;
    return d < -26 ? d + 52 : d > 25 ? d - 52 : d;
}

// Everything the parser read against the state the writer was given.
void expect_parsed(ovik_encoder *h, const ParsedMb &m, const MbCase &c)
{
    const Tables &t = tables();
    const ovik_mb &mb = h->mb;
    static const char *const modes16[4] = {"0", "1", "2", "3"};
    (void)modes16;
    // Both sides are planar but spaced differently: the parsed samples are packed as 256 luma and
    // twice 64 chroma, while the source rows are 16 apart in all three planes.
    if (c.type == I_PCM) {
        ASSERT_TRUE(m.pcm_type);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                EXPECT_EQ(m.pcm[16 * y + x], mb.pic.p_fenc[0][16 * y + x]);
        for (int ch = 0; ch < 2; ch++)
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    EXPECT_EQ(m.pcm[256 + 64 * ch + 8 * y + x], mb.pic.p_fenc[1 + ch][16 * y + x]);
        return;
    }
    const int cbp = (mb.i_cbp_chroma << 4) | mb.i_cbp_luma;
    EXPECT_EQ(m.intra, ovik_mb_is_intra(c.type));
    const std::string name = m.row[1];
    switch (c.type) {
    case I_4x4:
    case I_8x8: {
        EXPECT_EQ(m.mb_type, 0);
        EXPECT_EQ(m.transform_8x8, c.type == I_8x8);
        // i is the first 4x4 block a mode covers and k its place in the stream; with I_8x8 they
        // run 0, 4, 8, 12 against 0 to 3.
        for (int i = 0, k = 0; i < 16; i += c.type == I_8x8 ? 4 : 1, k++) {
            const int e = ovik_scan8[i];
            const int left = mb.cache.intra4x4_pred_mode[e - 1], top = mb.cache.intra4x4_pred_mode[e - 8];
            const int fl = ovik_mb_pred_mode4x4_fix[left + 1], ft = ovik_mb_pred_mode4x4_fix[top + 1];
            // The prediction is the smaller of the two neighbour modes, or 2 if either is missing.
            // The fix table is indexed one higher, so that -1 has an entry.
            const int pred = fl < 0 || ft < 0 ? 2 : std::min(fl, ft);
            const int mode = ovik_mb_pred_mode4x4_fix[mb.cache.intra4x4_pred_mode[e] + 1];
            ASSERT_GE(mode, 0);
            ASSERT_LE(mode, 8);
            EXPECT_EQ(m.prev_flag[k], mode == pred) << "block " << i;
            if (mode != pred) {
                // rem leaves out the predicted mode: with prediction 2, mode 1 is sent as 1 and
                // mode 5 as 4.
                EXPECT_EQ(m.rem[k] + (m.rem[k] >= pred), mode) << "block " << i;
            }
        }
        EXPECT_EQ(m.cbp, cbp);
        break;
    }
    case I_16x16:
        EXPECT_EQ(std::stoi(m.row[3]), ovik_mb_pred_mode16x16_fix[mb.i_intra16x16_pred_mode]);
        EXPECT_EQ(m.cbp, cbp);
        break;
    case P_L0:
        EXPECT_EQ(name, c.partition == PART_16x16 ? "P_L0_16x16" : c.partition == PART_16x8 ? "P_L0_L0_16x8" : "P_L0_L0_8x16");
        break;
    case P_8x8: {
        const int8_t *ref = mb.cache.ref[0];
        const bool ref0 = !ref[ovik_scan8[0]] && !ref[ovik_scan8[4]] && !ref[ovik_scan8[8]] && !ref[ovik_scan8[12]];
        EXPECT_EQ(name, ref0 ? "P_8x8ref0" : "P_8x8");
        for (int i8 = 0; i8 < 4; i8++)
            EXPECT_EQ(t.sub_p[m.sub[i8]][1], sub_name(false, mb.i_sub_partition[i8]));
        break;
    }
    case B_8x8:
        EXPECT_EQ(name, "B_8x8");
        for (int i8 = 0; i8 < 4; i8++)
            EXPECT_EQ(t.sub_b[m.sub[i8]][1], sub_name(true, mb.i_sub_partition[i8]));
        break;
    case B_DIRECT:
        EXPECT_EQ(name, "B_Direct_16x16");
        break;
    default:
        EXPECT_EQ(name, b_type_name(c.type, c.partition));
        break;
    }
    if (ovik_mb_is_intra(c.type)) {
        EXPECT_EQ(m.chroma_mode, ovik_mb_pred_mode8x8c_fix[mb.i_chroma_pred_mode]);
    } else {
        EXPECT_EQ(m.cbp, cbp);
        // Reference indices where the parser found them, and the vector
        // differences against the prediction at each partition.
        for (int l = 0; l < 2; l++)
            for (int i8 = 0; i8 < 4; i8++)
                if (m.ref[l][i8] >= 0) {
                    EXPECT_EQ(m.ref[l][i8], mb.cache.ref[l][ovik_scan8[4 * i8]]) << l << " " << i8;
            }
        for (int l = 0; l < 2; l++)
            for (auto &kv : m.mvd[l]) {
                const int blk = kv.first;
                // The prediction needs the partition width in 4x4 units: 4 for 16x16 and 16x8, 2
                // for 8x16 and for the sub shapes 8x8 and 8x4, 1 for the narrower ones.
                int w = 4;
                if (c.type == P_8x8 || c.type == B_8x8) {
                    const int sub = mb.i_sub_partition[blk / 4] & 3;
                    w = sub == SUB_L0_8x8 || sub == SUB_L0_8x4 ? 2 : 1;
                } else if (c.partition == PART_8x16) {
                    w = 2;
                }
                int16_t mvp[2];
                ovik_mb_predict_mv(h, l, blk, w, mvp);
                EXPECT_EQ(kv.second[0], mb.cache.mv[l][ovik_scan8[blk]][0] - mvp[0]) << l << " " << blk;
                EXPECT_EQ(kv.second[1], mb.cache.mv[l][ovik_scan8[blk]][1] - mvp[1]) << l << " " << blk;
            }
        // When the flag is not sent, the parser must have left the transform at 0.
        const bool sent = mb.i_cbp_luma && ovik_mb_transform_8x8_allowed(h);
        EXPECT_EQ(m.transform_8x8, sent ? mb.b_transform_8x8 : 0);
    }
    // QP difference and residual.
    const bool coded = c.type == I_16x16 || cbp;
    EXPECT_EQ(m.has_dqp, coded);
    if (coded) {
        EXPECT_EQ(m.dqp, expected_dqp(h));
    }
    if (c.type == I_16x16) {
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(m.dc16[i], h->dct.luma16x16_dc[i]);
        for (int i = 0; i < 16; i++)
            for (int k = 1; k < 16; k++)
                EXPECT_EQ(m.luma[i][k], mb.i_cbp_luma ? h->dct.luma4x4[i][k] : 0);
    } else if (mb.b_transform_8x8) {
        for (int i8 = 0; i8 < 4; i8++)
            for (int k = 0; k < 64; k++)
                EXPECT_EQ(m.luma8x8[i8][k], (mb.i_cbp_luma >> i8 & 1) ? h->dct.luma8x8[i8][k] : 0);
    } else {
        for (int i = 0; i < 16; i++)
            for (int k = 0; k < 16; k++)
                EXPECT_EQ(m.luma[i][k], (mb.i_cbp_luma >> (i / 4) & 1) ? h->dct.luma4x4[i][k] : 0);
    }
    for (int ch = 0; ch < 2; ch++)
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(m.chroma_dc[ch][k], mb.i_cbp_chroma ? h->dct.chroma_dc[ch][k] : 0);
    for (int i = 0; i < 8; i++)
        for (int k = 1; k < 16; k++)
            EXPECT_EQ(m.chroma_ac[i][k], mb.i_cbp_chroma == 2 ? h->dct.chroma4x4[i][k] : 0);
}

// All four intra kinds run in each slice type, because the offset of their type codes differs. The
// unequal B pairs are left out at 16x16, where the writer's table has 255.
std::vector<std::pair<MbCase, int>> every_type()
{
    std::vector<std::pair<MbCase, int>> v;
    for (int st : {SLICE_TYPE_I, SLICE_TYPE_P, SLICE_TYPE_B})
        for (int t : {I_4x4, I_8x8, I_16x16, I_PCM})
            v.push_back({{t, PART_16x16}, st});
    for (int p : {PART_16x16, PART_16x8, PART_8x16})
        v.push_back({{P_L0, p}, SLICE_TYPE_P});
    v.push_back({{P_8x8, PART_8x8}, SLICE_TYPE_P});
    v.push_back({{B_DIRECT, PART_16x16}, SLICE_TYPE_B});
    v.push_back({{B_8x8, PART_8x8}, SLICE_TYPE_B});
    for (int t = B_L0_L0; t <= B_BI_BI; t++)
        for (int p : {PART_16x16, PART_16x8, PART_8x16})
            if (p != PART_16x16 || mb_type_b_to_golomb[2][t - B_L0_L0] != 255)
                v.push_back({{t, p}, SLICE_TYPE_B});
    return v;
}

// Call this before writing, so the parser starts from the neighbour state the writer was given.
ParseSetup setup_of(const ovik_encoder *h)
{
    ParseSetup su;
    su.slice_type = h->sh.i_type;
    su.num_ref[0] = h->mb.pic.i_fref[0];
    su.num_ref[1] = h->mb.pic.i_fref[1];
    su.transform_8x8_mode = h->pps->b_transform_8x8_mode;
    su.direct_8x8_inference = h->sps->b_direct8x8_inference;
    std::memcpy(su.nnz, h->mb.cache.nnz, sizeof su.nnz);
    return su;
}

TEST(CavlcMacroblock, EveryTypeParsesBackAndCountsWhatItWrites)
{
    CavlcEncoder e(100);
    ovik_encoder *h = e.h;
    Rng r(5);
    for (const auto &tc : every_type()) {
        const MbCase &c = tc.first;
        SCOPED_TRACE("type " + std::to_string(c.type) + " partition " + std::to_string(c.partition) + " slice " +
                     std::to_string(tc.second));
        for (int it = 0; it < 60; it++) {
            random_mb(h, r, c, tc.second);
            const ParseSetup su = setup_of(h);
            Sink sink(r.range(0, 40));
            // The alignment bits of I_PCM depend on where the macroblock starts, so the context's
            // own stream is set to the sink's position before counting.
            h->output.bs = sink.s;
            // Counted before the write, which may change i_qp and with it the QP difference.
            const int count = ovik_macroblock_size_cavlc(h);
            std::memset(&h->stat.frame, 0, sizeof h->stat.frame);
            std::memset(h->mb.pic.fdec_buf, 0, sizeof h->mb.pic.fdec_buf);
            ovik_macroblock_write_cavlc(h, &sink.s);
            ASSERT_EQ(count, sink.bits()) << "iteration " << it;
            // The two statistics together must account for every bit of the macroblock, so they
            // are cleared for each one.
            EXPECT_EQ(h->stat.frame.i_mv_bits + h->stat.frame.i_tex_bits, sink.bits());
            BitReader br = sink.reader();
            ParsedMb m;
            ASSERT_TRUE(parse_mb(br, su, m)) << "iteration " << it;
            EXPECT_EQ(br.pos, br.end);
            expect_parsed(h, m, c);
            if (c.type == I_PCM) {
                // I_PCM must also be copied to the reconstruction, whose rows are 32 bytes apart
                // against 16 in the source. fdec_buf was cleared before the write, so old samples
                // cannot pass for the copy.
                for (int y = 0; y < 16; y++)
                    EXPECT_EQ(std::memcmp(h->mb.pic.p_fdec[0] + 32 * y, h->mb.pic.p_fenc[0] + 16 * y, 16), 0);
            }
            // Stops at the first bad macroblock, as otherwise one error would be reported for
            // thousands of values.
            if (::testing::Test::HasFailure())
                return;
        }
    }
    EXPECT_TRUE(e.log.lines.empty());
}

// The partial counts of the rate-distortion costs are the sums of the
// elements the parser found in the whole macroblock.
TEST(CavlcMacroblock, PartialCountsAreTheirElements)
{
    CavlcEncoder e(100);
    ovik_encoder *h = e.h;
    Rng r(9);
    // Adds up the lengths that parse_mb stored by name. An element that was not in the stream adds
    // 0.
    auto sum = [](const ParsedMb &m, std::initializer_list<std::string> keys) {
        int s = 0;
        for (const std::string &k : keys) {
            auto it = m.bits.find(k);
            s += it == m.bits.end() ? 0 : it->second;
        }
        return s;
    };
    auto blk = [](int i) { return "block" + std::to_string(i); };
    auto mvd = [](int l, int b) { return "mvd" + std::to_string(l) + "_" + std::to_string(b); };
    for (const auto &tc : every_type()) {
        const MbCase &c = tc.first;
        if (c.type == I_PCM || c.type == B_DIRECT || c.type == I_16x16)
            continue;
        SCOPED_TRACE("type " + std::to_string(c.type) + " partition " + std::to_string(c.partition));
        for (int it = 0; it < 20; it++) {
            random_mb(h, r, c, tc.second);
            h->mb.i_cbp_chroma = 2; // the partition counts take the chroma AC blocks whatever the pattern
            for (int i = 0; i < 8; i++)
                h->mb.cache.nnz[ovik_scan8[16 + i]] = 1;
            const ParseSetup su = setup_of(h);
            Sink sink;
            ovik_macroblock_write_cavlc(h, &sink.s);
            BitReader br = sink.reader();
            ParsedMb m;
            ASSERT_TRUE(parse_mb(br, su, m));
            if (c.type == I_4x4 || c.type == I_8x8) {
                const int n = c.type == I_8x8 ? 4 : 16;
                for (int k = 0; k < n; k++) {
                    const int i4 = c.type == I_8x8 ? 4 * k : k;
                    const int mode = h->mb.cache.intra4x4_pred_mode[ovik_scan8[i4]];
                    int want = sum(m, {"mode" + std::to_string(k)});
                    const bool coded = h->mb.i_cbp_luma >> (i4 / 4) & 1;
                    if (c.type == I_4x4) {
                        want += coded ? sum(m, {blk(i4)}) : 0;
                        if (coded) {
                            // Compared only for coded blocks: for the others the stream has no
                            // length to hold the count against.
                            EXPECT_EQ(ovik_partition_i4x4_size_cavlc(h, i4, mode), want) << "block " << i4;
                        }
                    } else if (coded) {
                        want += sum(m, {blk(i4), blk(i4 + 1), blk(i4 + 2), blk(i4 + 3)});
                        EXPECT_EQ(ovik_partition_i8x8_size_cavlc(h, k, mode), want) << "block " << k;
                    }
                }
                int want = sum(m, {"chroma_mode", "chroma_dc0", "chroma_dc1"});
                for (int i = 16; i < 24; i++)
                    want += sum(m, {blk(i)});
                EXPECT_EQ(ovik_i8x8_chroma_size_cavlc(h), want);
                continue;
            }
            // Inter partitions: by shape, the 8x8 blocks each covers.
            std::vector<std::pair<int, int>> parts; // (i8, pixel)
            if (c.partition == PART_16x8)
                parts = {{0, PIXEL_16x8}, {2, PIXEL_16x8}};
            else if (c.partition == PART_8x16)
                parts = {{0, PIXEL_8x16}, {1, PIXEL_8x16}};
            else if (c.partition == PART_8x8)
                parts = {{0, PIXEL_8x8}, {1, PIXEL_8x8}, {2, PIXEL_8x8}, {3, PIXEL_8x8}};
            for (auto [i8, pixel] : parts) {
                // A 16x8 partition covers its own 8x8 block and the one to the right, an 8x16
                // partition its own and the one below.
                std::vector<int> b8 = {i8};
                if (pixel == PIXEL_16x8)
                    b8.push_back(i8 + 1);
                if (pixel == PIXEL_8x16)
                    b8.push_back(i8 + 2);
                // Vectors and levels alone make up the count; type and reference bits are not part
                // of it. Every 4x4 position is asked for a vector, and those that start no
                // partition add 0. Chroma adds AC block b of each plane.
                int want = 0;
                for (int l = 0; l < 2; l++)
                    for (int b : b8)
                        for (int k = 0; k < 4; k++)
                            want += sum(m, {mvd(l, 4 * b + k)});
                for (int b : b8)
                    want += sum(m, {blk(4 * b), blk(4 * b + 1), blk(4 * b + 2), blk(4 * b + 3), blk(16 + b),
                                    blk(20 + b)});
                EXPECT_EQ(ovik_partition_size_cavlc(h, i8, pixel), want) << "partition " << i8;
            }
            if (c.type == P_8x8)
                for (int i8 = 0; i8 < 4; i8++) {
                    const int sub = h->mb.i_sub_partition[i8];
                    const int pixel = sub == SUB_L0_8x4 ? PIXEL_8x4 : sub == SUB_L0_4x8 ? PIXEL_4x8 : PIXEL_4x4;
                    if (sub == SUB_L0_8x8)
                        continue;
                    for (int k = 0; k < (sub == SUB_L0_4x4 ? 4 : 2); k++) {
                        // The first 4x4 block of each piece is 0 and 2 for 8x4, 0 and 1 for 4x8,
                        // and 0 to 3 for 4x4. The second block it covers is the one to the right
                        // for 8x4 and the one below for 4x8.
                        const int i4 = 4 * i8 + (sub == SUB_L0_8x4 ? 2 * k : k);
                        const int other = pixel == PIXEL_8x4 ? i4 + 1 : pixel == PIXEL_4x8 ? i4 + 2 : -1;
                        int want = sum(m, {mvd(0, i4)});
                        // Luma blocks are counted whatever the pattern says.
                        ovik_bitstream s{};
                        for (int b : {i4, other})
                            if (b >= 0) {
                                if (h->mb.i_cbp_luma >> i8 & 1)
                                    want += sum(m, {blk(b)});
                                else {
                                    // The block is absent from the stream here, so its price comes
                                    // from the block counter, reset for each block.
                                    s.i_bits_encoded = 0;
                                    block_residual_size_cavlc(h, &s, b, h->dct.luma4x4[b], 16);
                                    want += s.i_bits_encoded;
                                }
                            }
                        EXPECT_EQ(ovik_subpartition_size_cavlc(h, i4, pixel), want) << "block " << i4;
                    }
                }
        }
    }
    // A type the partition count does not know.
    h->mb.i_type = B_DIRECT;
    // B_DIRECT has no partition to price, so the call must return 0 and log one error.
    e.log.lines.clear();
    EXPECT_EQ(ovik_partition_size_cavlc(h, 0, PIXEL_16x8), 0);
    ASSERT_EQ(e.log.lines.size(), 1u);
    EXPECT_EQ(e.log.lines[0], "0:invalid/unhandled mb_type\n");
}

TEST(CavlcMacroblock, QpDifferences)
{
    CavlcEncoder e;
    ovik_encoder *h = e.h;
    Rng r(1);
    struct Case {
        int type, qp, last_qp, cbp_luma, cbp_chroma, dc, want_dqp, want_qp;
    };
    const Case cases[] = {
        {I_4x4, 0, 51, 1, 0, 0, 1, 0},      // -51 wraps to +1
        {I_4x4, 51, 0, 1, 0, 0, -1, 51},    // +51 wraps to -1
        {I_4x4, 26, 0, 1, 0, 0, -26, 26},   // -26 .. 25 stay
        {I_4x4, 0, 25, 0, 1, 0, -25, 0},
        {I_16x16, 30, 20, 0, 0, 0, 0, 20},  // nothing coded: the QP stays the previous one
        {I_16x16, 30, 20, 0, 0, 1, 10, 30}, // a DC level: the difference is sent
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.qp);
        random_mb(h, r, {c.type, PART_16x16}, SLICE_TYPE_I);
        // The values of the case are set after random_mb, which draws QPs, pattern and levels of
        // its own.
        h->mb.i_qp = c.qp;
        h->mb.i_last_qp = c.last_qp;
        h->mb.i_cbp_luma = c.cbp_luma;
        h->mb.i_cbp_chroma = c.cbp_chroma;
        std::memset(&h->dct, 0, sizeof h->dct);
        h->dct.luma16x16_dc[3] = (int16_t)c.dc;
        // This level is in the stream only when the pattern includes chroma. In the Intra 16x16
        // cases it does not, so it must not keep the QP difference alive.
        h->dct.chroma_dc[0][0] = 1;
        const ParseSetup su = setup_of(h);
        Sink sink;
        h->output.bs = sink.s;
        const int count = ovik_macroblock_size_cavlc(h);
        EXPECT_EQ(h->mb.i_qp, c.qp); // counting leaves it
        ovik_macroblock_write_cavlc(h, &sink.s);
        EXPECT_EQ(count, sink.bits());
        BitReader br = sink.reader();
        ParsedMb m;
        ASSERT_TRUE(parse_mb(br, su, m));
        EXPECT_TRUE(m.has_dqp);
        // In the case with nothing coded the field is still present but 0, and the writer has
        // moved i_qp back to last_qp so that encoder and decoder agree on it.
        EXPECT_EQ(m.dqp, c.want_dqp);
        EXPECT_EQ(h->mb.i_qp, c.want_qp);
    }
}

TEST(CavlcMacroblock, ReferenceIndexCodes)
{
    // One reference: no index; two: one inverted bit; more: ue. P_8x8 with
    // every index 0 is P_8x8ref0 and sends none however many there are.
    CavlcEncoder e;
    ovik_encoder *h = e.h;
    Rng r(2);
    // The highest index is used for each number of references: nothing is sent for one, 1 bit for
    // two, and 3 bits, ue(2), for three.
    for (int refs = 1; refs <= 3; refs++) {
        random_mb(h, r, {P_L0, PART_16x16}, SLICE_TYPE_P);
        h->mb.pic.i_fref[0] = refs;
        h->mb.i_cbp_luma = h->mb.i_cbp_chroma = 0;
        ovik_macroblock_cache_ref(h, 0, 0, 4, 4, 0, refs - 1);
        const int16_t mv[2] = {0, 0};
        ovik_macroblock_cache_mv(h, 0, 0, 4, 4, 0, mv);
        std::memset(h->mb.cache.ref[0], -2, 4); // no top neighbours: the prediction is the left one or 0
        int16_t mvp[2];
        ovik_mb_predict_mv(h, 0, 0, 4, mvp);
        Sink sink;
        ovik_macroblock_write_cavlc(h, &sink.s);
        // The vector is zero, so the difference that is sent is the negated prediction.
        const int mvd_bits = ovik_bitstream_size_se(-mvp[0]) + ovik_bitstream_size_se(-mvp[1]);
        const int ref_bits = refs == 1 ? 0 : refs == 2 ? 1 : ovik_bitstream_size_ue(refs - 1);
        EXPECT_EQ(sink.bits(), 1 + ref_bits + mvd_bits + 1) << refs; // type, ref, mvd, cbp 0
    }
    random_mb(h, r, {P_8x8, PART_8x8}, SLICE_TYPE_P);
    // Four references would normally require an index per 8x8 block. If the writer sent them here,
    // the parser would take them for vector bits.
    h->mb.pic.i_fref[0] = 4;
    for (int i8 = 0; i8 < 4; i8++)
        ovik_macroblock_cache_ref(h, 2 * (i8 & 1), 2 * (i8 >> 1), 2, 2, 0, 0);
    const ParseSetup su = setup_of(h);
    Sink sink;
    ovik_macroblock_write_cavlc(h, &sink.s);
    BitReader br = sink.reader();
    ParsedMb m;
    ASSERT_TRUE(parse_mb(br, su, m));
    EXPECT_EQ(m.row[1], "P_8x8ref0");
}

TEST(CavlcMacroblock, FieldFlagOfMacroblockPairs)
{
    CavlcEncoder e;
    ovik_encoder *h = e.h;
    Rng r(4);
    h->sh.b_mbaff = 1;
    h->mb.type = h->fdec->mb_type; // the per-frame set-up points it there
    h->mb.i_mb_stride = 3;
    h->mb.i_mb_x = 1;
    struct Case {
        int mb_y, top_type, b_interlaced, flag_bits;
    };
    // The flag goes with the upper macroblock of a pair, and with the lower one only when the
    // upper was skipped and could not carry it.
    const Case cases[] = {{0, -1, 1, 1}, {1, P_SKIP, 1, 1}, {1, B_SKIP, 0, 1}, {1, P_L0, 1, 0}, {1, I_4x4, 1, 0}};
    for (const Case &c : cases) {
        random_mb(h, r, {I_16x16, PART_16x16}, SLICE_TYPE_P);
        h->mb.i_mb_y = c.mb_y;
        h->mb.i_mb_xy = 1 + 3 * c.mb_y;
        // The macroblock above is one stride of 3 back in the type array.
        if (c.mb_y)
            h->mb.type[h->mb.i_mb_xy - 3] = (int8_t)c.top_type;
        h->mb.b_interlaced = c.b_interlaced;
        Sink with;
        h->output.bs = with.s;
        const int count = ovik_macroblock_size_cavlc(h);
        ovik_macroblock_write_cavlc(h, &with.s);
        EXPECT_EQ(count, with.bits());
        // Writes the same macroblock again with pairs switched off, so the difference in length is
        // the flag alone.
        h->sh.b_mbaff = 0;
        Sink without;
        ovik_macroblock_write_cavlc(h, &without.s);
        h->sh.b_mbaff = 1;
        EXPECT_EQ(with.bits() - without.bits(), c.flag_bits) << c.mb_y << " " << c.top_type;
        if (c.flag_bits) {
            // The sink has no filler here, so the flag, being the first element, is the top bit of
            // the first byte.
            EXPECT_EQ(with.buf[0] >> 7, c.b_interlaced);
        }
    }
}

TEST(CavlcMacroblock, UnsupportedSliceWritesNothing)
{
    CavlcEncoder e;
    Rng r(6);
    random_mb(e.h, r, {I_4x4, PART_16x16}, SLICE_TYPE_SP);
    Sink sink;
    e.h->output.bs = sink.s;
    ovik_macroblock_write_cavlc(e.h, &sink.s);
    EXPECT_EQ(sink.bits(), 0);
    EXPECT_EQ(ovik_macroblock_size_cavlc(e.h), 0);
    // One message comes from the write and one from the count.
    ASSERT_EQ(e.log.lines.size(), 2u);
    EXPECT_EQ(e.log.lines[0], "0:internal error or slice unsupported\n");
}

} // namespace
