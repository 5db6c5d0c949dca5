// Quantisation matrices: the default lists and the chroma QP table against the
// data files, the matrix-file reader on a good file and on each kind of bad
// one, and the per-QP tables against the standard's LevelScale.
#include "common/cqm.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/common.h"
#include "support/coef_support.h"
#include "support/frontend_support.h"

namespace {

// An encoder context with default parameters, its messages collected.
struct context {
    // The tests reach the tables through this pointer, and the destructor hands it to
    // ovik_cqm_delete before the member itself is released.
    std::unique_ptr<ovik_encoder> h{new ovik_encoder()};
    std::string log;
    // Backing store for the scaling_list pointers set in the constructor. A test writes here
    // before ovik_cqm_init to choose its weights. The 4x4 lists use just their first 16 bytes.
    uint8_t lists[6][64];

    // Log callback: priv is the context that registered itself in p_log_private. Messages are
    // appended, so a test can compare the whole output, including the order of several messages.
    static void capture(void *priv, int level, const char *fmt, va_list args)
    {
        // vsnprintf cuts a message at 511 characters and still terminates it, so a longer one
        // would arrive shortened in the log.
        char line[512];
        vsnprintf(line, sizeof line, fmt, args);
        static_cast<context *>(priv)->log += line;
    }
    // The log hooks are set after ovik_param_default so that the defaults cannot overwrite them.
    // The encoder keeps the address of this object and of its lists, so a context must stay where
    // it was built.
    context()
    {
        ovik_param_default(&h->param);
        h->param.pf_log = capture;
        h->param.p_log_private = this;
        h->pps = &h->pps_array[0];
        for (int i = 0; i < 6; i++) {
            memcpy(lists[i], ovik_cqm_flat16, 64);
            // The picture parameter set refers to the list and holds no copy, so later edits of
            // lists[i] show through it. A test may also point it at another table, as the
            // default-list case does.
            h->pps->scaling_list[i] = lists[i];
        }
    }
    // This also runs when ovik_cqm_init was not called, as in the file tests, or has failed, so
    // ovik_cqm_delete has to cope with table pointers that were not filled in.
    ~context() { ovik_cqm_delete(h.get()); }
};

// ---- Tables against the data files ----

TEST(Cqm, DefaultListsAreTheStandardsMatrices)
{
    const auto r4 = read_table_rows("scaling_default_4x4_raster.txt");
    const auto r8 = read_table_rows("scaling_default_8x8_raster.txt");
    // The row counts are asserted, not just expected, because the loops below index the rows
    // directly and a short file would be read past its end.
    ASSERT_EQ(r4.size(), 16u);
    ASSERT_EQ(r8.size(), 64u);
    for (int p = 0; p < 16; p++) {
        EXPECT_EQ(ovik_cqm_jvt4i[p], r4[p][1]) << p;
        EXPECT_EQ(ovik_cqm_jvt4p[p], r4[p][2]) << p;
    }
    for (int p = 0; p < 64; p++) {
        EXPECT_EQ(ovik_cqm_jvt8i[p], r8[p][1]) << p;
        EXPECT_EQ(ovik_cqm_jvt8p[p], r8[p][2]) << p;
        // The flat list has 64 entries, so it can stand in for a list of either size; the 4x4
        // users read its first 16.
        EXPECT_EQ(ovik_cqm_flat16[p], 16);
    }
    // The order the standard lists them in is the matrix read along the
    // frame scan; the lists are symmetric, so the layout does not matter.
    const auto z4 = read_table_rows("scaling_default_4x4_zigzag.txt");
    const auto z8 = read_table_rows("scaling_default_8x8_zigzag.txt");
    ASSERT_EQ(z4.size(), 16u);
    ASSERT_EQ(z8.size(), 64u);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(ovik_cqm_jvt4i[ovik_zigzag_scan4[0][i]], z4[i][1]) << i;
        EXPECT_EQ(ovik_cqm_jvt4p[ovik_zigzag_scan4[0][i]], z4[i][2]) << i;
    }
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(ovik_cqm_jvt8i[ovik_zigzag_scan8[0][i]], z8[i][1]) << i;
        EXPECT_EQ(ovik_cqm_jvt8p[ovik_zigzag_scan8[0][i]], z8[i][2]) << i;
    }
    // List order used throughout: indices 0 to 3 are 4x4 and 4 to 5 are 8x8, with intra at even
    // and inter at odd positions. The comparison is of addresses, so ovik_cqm_jvt must point at
    // these very arrays, not at equal copies.
    const uint8_t *const by_index[6] = {ovik_cqm_jvt4i, ovik_cqm_jvt4p, ovik_cqm_jvt4i,
                                        ovik_cqm_jvt4p, ovik_cqm_jvt8i, ovik_cqm_jvt8p};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(ovik_cqm_jvt[i], by_index[i]) << i;
}

// Entry 12 + q is the chroma QP of the clipped index q; below 0 and above 51
// the lookup equals the clipping.
TEST(Cqm, ChromaQpTableIsTheStandardsMapping)
{
    const auto rows = read_table_rows("chroma_qp.txt");
    ASSERT_EQ(rows.size(), 52u);
    // The range covers 76 entries, twelve on either side of 0..51. For example, q = -5 reads entry
    // 7 and must match row 0, while q = 60 reads entry 72 and must match row 51.
    for (int q = -12; q <= 63; q++) {
        const int clipped = q < 0 ? 0 : q > 51 ? 51 : q;
        EXPECT_EQ(i_chroma_qp_table[q + 12], rows[clipped][1]) << q;
    }
}

// ---- Matrix file ----

std::string cqm_file(const std::string &text)
{
    // The counter gives each call its own file name within the run, so one case cannot pick up the
    // text of another.
    static int count;
    const std::string path = scratch_path("m" + std::to_string(count++) + ".cqm");
    write_text(path, text);
    return path;
}

// Builds count consecutive values with the separator between them and none at the end: numbers(9,
// 3, ",") gives "9,10,11".
std::string numbers(int from, int count, const char *sep = " ")
{
    std::string s;
    for (int i = 0; i < count; i++)
        s += (i ? sep : "") + std::to_string(from + i);
    return s;
}

TEST(Cqm, ReadsTheCustomFile)
{
    context c;
    ASSERT_EQ(ovik_cqm_parse_file(c.h.get(), OVIK_TEST_DATA "/custom.cqm"), 0) << c.log;
    EXPECT_EQ(c.h->param.i_cqm, OVIK_CQM_CUSTOM);
    EXPECT_EQ(c.log, "");
    // Raster order as in the file: value k is row k / 4, column k % 4.
    const uint8_t iy[16] = {6, 12, 19, 26, 13, 20, 28, 33, 21, 27, 31, 38, 28, 33, 39, 44};
    // Chroma intra and luma intra differ in the file, so a list stored under the wrong destination
    // fails here.
    const uint8_t ic[16] = {10, 14, 20, 30, 14, 20, 30, 36, 20, 30, 36, 42, 30, 36, 42, 48};
    const uint8_t pc[16] = {16, 16, 16, 16, 16, 18, 20, 22, 16, 20, 24, 28, 16, 22, 28, 34};
    EXPECT_EQ(0, memcmp(c.h->param.cqm4iy, iy, 16));
    EXPECT_EQ(0, memcmp(c.h->param.cqm4ic, ic, 16));
    EXPECT_EQ(0, memcmp(c.h->param.cqm4pc, pc, 16));
    EXPECT_EQ(c.h->param.cqm4py[4], 16);
    EXPECT_EQ(c.h->param.cqm8iy[1], 10);
    EXPECT_EQ(c.h->param.cqm8iy[63], 42);
    // In raster order index 8 is row 1, column 0 of an 8x8 list, while index 1 above is row 0,
    // column 1. Checking one of each kind, plus the last entry, ties down both ends of the list.
    EXPECT_EQ(c.h->param.cqm8py[8], 13);
    EXPECT_EQ(c.h->param.cqm8py[63], 35);
}

// A 0 is accepted as the first value, where it selects the default list, but is an error further
// on. Values up to 255 fit; 256, negative numbers and numbers too long for an integer must be
// reported instead of wrapping into a byte.
TEST(Cqm, FileCases)
{
    const std::string luma = "INTRA4X4_LUMA =\n";
    // A following list with the values 101 to 116. After 15 luma values the reader must stop at
    // this keyword and must not take 101 as the sixteenth.
    const std::string next = "\nINTER4X4_LUMA =\n" + numbers(101, 16) + "\n";
    const struct {
        const char *what;
        std::string text;
        int result;
        const char *message; // expected log, "" for none
        uint8_t first, last; // cqm4iy[0] and [15] on success
    } cases[] = {
        {"no keyword: flat lists", "# nothing but a comment\n", 0, "", 16, 16},
        {"a lone 0: the default list", luma + "0\n", 0, "", 6, 42},
        {"a 0 later on", luma + "5 0 " + numbers(3, 14) + "\n", -1, "bad coefficient in list 'INTRA4X4_LUMA'\n"},
        {"15 values, then the next list", luma + numbers(1, 15) + next, -1,
         "not enough coefficients in list 'INTRA4X4_LUMA'\n"},
        {"17 values", luma + numbers(1, 17) + next, -1, "too many coefficients in list 'INTRA4X4_LUMA'\n"},
        {"commas alone", luma + numbers(1, 16, ","), 0, "", 1, 16},
        {"semicolons", luma + numbers(1, 16, ";"), -1, "not enough coefficients in list 'INTRA4X4_LUMA'\n"},
        {"CRLF lines", "INTRA4X4_LUMA =\r\n" + numbers(1, 8) + "\r\n" + numbers(9, 8) + "\r\n", 0, "", 1, 16},
        {"a comment inside the list", luma + numbers(1, 8) + " # 77 78\n" + numbers(9, 8) + "\n", 0, "", 1, 16},
        {"a comment on the last line, no newline", luma + numbers(1, 16) + " #" + numbers(50, 4), 0, "", 1, 16},
        {"256", luma + numbers(1, 15) + " 256\n", -1, "bad coefficient in list 'INTRA4X4_LUMA'\n"},
        {"a number past every integer type", luma + "1 99999999999999999999999999 " + numbers(3, 14), -1,
         "bad coefficient in list 'INTRA4X4_LUMA'\n"},
        {"a negative value", luma + numbers(1, 15) + " -16\n", -1, "bad coefficient in list 'INTRA4X4_LUMA'\n"},
        {"bytes above 127 around the values", luma + "\xff\xfe " + numbers(1, 16) + " \x80\n", 0, "", 1, 16},
        {"two bad lists, both named", luma + "300\n" + "INTER8X8_LUMA = 1 2\n", -1,
         "bad coefficient in list 'INTRA4X4_LUMA'\nnot enough coefficients in list 'INTER8X8_LUMA'\n"},
    };
    // A fresh context per case keeps the log and the lists of one case out of the next.
    for (const auto &t : cases) {
        context c;
        const int r = ovik_cqm_parse_file(c.h.get(), cqm_file(t.text).c_str());
        EXPECT_EQ(r, t.result) << t.what;
        EXPECT_EQ(c.log, t.message) << t.what;
        // Checked for failing cases too: the custom mode is set whether or not the file parses, so
        // callers have to go by the return value.
        EXPECT_EQ(c.h->param.i_cqm, OVIK_CQM_CUSTOM) << t.what;
        // Failing cases leave first and last out of their initialiser, which makes them 0, so the
        // stored list is compared just on success.
        if (r == 0) {
            EXPECT_EQ(c.h->param.cqm4iy[0], t.first) << t.what;
            EXPECT_EQ(c.h->param.cqm4iy[15], t.last) << t.what;
        }
    }
}

TEST(Cqm, FileListsAndTheirDefaults)
{
    // Every keyword with its destination; chroma keywords may carry the plane
    // letter, and of a U and a V list only the first counts.
    context c;
    // The V list holds 200 to 215 so that it cannot be mistaken for the U list: if it won,
    // cqm4ic[0] would be 200 and not 1. INTRA4X4_LUMA is left out on purpose, to see that an
    // absent list becomes flat while a lone 0 becomes the default.
    const std::string text = "INTRA4X4_CHROMAU = " + numbers(1, 16) + "\nINTRA4X4_CHROMAV = " + numbers(200, 16) +
                             "\nINTER4X4_CHROMA = 0\nINTER4X4_LUMA = 0\nINTRA8X8_LUMA = 0\nINTER8X8_LUMA = " +
                             numbers(2, 64) + "\n";
    ASSERT_EQ(ovik_cqm_parse_file(c.h.get(), cqm_file(text).c_str()), 0) << c.log;
    const ovik_param &p = c.h->param;
    EXPECT_EQ(p.cqm4ic[0], 1);
    EXPECT_EQ(p.cqm4ic[15], 16);
    EXPECT_EQ(0, memcmp(p.cqm4iy, ovik_cqm_flat16, 16));
    EXPECT_EQ(0, memcmp(p.cqm4pc, ovik_cqm_jvt4p, 16));
    EXPECT_EQ(0, memcmp(p.cqm4py, ovik_cqm_jvt4p, 16));
    EXPECT_EQ(0, memcmp(p.cqm8iy, ovik_cqm_jvt8i, 64));
    EXPECT_EQ(p.cqm8py[0], 2);
    EXPECT_EQ(p.cqm8py[63], 65);
}

TEST(Cqm, UnreadableFile)
{
    context c;
    // Nothing writes this file, so the open fails. The path is part of the expected message, which
    // is why it is kept in a variable.
    const std::string path = scratch_path("absent.cqm");
    EXPECT_EQ(ovik_cqm_parse_file(c.h.get(), path.c_str()), -1);
    EXPECT_EQ(c.log, "can't open file '" + path + "'\n");
    EXPECT_EQ(c.h->param.i_cqm, OVIK_CQM_CUSTOM);
}

// ---- Per-QP tables ----

// dequant_mf is LevelScale: weight times normalisation, for the coefficient
// in row v, column u at layout index n * u + v.
void expect_level_scale(const context &c, const char *what)
{
    // Static, so the reference is set up once for the three calls. A failed ASSERT leaves this
    // helper, not the calling test.
    static const norm_adjust_ref na;
    ASSERT_TRUE(na.ok);
    for (int list = 0; list < 6; list++) {
        const int n = list < 4 ? 4 : 8;
        for (int m = 0; m < 6; m++)
            for (int u = 0; u < n; u++)
                for (int v = 0; v < n; v++) {
                    // Columns run slowest: for n = 4, u = 1, v = 2 the index is 6, meaning row 2,
                    // column 1. The weight is read at the same index, while the reference takes
                    // row first, hence at4(m, v, u).
                    const int i = n * u + v;
                    const int w = c.h->pps->scaling_list[list][i];
                    const int want = w * (n == 4 ? na.at4(m, v, u) : na.at8(m, v, u));
                    // There is one block of n * n factors for each of the six QP remainders m;
                    // list 4 with m = 2 starts at entry 128.
                    ASSERT_EQ(c.h->dequant_mf[list][m * n * n + i], want) << what << " list " << list << " m " << m
                                                                          << " u " << u << " v " << v;
                }
    }
}

TEST(Cqm, DequantisationFactorsAreLevelScale)
{
    {
        context c;
        ASSERT_EQ(ovik_cqm_init(c.h.get()), 0);
        expect_level_scale(c, "flat");
    }
    {
        context c;
        for (int i = 0; i < 6; i++)
            c.h->pps->scaling_list[i] = ovik_cqm_jvt[i];
        // The pointers must be swapped before this call, since the tables are computed from
        // whatever scaling_list refers to at that moment.
        ASSERT_EQ(ovik_cqm_init(c.h.get()), 0);
        expect_level_scale(c, "default");
    }
    {
        // Asymmetric lists of every size, so a transposed or misclassed
        // position shows.
        context c;
        // A fixed seed makes the weights the same on each run, so a failure can be reproduced.
        coef_rng rng(107);
        for (int i = 0; i < 6; i++)
            for (int k = 0; k < 64; k++)
                c.lists[i][k] = (uint8_t)rng.range(8, 255);
        // With the 8x8 transform on, an overflow in the 8x8 lists also makes ovik_cqm_init fail,
        // so the result below covers them as well.
        c.h->param.analyse.b_8x8dct = 1;
        ASSERT_EQ(ovik_cqm_init(c.h.get()), 0) << c.log;
        expect_level_scale(c, "custom");
    }
}

TEST(Cqm, FlatForwardMultipliers)
{
    context c;
    ASSERT_EQ(ovik_cqm_init(c.h.get()), 0);
    // Six QP steps double the quantiser step and so halve the multiplier, rounded to nearest:
    // 26214, 13107, then 6553.5 up to 6554, then 3277.
    const int qp[4] = {0, 6, 12, 18}, mf[4] = {26214, 13107, 6554, 3277};
    for (int k = 0; k < 4; k++)
        for (int list = 0; list < 4; list++)
            EXPECT_EQ(c.h->quant4_mf[list][qp[k]][0], mf[k]) << qp[k];
    // Flat weight 16 times the normalisation 10 of the first coefficient at QP 0.
    EXPECT_EQ(c.h->dequant4_mf[CQM_4IY][0][0], 160);
}

// With flat lists the forward multipliers of QP 6..11 (4x4) and 0..5 (8x8)
// are the data files' multipliers of the position's class.
TEST(Cqm, FlatMultipliersAreTheTableFilesMultipliers)
{
    // The multipliers start at column 4 of the 4x4 rows and column 7 of the 8x8 rows; the class
    // number is added to that.
    const auto r4 = read_table_rows("quant_4x4.txt"), r8 = read_table_rows("quant_8x8.txt");
    ASSERT_EQ(r4.size(), 6u);
    ASSERT_EQ(r8.size(), 6u);
    context c;
    c.h->param.analyse.b_8x8dct = 1;
    ASSERT_EQ(ovik_cqm_init(c.h.get()), 0);
    // Classes as the files number them: 4x4 both even, both odd, otherwise.
    auto class4 = [](int r, int col) { return r % 2 == 0 && col % 2 == 0 ? 0 : r % 2 == 1 && col % 2 == 1 ? 1 : 2; };
    // The 8x8 classes repeat every four rows and columns, hence the remainders below. For u = 5, v
    // = 6 the lookup is class8[2][1] = 5, so table entry 46 is compared with column 12.
    static const int class8[4][4] = {{0, 3, 4, 3}, {3, 1, 5, 1}, {4, 5, 2, 5}, {3, 1, 5, 1}};
    for (int m = 0; m < 6; m++) {
        for (int u = 0; u < 4; u++)
            for (int v = 0; v < 4; v++)
                EXPECT_EQ(c.h->quant4_mf[CQM_4PY][6 + m][4 * u + v], r4[m][4 + class4(v, u)]) << m << " " << u << v;
        for (int u = 0; u < 8; u++)
            for (int v = 0; v < 8; v++)
                EXPECT_EQ(c.h->quant8_mf[CQM_8IY][m][8 * u + v], r8[m][7 + class8[v % 4][u % 4]]) << m << " " << u << v;
    }
}

// The forward multiplier and the trellis inverse are reciprocals on a 2^24
// scale (where the multiplier fits 16 bits); the offset is the deadzone's share of a step, at most half of one.
TEST(Cqm, MultipliersInversesAndOffsetsAgree)
{
    context c;
    coef_rng rng(24);
    for (int i = 0; i < 6; i++)
        for (int k = 0; k < 64; k++)
            c.lists[i][k] = (uint8_t)rng.range(6, 80);
    c.h->param.analyse.b_8x8dct = 1;
    ASSERT_EQ(ovik_cqm_init(c.h.get()), 0) << c.log;
    // Expected deadzones in 64ths of a step, 21 for intra and 11 for inter lists. On the scale of
    // bias * mf a step is 65536, so 21 becomes 21 * 1024 = 21504.
    const int deadzone[6] = {21, 11, 21, 11, 21, 11};
    for (int list = 0; list < 6; list++) {
        const int n = list < 4 ? 16 : 64;
        for (int qp = 0; qp < 52; qp++)
            for (int i = 0; i < n; i++) {
                // The tolerance below comes from the two roundings: mf is off by at most half, a
                // relative 0.5 / mf, and the inverse loses less than one, a relative 1 / unquant.
                // The 0.6 leaves a little slack.
                const double mf = c.h->quant_mf[list][qp * n + i];
                const double unquant = c.h->unquant_mf[list][qp * n + i];
                const int bias = c.h->quant_bias[list][qp * n + i];
                // Both are whole numbers: mf rounded, the inverse truncated.
                ASSERT_NEAR(mf * unquant / (1 << 24), 1.0, 0.6 / mf + 1.0 / unquant) << list << " " << qp << " " << i;
                ASSERT_LE(bias * mf, 32768) << list << " " << qp << " " << i;
                // Skips entries where the half-step limit may have decided the offset. With mf =
                // 40000 an offset of 1 would already exceed 32768, so it must be 0, far from the
                // deadzone's 21504.
                if (bias * mf < 32768 - mf) {
                    // The offset is a whole number, so one unit moves the product by mf. With mf =
                    // 13107 and a target of 21504, offsets 1 and 2 give 13107 and 26214, both
                    // within the tolerance.
                    ASSERT_NEAR(bias * mf, deadzone[list] * 1024, mf) << list << " " << qp << " " << i;
                }
            }
    }
}

TEST(Cqm, EqualListsShareTables)
{
    {
        // Flat: one set per size; the offsets split by deadzone (21 intra, 11 inter).
        context c;
        ASSERT_EQ(ovik_cqm_init(c.h.get()), 0);
        // Pointers are compared, not contents: equal lists must lead to one table. Code that
        // writes to or releases tables list by list has to allow for that.
        for (int i = 1; i < 4; i++) {
            EXPECT_EQ(c.h->quant_mf[i], c.h->quant_mf[0]);
            EXPECT_EQ(c.h->dequant_mf[i], c.h->dequant_mf[0]);
            EXPECT_EQ(c.h->unquant_mf[i], c.h->unquant_mf[0]);
        }
        EXPECT_EQ(c.h->quant_mf[5], c.h->quant_mf[4]);
        // Both lists are flat, but the tables differ in entries per QP, 16 against 64, so they
        // cannot be shared across sizes.
        EXPECT_NE(c.h->quant_mf[4], c.h->quant_mf[0]);
        EXPECT_EQ(c.h->quant_bias[2], c.h->quant_bias[0]);
        EXPECT_EQ(c.h->quant_bias[3], c.h->quant_bias[1]);
        EXPECT_NE(c.h->quant_bias[1], c.h->quant_bias[0]);
        EXPECT_NE(c.h->quant_bias[5], c.h->quant_bias[4]);
    }
    {
        // Equal deadzones join the offset tables too; different lists part.
        context c;
        c.h->param.analyse.i_deadzone[0] = c.h->param.analyse.i_deadzone[1] = 11;
        // One changed weight, inside the 16 entries a 4x4 list uses, is enough to separate list 2,
        // while list 3 still shares with list 0.
        c.lists[2][7] = 17;
        ASSERT_EQ(ovik_cqm_init(c.h.get()), 0);
        EXPECT_EQ(c.h->quant_bias[1], c.h->quant_bias[0]);
        EXPECT_EQ(c.h->quant_bias[5], c.h->quant_bias[4]);
        EXPECT_EQ(c.h->quant_mf[3], c.h->quant_mf[0]);
        EXPECT_NE(c.h->quant_mf[2], c.h->quant_mf[0]);
        // The deadzones are equal here, yet the offsets depend on the multipliers as well, so list
        // 2 needs its own offset table.
        EXPECT_NE(c.h->quant_bias[2], c.h->quant_bias[0]);
    }
}

// A smaller weight means a larger multiplier, which must fit 16 bits at the QPs in use. Weight 1
// needs about 16 times the flat value: at QP 12 that is 6554 * 16 = 104864, too large, and at QP
// 18 it is 3277 * 16 = 52432, which fits. Overflow below the minimum QP, in lossless mode, or in
// 8x8 lists with that transform off is tolerated.
TEST(Cqm, OverflowAtUsableQps)
{
    const struct {
        const char *what;
        int value4, value8; // every 4x4 / 8x8 list holds this value
        int b_8x8dct, i_qpmin, b_lossless;
        int result;
        // A null message means that just the opening line of the log is checked, not the QP limit
        // it reports.
        const char *message;
    } cases[] = {
        {"all 1, min QP 10", 1, 16, 0, 10, 0, -1,
         "Quantization overflow.\nYour CQM is incompatible with QP < 17, but min QP is set to 10\n"},
        {"all 1, min QP 17", 1, 16, 0, 17, 0, 0, ""},
        {"all 1, lossless", 1, 16, 0, 10, 1, 0, ""},
        {"all 4", 4, 16, 0, 10, 0, 0, ""},
        {"flat", 16, 16, 1, 0, 0, 0, ""},
        {"8x8 all 1 without the 8x8 transform", 16, 1, 0, 10, 0, 0, ""},
        {"8x8 all 1 with the 8x8 transform", 16, 1, 1, 10, 0, -1, nullptr},
    };
    for (const auto &t : cases) {
        context c;
        for (int i = 0; i < 6; i++)
            memset(c.lists[i], i < 4 ? t.value4 : t.value8, 64);
        // These three settings decide whether an overflow counts as an error, so they have to be
        // in place before ovik_cqm_init. The lossless flag sits in the macroblock state, not in
        // the parameters.
        c.h->param.analyse.b_8x8dct = t.b_8x8dct;
        c.h->param.rc.i_qpmin = t.i_qpmin;
        c.h->mb.b_lossless = t.b_lossless;
        EXPECT_EQ(ovik_cqm_init(c.h.get()), t.result) << t.what;
        if (t.message) {
            EXPECT_EQ(c.log, t.message) << t.what;
        } else {
            // rfind with position 0 can match at the start alone, which makes this a prefix test.
            EXPECT_EQ(c.log.rfind("Quantization overflow.\n", 0), 0u) << t.what << ": " << c.log;
        }
        // After a failure the pointers of all six lists must be null, including those of lists
        // that did not overflow, so that the destructor's ovik_cqm_delete finds nothing left over.
        if (t.result < 0) {
            for (int i = 0; i < 6; i++) {
                EXPECT_TRUE(!c.h->quant_mf[i] && !c.h->quant_bias[i] && !c.h->dequant_mf[i] && !c.h->unquant_mf[i])
                    << t.what << ": a failed build keeps no table";
            }
        }
    }
}

} // namespace
