// Macroblock encoding against a plain model of the decoder: the levels the
// encoder stores are rebuilt into a picture by the standard's inverse scan,
// scaling, inverse transforms (and transform bypass with its DPCM), over the
// prediction a decoder forms, and that picture must equal the encoder's
// reconstruction; the levels themselves are checked against the standard's
// forward transform and the quantisation formula. Also the pattern and skip
// conversions, the decimation thresholds, the skip probe, the levels kept
// codable below High profile and the noise-reduction update.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <string>
#include <vector>

#include "common/macroblock_fixture.h"
#include "support/table_file.h"
#include "encoder/analyse.h"
#include "encoder/cavlc.h"
#include "encoder/macroblock.h"

using mbtest::Rng;
using mbtest::TestEncoder;

namespace {

// Distance between rows in the source cache and in the reconstruction scratch. Chroma uses the
// same distances as luma, although its blocks are only 8 wide.
constexpr int FENC = 16, FDEC = 32;

// ---- The standard's decoding of levels (flat scaling lists) ----

struct Std {
    int zz4[16], zz8[64]; // scan position -> raster position (4 * row + column)
    // The first index is qp % 6, the second the class of the position that class4 or class8
    // returns.
    int v4[6][3], v8[6][6];
    // The tables are read from text files and not taken from the encoder, so an error in the
    // encoder's own tables cannot cancel out here. The first column of each row is not used: the
    // order of the rows gives the index.
    Std()
    {
        auto s4 = load_table_rows("scan_4x4.txt"), s8 = load_table_rows("scan_8x8.txt");
        for (int i = 0; i < 16; i++)
            zz4[i] = s4[i][1];
        for (int i = 0; i < 64; i++)
            zz8[i] = s8[i][1];
        auto q4 = load_table_rows("quant_4x4.txt"), q8 = load_table_rows("quant_8x8.txt");
        for (int m = 0; m < 6; m++) {
            for (int c = 0; c < 3; c++)
                v4[m][c] = q4[m][1 + c];
            for (int c = 0; c < 6; c++)
                v8[m][c] = q8[m][1 + c];
        }
    }
    // Class 0 has both coordinates even, class 1 both odd, class 2 is the rest: (0, 2) gives 0,
    // (1, 3) gives 1 and (0, 1) gives 2.
    static int class4(int r, int c) { return (r % 2 == 0 && c % 2 == 0) ? 0 : (r % 2 && c % 2) ? 1 : 2; }
    // The 8x8 classes repeat every four rows and columns. For example (0, 4) is class 0, (1, 3)
    // class 1, (2, 6) class 2, (0, 1) class 3, (0, 2) class 4 and (1, 2) class 5.
    static int class8(int r, int c)
    {
        if (r % 4 == 0 && c % 4 == 0)
            return 0;
        if (r % 2 && c % 2)
            return 1;
        if (r % 4 == 2 && c % 4 == 2)
            return 2;
        if ((r % 4 == 0 && c % 2) || (r % 2 && c % 4 == 0))
            return 3;
        if ((r % 4 == 0 && c % 4 == 2) || (r % 4 == 2 && c % 4 == 0))
            return 4;
        return 5;
    }
    // The 16 is the entry of a flat scaling list. Only qp % 6 selects the factor; the doubling for
    // every six QP steps is left to the shifts of the callers.
    int ls4(int qp, int pos) const { return 16 * v4[qp % 6][class4(pos / 4, pos % 4)]; }
    int ls8(int qp, int pos) const { return 16 * v8[qp % 6][class8(pos / 8, pos % 8)]; }

    // Scaling of a 4x4 block (raster), position 0 left alone when it is a DC
    // scaled elsewhere.
    void scale4(int c[16], int qp, bool b_dc_apart) const
    {
        // The flag doubles as the first index, so with a separate DC the loop starts at 1. At QP
        // 30 the product is multiplied by 2, at QP 12 it becomes (product + 2) >> 2. The
        // multiplication avoids shifting negative values to the left.
        for (int i = b_dc_apart; i < 16; i++)
            c[i] = qp >= 24 ? c[i] * ls4(qp, i) * (1 << (qp / 6 - 4))
                            : (c[i] * ls4(qp, i) + (1 << (3 - qp / 6))) >> (4 - qp / 6);
    }
    void scale8(int c[64], int qp) const
    {
        // The same scheme with two more fractional bits, so the change from right shift to
        // multiplication lies at QP 36 and not 24. At QP 35 the result is (product + 1) >> 1, at
        // QP 36 the product itself.
        for (int i = 0; i < 64; i++)
            c[i] = qp >= 36 ? c[i] * ls8(qp, i) * (1 << (qp / 6 - 6))
                            : (c[i] * ls8(qp, i) + (1 << (5 - qp / 6))) >> (6 - qp / 6);
    }
    // Inverse transforms: rows first, then columns, then (x + 32) >> 6.
    static void idct4(int d[16])
    {
        // Each pass writes into t and copies back at the end, so no line reads values the same
        // pass has already replaced. The >> 1 terms drop bits, so swapping the row and column
        // passes could change the result.
        int t[16];
        for (int pass = 0; pass < 2; pass++) {
            for (int i = 0; i < 4; i++) {
                auto at = [&](int k) -> int & { return pass == 0 ? d[4 * i + k] : d[4 * k + i]; };
                const int e0 = at(0) + at(2), e1 = at(0) - at(2), e2 = (at(1) >> 1) - at(3), e3 = at(1) + (at(3) >> 1);
                const int f[4] = {e0 + e3, e1 + e2, e1 - e2, e0 - e3};
                for (int k = 0; k < 4; k++)
                    t[pass == 0 ? 4 * i + k : 4 * k + i] = f[k];
            }
            std::copy(t, t + 16, d);
        }
        for (int i = 0; i < 16; i++)
            d[i] = (d[i] + 32) >> 6;
    }
    static void idct8(int d[64])
    {
        int t[64];
        for (int pass = 0; pass < 2; pass++) {
            for (int i = 0; i < 8; i++) {
                int x[8];
                for (int k = 0; k < 8; k++)
                    x[k] = pass == 0 ? d[8 * i + k] : d[8 * k + i];
                // The a and b terms with even numbers come from the even inputs, those with odd
                // numbers from the odd ones. The outputs then pair up as mirror images: y[0] and
                // y[7] are b0 + b7 and b0 - b7.
                const int a0 = x[0] + x[4], a4 = x[0] - x[4], a2 = (x[2] >> 1) - x[6], a6 = x[2] + (x[6] >> 1);
                const int b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
                const int a1 = -x[3] + x[5] - x[7] - (x[7] >> 1), a3 = x[1] + x[7] - x[3] - (x[3] >> 1);
                const int a5 = -x[1] + x[7] + x[5] + (x[5] >> 1), a7 = x[3] + x[5] + x[1] + (x[1] >> 1);
                const int b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
                const int y[8] = {b0 + b7, b2 + b5, b4 + b3, b6 + b1, b6 - b1, b4 - b3, b2 - b5, b0 - b7};
                for (int k = 0; k < 8; k++)
                    t[pass == 0 ? 8 * i + k : 8 * k + i] = y[k];
            }
            std::copy(t, t + 64, d);
        }
        for (int i = 0; i < 64; i++)
            d[i] = (d[i] + 32) >> 6;
    }
    // Forward core transform of a 4x4 residual (raster).
    static void fdct4(const int x[16], int y[16])
    {
        // This computes C * x * transposed C, with u counting the vertical and v the horizontal
        // frequency. A flat residual of d gives 16 * d at position 0 and nothing elsewhere, which
        // the decimation tests build on.
        static const int C[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
        for (int u = 0; u < 4; u++)
            for (int v = 0; v < 4; v++) {
                int s = 0;
                for (int i = 0; i < 4; i++)
                    for (int j = 0; j < 4; j++)
                        s += C[u][i] * x[4 * i + j] * C[v][j];
                y[4 * u + v] = s;
            }
    }
};

const Std &std_tables()
{
    // The tables are loaded from disk on the first call only; later calls share the same constant
    // object.
    static const Std s;
    return s;
}

// ---- Fixture ----

struct LogCapture {
    // Each message is stored as its level, a colon and the text, so a test can match both with one
    // prefix such as "1:OVERFLOW".
    std::vector<std::string> lines;
    static void callback(void *p, int level, const char *fmt, va_list args)
    {
        char text[256];
        std::vsnprintf(text, sizeof text, fmt, args);
        static_cast<LogCapture *>(p)->lines.push_back(std::to_string(level) + ":" + text);
    }
};

// A 3x3-macroblock picture; the macroblock under test is the centre one,
// with every neighbour available (the top-right one as asked).
struct MbEncoder : TestEncoder {
    // The encoder holds the address of this member as its log argument, so the fixture must not be
    // copied or moved while the encoder can still log.
    LogCapture log;
    // Backing store of h->mb.type, one entry for each of the nine macroblocks. -1 marks those
    // without a type.
    std::vector<int8_t> types;
    explicit MbEncoder(int profile = 100) : TestEncoder(3, 3, /*cabac*/ 0)
    {
        const uint32_t cpu = h->param.cpu;
        ovik_predict_16x16_init(cpu, h->predict_16x16);
        ovik_predict_8x8c_init(cpu, h->predict_8x8c);
        ovik_predict_8x8_init(cpu, h->predict_8x8);
        ovik_predict_4x4_init(cpu, h->predict_4x4);
        ovik_pixel_init(cpu, &h->pixel_ops);
        ovik_dct_init(cpu, &h->dct_ops);
        ovik_zigzag_init(cpu, &h->zigzag_ops, 0);
        ovik_mc_init(cpu, &h->mc_ops);
        ovik_quant_init(h, cpu, &h->quant_ops);
        h->param.analyse.b_8x8dct = 1;
        h->param.rc.i_qpmin = 0;
        for (int i = 0; i < 6; i++)
            h->pps->scaling_list[i] = ovik_cqm_flat16;
        // The tables are built from the flat lists assigned just above, so the assignment has to
        // come first. The destructor releases them again.
        EXPECT_EQ(ovik_cqm_init(h), 0);
        h->sps->i_profile_idc = profile;
        h->param.pf_log = LogCapture::callback;
        h->param.p_log_private = &log;
        h->param.i_log_level = 3;
        types.assign(9, -1);
        // The pointer is taken after the vector has its final size; resizing it later would leave
        // the encoder with a dangling pointer.
        h->mb.type = types.data();
        h->mb.i_mb_x = h->mb.i_mb_y = 1;
        // The centre macroblock is at (1, 1) in rows of three, so its index is 1 + 1 * 3 = 4.
        h->mb.i_mb_xy = 4;
        h->mb.i_mb_stride = 3;
        // Moves to the sample at the corner of the centre macroblock: 16 columns and 16 rows into
        // luma, 8 and 8 into chroma.
        for (int k = 0; k < 3; k++)
            h->mb.pic.p_fenc_plane[k] = h->fenc->plane[k] + (k ? 8 : 16) * (1 + h->fenc->i_stride[k]);
        set_neighbours(true);
    }
    // The base class is destroyed after this body, so h is still valid when the tables are
    // released.
    ~MbEncoder() { ovik_cqm_delete(h); }

    // Neighbour bits of the blocks as the standard's availability gives them.
    void set_neighbours(bool b_topright)
    {
        ovik_mb &mb = h->mb;
        mb.i_neighbor = NB_LEFT | NB_TOP | NB_TOPLEFT | (b_topright ? NB_TOPRIGHT : 0);
        auto bits = [&](int x, int y, int w, auto order) {
            // (x, y, width) in 4x4 units; order(x, y): coding position of a
            // block inside the macroblock, -1 outside.
            unsigned n = NB_LEFT | NB_TOP | NB_TOPLEFT;
            // (tx, ty) is the unit just beyond the top-right corner. Block 3 at (1, 1) looks at
            // (2, 0), which is block 4 and comes later, so it has no top-right; block 2 at (0, 1)
            // looks at (1, 0), block 1, and has one.
            const int tx = x + w, ty = y - 1;
            bool tr;
            // Above the macroblock only the last column depends on the top-right macroblock.
            // Inside it a unit with tx of 4 would lie in the macroblock to the right, which is not
            // coded yet.
            if (ty < 0)
                tr = tx < 4 || b_topright;
            else
                tr = tx < 4 && order(tx, ty) < order(x, y);
            return n | (tr ? NB_TOPRIGHT : 0);
        };
        auto order4 = [](int x, int y) {
            for (int i = 0; i < 16; i++)
                if (block_idx_x[i] == x && block_idx_y[i] == y)
                    return i;
            return -1;
        };
        for (int i = 0; i < 16; i++)
            mb.i_neighbor4[i] = bits(block_idx_x[i], block_idx_y[i], 1, order4);
        // The 4x4 order serves the 8x8 blocks too, as only the comparison counts. Quadrant 2
        // starts at (0, 2) and looks at (2, 1): block 6 comes before block 8, so it is available.
        for (int i = 0; i < 4; i++)
            mb.i_neighbor8[i] = bits(2 * (i & 1), 2 * (i >> 1), 2, order4);
    }

    // Source of the whole picture, the macroblock's encode cache, and the
    // reconstructed neighbours (equal to the source for lossless coding,
    // the source plus noise otherwise).
    void random_picture(Rng &r, int noise, int amplitude = 255)
    {
        ovik_frame *f = h->fenc;
        // The base leaves room for the amplitude, so base plus offset never passes 255. An
        // amplitude of 20 gives a low-contrast picture somewhere between black and white.
        const int base = r.range(0, 255 - std::min(amplitude, 255));
        for (int k = 0; k < 3; k++) {
            const int w = k ? 24 : 48;
            // The picture is square, 48 luma or 24 chroma samples a side, so w bounds the rows as
            // well as the columns.
            for (int y = 0; y < w; y++)
                for (int x = 0; x < w; x++)
                    f->plane[k][y * f->i_stride[k] + x] = (uint8_t)(base + r.range(0, std::min(amplitude, 255)));
        }
        ovik_mb &mb = h->mb;
        for (int y = 0; y < 16; y++)
            std::memcpy(mb.pic.p_fenc[0] + y * FENC, mb.pic.p_fenc_plane[0] + y * f->i_stride[0], 16);
        for (int k = 1; k < 3; k++)
            for (int y = 0; y < 8; y++)
                std::memcpy(mb.pic.p_fenc[k] + y * FENC, mb.pic.p_fenc_plane[k] + y * f->i_stride[k], 8);
        // Clearing the scratch removes the reconstruction of the previous macroblock, which could
        // otherwise pass for a neighbour or a finished block.
        std::memset(mb.pic.fdec_buf, 0, sizeof mb.pic.fdec_buf);
        for (int k = 0; k < 3; k++) {
            const int n = k ? 8 : 16;
            const uint8_t *src = mb.pic.p_fenc_plane[k];
            const int s = f->i_stride[k];
            uint8_t *dst = mb.pic.p_fdec[k];
            // Coordinates are relative to the macroblock and may be -1, which reads the
            // macroblocks around it in the source picture. Without noise no random number is drawn
            // and the neighbour equals the source exactly.
            auto put = [&](int x, int y) {
                const int v = src[y * s + x] + (noise ? r.range(-noise, noise) : 0);
                dst[y * FDEC + x] = (uint8_t)std::clamp(v, 0, 255);
            };
            // The scratch keeps left neighbours in the last column of the row
            // before: the top row reaches only as far as the top-right
            // samples luma needs.
            for (int x = -1; x < (k ? n : n + 8); x++)
                put(x, -1);
            for (int y = 0; y < n; y++)
                put(-1, y);
        }
    }

    // A prediction of the inter types: the source plus noise.
    void random_prediction(Rng &r, int noise)
    {
        ovik_mb &mb = h->mb;
        for (int k = 0; k < 3; k++) {
            const int n = k ? 8 : 16;
            for (int y = 0; y < n; y++)
                for (int x = 0; x < n; x++)
                    mb.pic.p_fdec[k][y * FDEC + x] =
                        (uint8_t)std::clamp(mb.pic.p_fenc[k][y * FENC + x] + r.range(-noise, noise), 0, 255);
        }
        // Tells the encoder that the prediction already stands in p_fdec. Without it motion
        // compensation would overwrite the samples just made.
        mb.b_skip_mc = 1;
    }
};

// ---- The decoder model ----

struct Residual {
    int luma[16][16]; // by raster position (row * 16 + column) / 16 ... kept as [y][x]
    int chroma[2][8][8];
};

// Residual of one luma 4x4 block from its stored levels (scan order).
void block_levels_to_raster(const int16_t *level, int *c, const int *zz, int n)
{
    for (int k = 0; k < n; k++)
        c[zz[k]] = level[k];
}

// Horizontal / vertical transform-bypass DPCM of an n x n residual (raster).
void bypass_dpcm(int *r, int n, int stride, bool b_vertical)
{
    // Works in place in raster order, so the sample above or to the left already holds its running
    // sum. A column of 3, 1, -2 becomes 3, 4, 2; the first row or column stays as it is.
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            if (b_vertical && y > 0)
                r[y * stride + x] += r[(y - 1) * stride + x];
            if (!b_vertical && x > 0)
                r[y * stride + x] += r[y * stride + x - 1];
        }
}

// Rebuilds the macroblock into `buf` (a copy of the reconstruction scratch
// holding the neighbours, and for inter types the prediction) from the
// levels and pattern the encoder left, predicting intra blocks as a decoder
// does.
void decode_mb(MbEncoder &e, uint8_t *buf)
{
    ovik_encoder *h = e.h;
    const ovik_mb &mb = h->mb;
    const Std &st = std_tables();
    const bool lossless = mb.b_lossless;
    const int qp = mb.i_qp, cqp = mb.i_chroma_qp;
    const int type = mb.i_type;
    // The encoder's pointer is turned into its offset from fdec_buf and applied to the copy, so
    // the model writes only to buf and leaves the encoder's scratch alone.
    uint8_t *y0 = buf + (mb.pic.p_fdec[0] - mb.pic.fdec_buf);
    // The residual is packed, n values a row, while the picture rows are FDEC apart. The sum is
    // clipped to 0..255 as a decoder does.
    auto add_block = [&](uint8_t *dst, const int *r, int n) {
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                dst[y * FDEC + x] = (uint8_t)std::clamp(dst[y * FDEC + x] + r[y * n + x], 0, 255);
    };
    const bool intra = ovik_mb_is_intra(type);

    // PCM samples are taken straight from the source, since there are no levels to decode, and no
    // prediction is formed.
    if (type == I_PCM) {
        for (int k = 0; k < 3; k++) {
            const int n = k ? 8 : 16;
            uint8_t *d = buf + (mb.pic.p_fdec[k] - mb.pic.fdec_buf);
            for (int y = 0; y < n; y++)
                std::memcpy(d + y * FDEC, mb.pic.p_fenc[k] + y * FENC, n);
        }
        return;
    }
    if (ovik_mb_is_skip(type))
        return; // the prediction

    // Luma 4x4 blocks of I_4x4 and inter macroblocks with the 4x4 transform.
    auto luma4x4 = [&](int i, int *r) {
        std::fill(r, r + 16, 0);
        // The pattern decides, not the stored levels: a block whose bit is clear decodes to zero.
        // Decimation relies on this, as it clears the bit and leaves the levels in place.
        if (!(mb.i_cbp_luma >> (i / 4) & 1))
            return;
        block_levels_to_raster(h->dct.luma4x4[i], r, st.zz4, 16);
        // With the transform bypassed the levels are the residual samples themselves, so only the
        // scan order has to be undone.
        if (lossless)
            return;
        st.scale4(r, qp, false);
        Std::idct4(r);
    };
    auto luma8x8 = [&](int q, int *r) {
        std::fill(r, r + 64, 0);
        if (!(mb.i_cbp_luma >> q & 1))
            return;
        block_levels_to_raster(h->dct.luma8x8[q], r, st.zz8, 64);
        if (lossless)
            return;
        st.scale8(r, qp);
        Std::idct8(r);
    };

    if (type == I_4x4) {
        // Blocks are predicted and completed one by one, because each predicts from the finished
        // samples of those before it in buf.
        for (int i = 0; i < 16; i++) {
            uint8_t *dst = y0 + block_idx_xy_fdec[i];
            const int mode = mb.cache.intra4x4_pred_mode[ovik_scan8[i]];
            // With the top row available but not the top-right, the last sample above the block is
            // repeated four times, as the standard prescribes. The predictor reads those four
            // positions whatever the availability.
            if ((mb.i_neighbor4[i] & (NB_TOP | NB_TOPRIGHT)) == NB_TOP)
                std::memset(dst - FDEC + 4, dst[3 - FDEC], 4);
            h->predict_4x4[mode](dst);
            int r[16];
            luma4x4(i, r);
            if (lossless && (mode == I_PRED_4x4_V || mode == I_PRED_4x4_H))
                bypass_dpcm(r, 4, 4, mode == I_PRED_4x4_V);
            add_block(dst, r, 4);
        }
    } else if (type == I_8x8) {
        for (int q = 0; q < 4; q++) {
            uint8_t *dst = y0 + 8 * (q & 1) + 8 * FDEC * (q >> 1);
            const int mode = mb.cache.intra4x4_pred_mode[ovik_scan8[4 * q]];
            // With the transform bypassed too, the prediction is the normal
            // one from the filtered edge; only the residual is summed up.
            uint8_t edge[33];
            ovik_predict_8x8_filter(dst, edge, (int)mb.i_neighbor8[q], ovik_pred_i4x4_neighbors[mode]);
            h->predict_8x8[mode](dst, edge);
            int r[64];
            luma8x8(q, r);
            if (lossless && (mode == I_PRED_8x8_V || mode == I_PRED_8x8_H))
                bypass_dpcm(r, 8, 8, mode == I_PRED_8x8_V);
            add_block(dst, r, 8);
        }
    } else if (type == I_16x16) {
        h->predict_16x16[mb.i_intra16x16_pred_mode](y0);
        int c[16] = {}, dc[16];
        block_levels_to_raster(h->dct.luma16x16_dc, c, st.zz4, 16);
        // Under bypass the sixteen DC levels are the first sample of each 4x4 block, so they need
        // neither transform nor scaling.
        if (lossless) {
            std::copy(c, c + 16, dc);
        } else {
            // f = H c H, then scaled with the DC's LevelScale.
            static const int H[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++) {
                    int s = 0;
                    for (int a = 0; a < 4; a++)
                        for (int b = 0; b < 4; b++)
                            s += H[i][a] * c[4 * a + b] * H[b][j];
                    const int ls = st.ls4(qp, 0);
                    // The DC has two more fractional bits than the AC coefficients: at QP 36 it is
                    // s * ls, where scale4 multiplies by a further 4.
                    dc[4 * i + j] = qp >= 36 ? s * ls * (1 << (qp / 6 - 6)) : (s * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
                }
        }
        int r16[256];
        for (int i = 0; i < 16; i++) {
            int r[16] = {};
            // The pattern governs the AC levels only. The DC is coded for every I_16x16
            // macroblock, so r[0] is set outside this condition.
            if (mb.i_cbp_luma)
                block_levels_to_raster(h->dct.luma4x4[i], r, st.zz4, 16);
            r[0] = dc[4 * block_idx_y[i] + block_idx_x[i]];
            if (!lossless) {
                // Position 0 already holds a scaled DC, so it is passed over; scaling it again
                // would brighten or darken the whole block.
                st.scale4(r, qp, true);
                Std::idct4(r);
            }
            // The blocks are gathered into one 16x16 residual first, because the bypass DPCM runs
            // across the whole macroblock and not within each 4x4 block.
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    r16[(4 * block_idx_y[i] + y) * 16 + 4 * block_idx_x[i] + x] = r[4 * y + x];
        }
        const int mode = mb.i_intra16x16_pred_mode;
        if (lossless && (mode == I_PRED_16x16_V || mode == I_PRED_16x16_H))
            bypass_dpcm(r16, 16, 16, mode == I_PRED_16x16_V);
        add_block(y0, r16, 16);
    } else if (mb.b_transform_8x8) {
        for (int q = 0; q < 4; q++) {
            int r[64];
            luma8x8(q, r);
            add_block(y0 + 8 * (q & 1) + 8 * FDEC * (q >> 1), r, 8);
        }
    } else {
        for (int i = 0; i < 16; i++) {
            int r[16];
            luma4x4(i, r);
            add_block(y0 + block_idx_xy_fdec[i], r, 4);
        }
    }

    // Chroma.
    for (int ch = 0; ch < 2; ch++) {
        uint8_t *dst = buf + (mb.pic.p_fdec[1 + ch] - mb.pic.fdec_buf);
        // For an inter macroblock buf already holds the chroma prediction, so only intra types
        // form one here.
        if (intra)
            h->predict_8x8c[mb.i_chroma_pred_mode](dst);
        // Pattern 0 leaves the bare prediction, 1 adds the DC levels and 2 the AC levels as well.
        if (!mb.i_cbp_chroma)
            continue;
        const int16_t *c = h->dct.chroma_dc[ch];
        int dc[4];
        if (lossless) {
            std::copy(c, c + 4, dc);
        } else {
            // The 2x2 transform of the four DC levels, in raster order. Levels 4, 0, 0, 0 spread
            // to 4 in each of the four blocks.
            const int f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3], c[0] + c[1] - c[2] - c[3],
                              c[0] - c[1] - c[2] + c[3]};
            for (int k = 0; k < 4; k++)
                dc[k] = (f[k] * st.ls4(cqp, 0) * (1 << (cqp / 6))) >> 5;
        }
        int r8[64];
        for (int b = 0; b < 4; b++) {
            int r[16] = {};
            // With pattern 1 the AC positions stay zero, whatever levels are still stored for
            // them.
            if (mb.i_cbp_chroma == 2)
                block_levels_to_raster(h->dct.chroma4x4[4 * ch + b], r, st.zz4, 16);
            r[0] = dc[b];
            if (!lossless) {
                st.scale4(r, cqp, true);
                Std::idct4(r);
            }
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    r8[(4 * (b >> 1) + y) * 8 + 4 * (b & 1) + x] = r[4 * y + x];
        }
        const int mode = mb.i_chroma_pred_mode;
        // The intra test is needed because inter macroblocks do not use i_chroma_pred_mode, and it
        // may still hold the mode of an earlier one.
        if (lossless && intra && (mode == I_PRED_CHROMA_V || mode == I_PRED_CHROMA_H))
            bypass_dpcm(r8, 8, 8, mode == I_PRED_CHROMA_V);
        add_block(dst, r8, 8);
    }
}

// The encoder's reconstruction equals the model's decode of its levels.
void expect_decoded_equal(MbEncoder &e, const uint8_t *before)
{
    // `before` must be a copy of the scratch from before the encode: it holds the neighbours and,
    // for inter types, the prediction, which the encoder then overwrites. An ASSERT only leaves
    // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    std::vector<uint8_t> buf(before, before + sizeof e.h->mb.pic.fdec_buf);
    decode_mb(e, buf.data());
    const ovik_mb &mb = e.h->mb;
    for (int k = 0; k < 3; k++) {
        const int n = k ? 8 : 16;
        const int off = (int)(mb.pic.p_fdec[k] - mb.pic.fdec_buf);
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                ASSERT_EQ(buf[off + y * FDEC + x], mb.pic.p_fdec[k][y * FDEC + x])
                    << "plane " << k << " at (" << x << ", " << y << ")";
    }
}

void expect_lossless_equal_source(const ovik_encoder *h)
{
    const ovik_mb &mb = h->mb;
    for (int k = 0; k < 3; k++) {
        const int n = k ? 8 : 16;
        for (int y = 0; y < n; y++)
            ASSERT_EQ(std::memcmp(mb.pic.p_fdec[k] + y * FDEC, mb.pic.p_fenc[k] + y * FENC, n), 0) << k << " " << y;
    }
}

// Levels of a 4x4 block with the prediction `pred` (rows FDEC apart) by the
// forward transform and the quantisation formula, in scan order.
void expected_levels4(const ovik_encoder *h, const uint8_t *src, const uint8_t *pred, int cat, int qp, bool b_ac_only,
                      int16_t out[16])
{
    const Std &st = std_tables();
    int x[16], y[16];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            x[4 * i + j] = src[i * FENC + j] - pred[i * FDEC + j];
    // The residual is source minus prediction, read with the two different row distances, and
    // transformed without any scaling; the scaling is part of mf.
    Std::fdct4(x, y);
    for (int k = 0; k < 16; k++) {
        const int pos = st.zz4[k];
        // Raster position 1, row 0 and column 1, is entry 4 of the encoder's tables.
        const int layout = 4 * (pos % 4) + pos / 4; // the encoder's tables are transposed
        const int mf = h->quant4_mf[cat][qp][layout], bias = h->quant4_bias[cat][qp][layout];
        const int v = y[pos];
        // Negative coefficients are quantised by magnitude and negated afterwards. Shifting the
        // negative product directly would round away from zero, so -v and v would not give
        // opposite levels. With b_ac_only the DC slot is expected to be 0, as the DC is stored
        // elsewhere.
        out[k] = (int16_t)(b_ac_only && k == 0 ? 0 : v > 0 ? ((bias + v) * mf) >> 16 : -(((bias - v) * mf) >> 16));
    }
}

// At low QP the reconstruction follows the source block by block: every 4x4
// block's mean within a few steps (a DC given to the wrong block shows here).
void expect_block_means_close(const ovik_encoder *h)
{
    const ovik_mb &mb = h->mb;
    // Coarser quantisers may move a block's mean by more than the limit, so the check is left out
    // unless both QPs are at most 12.
    if (mb.i_qp > 12 || mb.i_chroma_qp > 12)
        return;
    for (int k = 0; k < 3; k++)
        for (int b = 0; b < (k ? 4 : 16); b++) {
            const int x0 = 4 * (b % (k ? 2 : 4)), y0 = 4 * (b / (k ? 2 : 4));
            int diff = 0;
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    diff += mb.pic.p_fdec[k][(y0 + y) * FDEC + x0 + x] - mb.pic.p_fenc[k][(y0 + y) * FENC + x0 + x];
            // The sum covers 16 samples, so 48 allows a mean error of 3.
            EXPECT_LE(std::abs(diff), 16 * 3) << "plane " << k << " block " << b;
        }
}

// ---- Intra ----

struct IntraCase {
    int type;
    bool lossless;
};

void random_intra(MbEncoder &e, Rng &r, int type, bool lossless)
{
    ovik_encoder *h = e.h;
    ovik_mb &mb = h->mb;
    mb.i_type = type;
    mb.b_lossless = lossless;
    // The fixture is used for many macroblocks in a row, so these fields are set every time; a
    // leftover value would make the encoder skip work or reuse old results.
    mb.i_reuse_intra = 0;
    mb.b_skip_mc = 0;
    mb.i_partition = PART_16x16;
    // The values sit on both sides of the points where the scaling changes form, 23 and 24 for 4x4
    // blocks, 35 and 36 for 8x8 and DC, and also include both ends of the range.
    const int qps[] = {0, 1, 5, 6, 12, 23, 24, 26, 29, 30, 35, 36, 40, 51};
    mb.i_qp = lossless ? 0 : qps[r.range(0, 13)];
    mb.i_chroma_qp = lossless ? 0 : qps[r.range(0, 13)];
    mb.i_intra16x16_pred_mode = r.range(0, 3);
    mb.i_chroma_pred_mode = r.range(0, 3);
    // An I_8x8 macroblock has one mode per quadrant, so the index goes up by 4. Any of the nine
    // modes is allowed, since the left, top and top-left neighbours are always available.
    for (int i = 0; i < 16; i += type == I_8x8 ? 4 : 1) {
        const int mode = r.range(0, 8);
        if (type == I_8x8)
            ovik_macroblock_cache_intra8x8_pred(h, i / 4, mode);
        else
            mb.cache.intra4x4_pred_mode[ovik_scan8[i]] = (int8_t)mode;
    }
    e.set_neighbours(r.range(0, 1));
    // Lossless coding gets neighbours equal to the source, as its earlier macroblocks would have
    // been reconstructed exactly. About one picture in four has low contrast, which leaves many
    // blocks without levels.
    e.random_picture(r, lossless ? 0 : 12, r.range(0, 3) ? 255 : 20);
}

// The levels of the intra blocks whose prediction the test can form again:
// every 4x4 block of I_4x4 (from the final reconstruction of the blocks
// before it), the AC of I_16x16 and the chroma AC, quantised with the intra
// lists.
void expect_intra_levels(MbEncoder &e, const uint8_t *before)
{
    ovik_encoder *h = e.h;
    const ovik_mb &mb = h->mb;
    const size_t size = sizeof mb.pic.fdec_buf;
    const int off[3] = {(int)(mb.pic.p_fdec[0] - mb.pic.fdec_buf), (int)(mb.pic.p_fdec[1] - mb.pic.fdec_buf),
                        (int)(mb.pic.p_fdec[2] - mb.pic.fdec_buf)};
    int16_t want[16];
    if (mb.i_type == I_4x4) {
        for (int i = 0; i < 16; i++) {
            // Every block gets a fresh copy, because the prediction and the repeated top-right
            // samples overwrite finished ones. The final picture can be used since a block
            // predicts only from samples completed before it.
            std::vector<uint8_t> buf(mb.pic.fdec_buf, mb.pic.fdec_buf + size);
            uint8_t *dst = buf.data() + off[0] + block_idx_xy_fdec[i];
            if ((mb.i_neighbor4[i] & (NB_TOP | NB_TOPRIGHT)) == NB_TOP)
                std::memset(dst - FDEC + 4, dst[3 - FDEC], 4);
            h->predict_4x4[mb.cache.intra4x4_pred_mode[ovik_scan8[i]]](dst);
            expected_levels4(h, mb.pic.p_fenc[0] + block_idx_xy_fenc[i], dst, CQM_4IY, mb.i_qp, false, want);
            for (int k = 0; k < 16; k++)
                ASSERT_EQ(h->dct.luma4x4[i][k], want[k]) << "block " << i << " level " << k;
        }
    }
    // I_16x16 and chroma predict only from outside the macroblock, so the state before the encode
    // is enough, and one copy serves the three planes.
    std::vector<uint8_t> buf(before, before + size);
    if (mb.i_type == I_16x16) {
        h->predict_16x16[mb.i_intra16x16_pred_mode](buf.data() + off[0]);
        for (int i = 0; i < 16; i++) {
            expected_levels4(h, mb.pic.p_fenc[0] + block_idx_xy_fenc[i], buf.data() + off[0] + block_idx_xy_fdec[i],
                             CQM_4IY, mb.i_qp, true, want);
            for (int k = 0; k < 16; k++)
                ASSERT_EQ(h->dct.luma4x4[i][k], want[k]) << "block " << i << " level " << k;
        }
    }
    for (int ch = 0; ch < 2; ch++) {
        h->predict_8x8c[mb.i_chroma_pred_mode](buf.data() + off[1 + ch]);
        for (int b = 0; b < 4; b++) {
            expected_levels4(h, mb.pic.p_fenc[1 + ch] + 4 * (b & 1) + 4 * FENC * (b >> 1),
                             buf.data() + off[1 + ch] + 4 * (b & 1) + 4 * FDEC * (b >> 1), CQM_4IC, mb.i_chroma_qp,
                             true, want);
            for (int k = 0; k < 16; k++)
                ASSERT_EQ(h->dct.chroma4x4[4 * ch + b][k], want[k]) << "chroma block " << b << " level " << k;
        }
    }
}

TEST(MacroblockEncode, IntraDecodesToTheReconstruction)
{
    const IntraCase cases[] = {{I_4x4, false}, {I_8x8, false}, {I_16x16, false}, {I_PCM, false},
                               {I_4x4, true},  {I_8x8, true},  {I_16x16, true}};
    // One encoder runs through all the cases on purpose or not, so state left by one type must not
    // disturb the next; the fixed seed below makes a failure repeatable.
    MbEncoder e;
    ovik_encoder *h = e.h;
    Rng r(21);
    for (const IntraCase &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + (c.lossless ? " lossless" : ""));
        for (int it = 0; it < 150; it++) {
            random_intra(e, r, c.type, c.lossless);
            std::vector<uint8_t> before(h->mb.pic.fdec_buf, h->mb.pic.fdec_buf + sizeof h->mb.pic.fdec_buf);
            ovik_macroblock_encode(h);
            EXPECT_EQ(h->mb.i_type, c.type);
            ASSERT_NO_FATAL_FAILURE(expect_decoded_equal(e, before.data())) << "iteration " << it;
            if (c.lossless || c.type == I_PCM) {
                ASSERT_NO_FATAL_FAILURE(expect_lossless_equal_source(h));
            }
            if (c.type == I_PCM)
                continue;
            // The encoder has to set the transform flag from the type, in both directions, since
            // the macroblock before may have used the other size.
            EXPECT_EQ(h->mb.b_transform_8x8, c.type == I_8x8);
            // Pattern and flags follow the levels.
            auto nonzero = [](const int16_t *v, int n) { return std::any_of(v, v + n, [](int16_t x) { return x != 0; }); };
            for (int i = 0; i < 16; i++) {
                // With the 8x8 transform all four 4x4 flags of a quadrant describe the same 64
                // levels. For I_16x16 the stored blocks contain only AC levels, so a DC alone
                // leaves the flags clear.
                const bool nz = c.type == I_8x8 ? nonzero(h->dct.luma8x8[i / 4], 64) : nonzero(h->dct.luma4x4[i], 16);
                EXPECT_EQ(h->mb.cache.nnz[ovik_scan8[i]], nz) << i;
            }
            // I_16x16 is left out because its luma pattern is all or nothing, 0 or 15, and is
            // checked on its own below.
            for (int q = 0; q < 4 && c.type != I_16x16; q++) {
                bool any = false;
                for (int k = 0; k < 4; k++)
                    any |= h->mb.cache.nnz[ovik_scan8[4 * q + k]] != 0;
                EXPECT_EQ(h->mb.i_cbp_luma >> q & 1, any) << q;
            }
            if (!c.lossless) {
                expect_intra_levels(e, before.data());
                expect_block_means_close(h);
            }
            if (c.type == I_16x16) {
                bool any = false;
                for (int i = 0; i < 16; i++)
                    any |= h->mb.cache.nnz[ovik_scan8[i]] != 0;
                EXPECT_EQ(h->mb.i_cbp_luma, any ? 15 : 0);
            }
            bool ac = false, dc = false;
            for (int k = 0; k < 8; k++) {
                const bool nz = nonzero(h->dct.chroma4x4[k], 16);
                EXPECT_EQ(h->mb.cache.nnz[ovik_scan8[16 + k]], nz);
                ac |= nz;
            }
            for (int k = 0; k < 8; k++)
                dc |= h->dct.chroma_dc[k / 4][k % 4] != 0;
            // AC levels take precedence: they give 2 whether or not there is a DC, and a DC alone
            // gives 1.
            EXPECT_EQ(h->mb.i_cbp_chroma, ac ? 2 : dc ? 1 : 0);
            // The stored pattern packs luma in the low four bits and chroma above them: 15 and 2
            // give 15 + 32 = 47.
            EXPECT_EQ(h->mb.cbp[h->mb.i_mb_xy], h->mb.i_cbp_luma | h->mb.i_cbp_chroma << 4);
        }
    }
    EXPECT_TRUE(e.log.lines.empty());
}

// A flat white macroblock over a black prediction at QP 0 needs DC levels
// far beyond what the 12-bit escape carries. Below High profile they are
// lowered before reconstruction: the stored levels are the written ones and
// the decoder's picture is the reconstruction; High profile keeps them.
TEST(MacroblockEncode, LevelsBeyondTheEscapeAreLoweredBeforeReconstruction)
{
    // 77 is Main and 100 is High profile, one on each side of the rule. A new encoder is made for
    // each because the profile is set in the constructor.
    for (int profile : {77, 100}) {
        SCOPED_TRACE(profile);
        MbEncoder e(profile);
        ovik_encoder *h = e.h;
        ovik_mb &mb = h->mb;
        for (int type : {I_16x16, I_4x4}) {
            mb.i_type = type;
            mb.b_lossless = 0;
            mb.i_qp = mb.i_chroma_qp = 0;
            mb.i_intra16x16_pred_mode = I_PRED_16x16_DC;
            mb.i_chroma_pred_mode = I_PRED_CHROMA_DC;
            for (int i = 0; i < 16; i++)
                mb.cache.intra4x4_pred_mode[ovik_scan8[i]] = I_PRED_4x4_DC;
            // White source and zeroed neighbours make the DC prediction 0 and every residual
            // sample 255. A 4x4 block then has a DC coefficient of 16 * 255 = 4080 before
            // quantisation.
            std::memset(mb.pic.fenc_buf, 255, sizeof mb.pic.fenc_buf);
            std::memset(mb.pic.fdec_buf, 0, sizeof mb.pic.fdec_buf);
            std::vector<uint8_t> before(mb.pic.fdec_buf, mb.pic.fdec_buf + sizeof mb.pic.fdec_buf);
            e.log.lines.clear();
            ovik_macroblock_encode(h);
            ASSERT_NO_FATAL_FAILURE(expect_decoded_equal(e, before.data()));
            int max_dc = 0;
            for (int16_t v : h->dct.luma16x16_dc)
                max_dc = std::max(max_dc, std::abs(v));
            for (int k = 0; k < 8; k++)
                max_dc = std::max(max_dc, std::abs(h->dct.chroma_dc[k / 4][k % 4]));
            if (profile == 100) {
                EXPECT_GT(max_dc, 3000);
                EXPECT_TRUE(e.log.lines.empty());
                continue;
            }
            // Lowered (with the warning), and nothing left for the writer to clamp.
            EXPECT_LE(max_dc, 2600);
            EXPECT_FALSE(e.log.lines.empty());
            // rfind with position 0 can match only at the start, so this requires each message to
            // begin with the level and the text.
            for (const std::string &l : e.log.lines)
                EXPECT_EQ(l.rfind("1:OVERFLOW levelcode=", 0), 0u) << l;
            int16_t copy[16];
            std::copy(h->dct.luma16x16_dc, h->dct.luma16x16_dc + 16, copy);
            // A return of 0 means that no level had to be lowered, so the encoder has already done
            // all of it before reconstructing.
            EXPECT_EQ(ovik_cavlc_level_fit(h, copy, 16), 0);
            for (int ch = 0; ch < 2; ch++)
                EXPECT_EQ(ovik_cavlc_level_fit(h, h->dct.chroma_dc[ch], 4), 0);
            // The log is cleared so that a message from here on can only come from the writer. A
            // warning at this stage would mean that the stream differs from the reconstruction.
            e.log.lines.clear();
            std::vector<uint8_t> out(4096);
            ovik_bitstream bs;
            ovik_bitstream_init(&bs, out.data(), (int)out.size());
            h->sh.i_type = SLICE_TYPE_I;
            mb.i_last_qp = 0;
            ovik_macroblock_write_cavlc(h, &bs);
            EXPECT_TRUE(e.log.lines.empty());
        }
    }
}

// ---- Inter ----

struct InterCase {
    int type, partition, slice_type;
    bool transform_8x8, lossless, decimate;
};

void random_inter(MbEncoder &e, Rng &r, const InterCase &c, int noise)
{
    ovik_encoder *h = e.h;
    ovik_mb &mb = h->mb;
    h->sh.i_type = c.slice_type;
    h->sh.b_mbaff = 0;
    h->param.analyse.b_dct_decimate = c.decimate;
    mb.i_type = c.type;
    mb.i_partition = c.partition;
    // All four sub-partitions are 8x8, since the 8x8 transform cannot be used across smaller ones.
    for (int i8 = 0; i8 < 4; i8++)
        mb.i_sub_partition[i8] = c.type == B_8x8 ? SUB_BI_8x8 : SUB_L0_8x8;
    mb.b_transform_8x8 = c.transform_8x8;
    mb.b_lossless = c.lossless;
    // Noise reduction and trellis would both change levels, and the tests compare them with the
    // plain quantisation formula.
    mb.b_noise_reduction = 0;
    mb.i_trellis = 0;
    const int qps[] = {0, 1, 12, 24, 26, 30, 35, 36, 51};
    mb.i_qp = c.lossless ? 0 : qps[r.range(0, 8)];
    mb.i_chroma_qp = c.lossless ? 0 : qps[r.range(0, 8)];
    // Never a skip by accident: reference 1 at block 0.
    ovik_macroblock_cache_ref(h, 0, 0, 4, 4, 0, 1);
    // The picture comes first: it clears the scratch, and the prediction is then made from the new
    // source cache.
    e.random_picture(r, 0, r.range(0, 3) ? 255 : 30);
    e.random_prediction(r, noise);
}

TEST(MacroblockEncode, InterDecodesToTheReconstruction)
{
    std::vector<InterCase> cases;
    for (bool lossless : {false, true})
        for (bool t8 : {false, true}) {
            cases.push_back({P_L0, PART_16x16, SLICE_TYPE_P, t8, lossless, false});
            cases.push_back({P_L0, PART_16x8, SLICE_TYPE_P, t8, lossless, true});
            cases.push_back({P_8x8, PART_8x8, SLICE_TYPE_P, t8, lossless, true});
            cases.push_back({B_L0_BI, PART_8x16, SLICE_TYPE_B, t8, lossless, false});
            cases.push_back({B_BI_BI, PART_16x16, SLICE_TYPE_B, t8, lossless, false});
            cases.push_back({B_DIRECT, PART_16x16, SLICE_TYPE_B, t8, lossless, false});
            cases.push_back({B_8x8, PART_8x8, SLICE_TYPE_B, t8, lossless, false});
        }
    MbEncoder e;
    ovik_encoder *h = e.h;
    Rng r(31);
    for (const InterCase &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + (c.transform_8x8 ? " 8x8" : "") +
                     (c.lossless ? " lossless" : "") + (c.decimate ? " decimated" : ""));
        for (int it = 0; it < 100; it++) {
            // Every third macroblock has a prediction within 3 of the source, so that blocks and
            // whole patterns come out empty; the others differ by up to 40.
            random_inter(e, r, c, it % 3 ? 40 : 3);
            std::vector<uint8_t> before(h->mb.pic.fdec_buf, h->mb.pic.fdec_buf + sizeof h->mb.pic.fdec_buf);
            ovik_macroblock_encode(h);
            ASSERT_NE(h->mb.i_type, B_SKIP == c.type ? -1 : P_SKIP);
            // A direct macroblock with nothing left to code turns into B_SKIP, which is correct
            // only when both patterns are 0.
            if (c.type == B_DIRECT && h->mb.i_type == B_SKIP) {
                EXPECT_EQ(h->mb.i_cbp_luma | h->mb.i_cbp_chroma, 0);
            } else {
                EXPECT_EQ(h->mb.i_type, c.type);
            }
            ASSERT_NO_FATAL_FAILURE(expect_decoded_equal(e, before.data())) << "iteration " << it;
            if (c.lossless) {
                ASSERT_NO_FATAL_FAILURE(expect_lossless_equal_source(h));
                continue;
            }
            expect_block_means_close(h);
            // Levels of the 4x4 transform against the formula; with
            // decimation a quadrant may be hidden by the pattern, its levels stay.
            if (!c.transform_8x8) {
                int16_t want[16];
                for (int i = 0; i < 16; i++) {
                    // The prediction is read from the copy made before the encode, because the
                    // scratch now holds the reconstruction. CQM_4PY selects the inter luma list.
                    expected_levels4(h, h->mb.pic.p_fenc[0] + block_idx_xy_fenc[i],
                                     before.data() + (h->mb.pic.p_fdec[0] - h->mb.pic.fdec_buf) + block_idx_xy_fdec[i],
                                     CQM_4PY, h->mb.i_qp, false, want);
                    for (int k = 0; k < 16; k++)
                        ASSERT_EQ(h->dct.luma4x4[i][k], want[k]) << "block " << i << " level " << k;
                }
            }
            // Where decimation hides a quadrant its flags must be cleared along with its pattern
            // bit, although the levels remain stored.
            for (int q = 0; q < 4; q++) {
                bool any = false;
                for (int k = 0; k < 4; k++)
                    any |= h->mb.cache.nnz[ovik_scan8[4 * q + k]] != 0;
                EXPECT_EQ(h->mb.i_cbp_luma >> q & 1, any);
            }
        }
    }
}

// Residual of DC-only or single-frequency 4x4 blocks: the level each gives
// is 1, so its decimation score is known (3 for the DC, 1 for scan position 3).
struct Decimation : ::testing::Test {
    MbEncoder e;
    int d_dc = 0; // sample offset whose flat block quantises to a DC level of 1

    void SetUp() override
    {
        ovik_encoder *h = e.h;
        Rng r(1);
        // This call fills in the macroblock fields; the random samples are not used, as the source
        // is made a flat 128 below and encode rewrites the prediction.
        random_inter(e, r, {P_L0, PART_16x16, SLICE_TYPE_P, false, false, true}, 0);
        h->mb.i_qp = 26;
        h->mb.i_chroma_qp = 26;
        std::memset(h->mb.pic.fenc_buf, 128, sizeof h->mb.pic.fenc_buf);
        // Looks for the smallest offset that quantises to 1. A flat offset d has a DC coefficient
        // of 16 * d. The vertical pattern with the same d also sums to 16 * d, at scan position 3,
        // where a flat list gives the same multiplier.
        for (int d = 1; d < 64 && !d_dc; d++) {
            const int mf = h->quant4_mf[CQM_4PY][26][0], bias = h->quant4_bias[CQM_4PY][26][0];
            if (((bias + 16 * d) * mf) >> 16 == 1)
                d_dc = d;
        }
        ASSERT_GT(d_dc, 0);
    }
    // The prediction is the source but for the given blocks: "d" a flat
    // offset (score 3), "v" the vertical pattern 1 -1 -1 1 (score 1).
    void encode(const std::vector<std::pair<int, char>> &blocks)
    {
        ovik_mb &mb = e.h->mb;
        // The prediction is first made equal to the source, so blocks from an earlier call leave
        // no residual behind.
        for (int k = 0; k < 3; k++)
            for (int y = 0; y < (k ? 8 : 16); y++)
                std::memcpy(mb.pic.p_fdec[k] + y * FDEC, mb.pic.p_fenc[k] + y * FENC, k ? 8 : 16);
        for (auto [i, kind] : blocks) {
            uint8_t *p = mb.pic.p_fdec[0] + block_idx_xy_fdec[i];
            static const int sign[4] = {1, -1, -1, 1};
            // The prediction lies below the source by the offset, so the residual is +d_dc for 'd'
            // and d_dc times the sign of the row for 'v'.
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    p[y * FDEC + x] = (uint8_t)(128 - (kind == 'd' ? d_dc : d_dc * sign[y]));
        }
        // Set on every call, because the previous encode may have turned the macroblock into a
        // skip.
        mb.i_type = P_L0;
        mb.b_skip_mc = 1;
        ovik_macroblock_encode(e.h);
    }
};

TEST_F(Decimation, QuadrantAndMacroblockThresholds)
{
    // The cases bracket two limits: a quadrant is hidden when it scores below 4, and the whole of
    // luma when the total is below 6.
    ovik_mb &mb = e.h->mb;
    // One quadrant of score 3: dropped, and the total 3 drops everything.
    encode({{0, 'd'}});
    EXPECT_EQ(mb.i_cbp_luma, 0);
    EXPECT_NE(e.h->dct.luma4x4[0][0], 0); // the levels stay, the pattern hides them
    // Score 6 in one quadrant and in total: kept.
    encode({{0, 'd'}, {1, 'd'}});
    EXPECT_EQ(mb.i_cbp_luma, 1);
    // Two quadrants of 3: each dropped though the total is 6.
    encode({{0, 'd'}, {4, 'd'}});
    EXPECT_EQ(mb.i_cbp_luma, 0);
    // Quadrant 0 scores 4, quadrant 1 scores 1: total 5 drops both.
    encode({{0, 'd'}, {1, 'v'}, {4, 'v'}});
    EXPECT_EQ(mb.i_cbp_luma, 0);
    // Confirms the premise of the scores: the vertical pattern has its single level at scan
    // position 3.
    EXPECT_EQ(e.h->dct.luma4x4[1][3], 1);
    // Quadrant 0 scores 4, quadrant 1 scores 3: total 7 keeps quadrant 0 only.
    encode({{0, 'd'}, {1, 'v'}, {4, 'd'}});
    // The 3 of the hidden quadrant still counts towards the total. Without it the 4 of quadrant 0
    // would be below 6 and nothing would be left.
    EXPECT_EQ(mb.i_cbp_luma, 1);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(mb.cache.nnz[ovik_scan8[i]], i == 0 || i == 1) << i;
    // Without decimation every level counts.
    e.h->param.analyse.b_dct_decimate = 0;
    encode({{0, 'd'}, {4, 'v'}});
    // Bits 0 and 1 are both set: scores of 3 and 1 no longer matter.
    EXPECT_EQ(mb.i_cbp_luma, 3);
    // ... but B slices always decimate.
    e.h->sh.i_type = SLICE_TYPE_B;
    mb.i_type = B_L0_L0;
    encode({{0, 'd'}, {4, 'v'}});
    EXPECT_EQ(mb.i_cbp_luma, 0);
}

TEST_F(Decimation, SkipConversions)
{
    ovik_encoder *h = e.h;
    ovik_mb &mb = h->mb;
    const int16_t mv[2] = {5, -3};
    // The skip vector is written straight into the cache, so the test knows exactly which vector
    // permits a skip.
    mb.cache.pskip_mv[0] = 5;
    mb.cache.pskip_mv[1] = -3;
    struct Case {
        int ref;
        int16_t dx;
        bool skip;
    };
    // With the residual gone, a skip still needs reference 0 and exactly the skip vector. The
    // second case breaks the first condition, the third misses the vector by a quarter sample.
    for (const Case &c : {Case{0, 0, true}, Case{1, 0, false}, Case{0, 1, false}}) {
        ovik_macroblock_cache_ref(h, 0, 0, 4, 4, 0, c.ref);
        const int16_t v[2] = {(int16_t)(mv[0] + c.dx), mv[1]};
        ovik_macroblock_cache_mv(h, 0, 0, 4, 4, 0, v);
        encode({{0, 'd'}}); // decimated away
        EXPECT_EQ(mb.i_type, c.skip ? P_SKIP : P_L0) << c.ref << " " << c.dx;
        EXPECT_EQ(mb.i_cbp_luma | mb.i_cbp_chroma, 0);
    }
    // Residual that stays: no skip.
    ovik_macroblock_cache_ref(h, 0, 0, 4, 4, 0, 0);
    // Reference and vector are made right for a skip again, so only the residual can prevent it.
    ovik_macroblock_cache_mv(h, 0, 0, 4, 4, 0, mv);
    encode({{0, 'd'}, {1, 'd'}});
    EXPECT_EQ(mb.i_type, P_L0);
    // B_DIRECT without residual becomes B_SKIP.
    h->sh.i_type = SLICE_TYPE_B;
    // The prediction is copied by hand because encode would set the type to P_L0.
    for (int k = 0; k < 3; k++)
        for (int y = 0; y < (k ? 8 : 16); y++)
            std::memcpy(mb.pic.p_fdec[k] + y * FDEC, mb.pic.p_fenc[k] + y * FENC, k ? 8 : 16);
    mb.i_type = B_DIRECT;
    mb.b_skip_mc = 1;
    ovik_macroblock_encode(h);
    EXPECT_EQ(mb.i_type, B_SKIP);
    // B_SKIP on its prediction: nothing coded, the prediction kept.
    mb.pic.p_fdec[0][5] ^= 0x40;
    std::vector<uint8_t> pred(mb.pic.fdec_buf, mb.pic.fdec_buf + sizeof mb.pic.fdec_buf);
    // A non-zero fill makes it visible whether the encoder really clears the counts.
    std::memset(mb.cache.nnz, 3, sizeof mb.cache.nnz);
    mb.i_type = B_SKIP;
    mb.b_skip_mc = 1;
    ovik_macroblock_encode(h);
    EXPECT_EQ(mb.i_type, B_SKIP);
    EXPECT_EQ(mb.i_cbp_luma | mb.i_cbp_chroma, 0);
    // The prediction differs from the source in one sample, and a skip has to leave that
    // difference alone.
    EXPECT_EQ(std::memcmp(pred.data(), mb.pic.fdec_buf, pred.size()), 0);
    for (uint8_t v : mb.cache.nnz)
        EXPECT_EQ(v, 0);
    // MBAFF: the second macroblock of the slice's first pair is never a skip
    // after a skipped first one; an incoming skip is coded with its residual.
    h->sh.b_mbaff = 1;
    h->sh.i_first_mb = 1;
    mb.i_mb_xy = 4; // first + stride
    // Entry 1 is the first macroblock of the pair, one row of three above entry 4.
    mb.type[1] = P_SKIP;
    h->sh.i_type = SLICE_TYPE_P;
    mb.i_type = P_L0;
    encode({{0, 'd'}});
    EXPECT_EQ(mb.i_type, P_L0);
    mb.i_type = P_SKIP;
    for (int k = 0; k < 3; k++)
        for (int y = 0; y < (k ? 8 : 16); y++)
            std::memcpy(mb.pic.p_fdec[k] + y * FDEC, mb.pic.p_fenc[k] + y * FENC, k ? 8 : 16);
    // One sample is 128 away from the source. Decimation is switched off next so that this
    // residual cannot be dropped.
    mb.pic.p_fdec[0][0] = 0; // something to code
    h->param.analyse.b_dct_decimate = 0;
    mb.b_skip_mc = 1;
    ovik_macroblock_encode(h);
    EXPECT_EQ(mb.i_type, P_L0);
    EXPECT_EQ(mb.i_cbp_luma, 1);
    mb.type[1] = P_L0;
    mb.i_type = P_SKIP;
    ovik_macroblock_encode(h);
    // Once the first macroblock of the pair is no skip, the incoming P_SKIP stands and its
    // residual is not coded.
    EXPECT_EQ(mb.i_type, P_SKIP);
}

// A reference picture for the compensated paths: the reconstruction frame of
// the fixture with random planes (half-pel planes included).
void random_reference(MbEncoder &e, Rng &r)
{
    ovik_encoder *h = e.h;
    mbtest::TestFrame *f = e.frames[1].get();
    for (int k = 0; k < 6; k++)
        for (uint8_t &v : f->planes[k])
            v = (uint8_t)r.next();
    ovik_mb &mb = h->mb;
    for (int k = 0; k < 3; k++)
        mb.pic.i_stride[k] = f->f.i_stride[k];
    // The same corner as in the source picture: macroblock (1, 1), 16 rows down and 16 columns in.
    const int off = 16 * (1 + f->f.i_stride[0]);
    for (int j = 0; j < 4; j++)
        mb.pic.p_fref[0][0][j] = f->f.filtered[j] + off;
    for (int k = 1; k < 3; k++)
        mb.pic.p_fref[0][0][3 + k] = f->f.plane[k] + 8 * (1 + f->f.i_stride[k]);
    // Both reference indices point to the same planes, so a test may pick either index without
    // changing the prediction.
    for (int i = 0; i < 6; i++)
        mb.pic.p_fref[0][1][i] = mb.pic.p_fref[0][0][i];
    mb.pic.i_fref[0] = 2;
    // The limits are in quarter samples: 160 is 40 full samples in each direction.
    mb.mv_min[0] = mb.mv_min[1] = -4 * 40;
    mb.mv_max[0] = mb.mv_max[1] = 4 * 40;
}

TEST_F(Decimation, SkipUsesTheClippedVectorAndCodesNothing)
{
    ovik_encoder *h = e.h;
    ovik_mb &mb = h->mb;
    Rng r(8);
    random_reference(e, r);
    // Both components lie far outside the limits, so the vector used has to be (-160, 160).
    const int16_t far[2] = {-4000, 3001};
    ovik_macroblock_cache_mv(h, 0, 0, 4, 4, 0, far);
    ovik_macroblock_cache_ref(h, 0, 0, 4, 4, 0, 0);
    // The counts and the pattern start with stale values, and b_skip_mc of 0 makes the encoder do
    // its own motion compensation.
    std::memset(mb.cache.nnz, 7, sizeof mb.cache.nnz);
    mb.i_type = P_SKIP;
    mb.b_skip_mc = 0;
    mb.i_cbp_luma = 15;
    ovik_macroblock_encode(h);
    EXPECT_EQ(mb.i_type, P_SKIP);
    EXPECT_EQ(mb.i_cbp_luma | mb.i_cbp_chroma, 0);
    EXPECT_EQ(mb.cbp[mb.i_mb_xy], 0);
    for (uint8_t v : mb.cache.nnz)
        EXPECT_EQ(v, 0);
    uint8_t want[16 * 16], want_c[8 * 8];
    h->mc_ops.mc_luma(want, 16, mb.pic.p_fref[0][0], mb.pic.i_stride[0], -160, 160, 16, 16);
    for (int y = 0; y < 16; y++)
        EXPECT_EQ(std::memcmp(mb.pic.p_fdec[0] + y * FDEC, want + 16 * y, 16), 0) << y;
    // Slot 5 of the reference planes is the second chroma plane, hence the comparison with
    // p_fdec[2].
    h->mc_ops.mc_chroma(want_c, 8, mb.pic.p_fref[0][0][5], mb.pic.i_stride[2], -160, 160, 8, 8);
    for (int y = 0; y < 8; y++)
        EXPECT_EQ(std::memcmp(mb.pic.p_fdec[2] + y * FDEC, want_c + 8 * y, 8), 0) << y;
}

TEST_F(Decimation, SkipProbe)
{
    ovik_encoder *h = e.h;
    ovik_mb &mb = h->mb;
    auto probe = [&](const std::vector<std::pair<int, char>> &blocks, int chroma_offset) {
        for (int k = 0; k < 3; k++)
            for (int y = 0; y < (k ? 8 : 16); y++)
                std::memcpy(mb.pic.p_fdec[k] + y * FDEC, mb.pic.p_fenc[k] + y * FENC, k ? 8 : 16);
        for (auto [i, kind] : blocks) {
            uint8_t *p = mb.pic.p_fdec[0] + block_idx_xy_fdec[i];
            static const int sign[4] = {1, -1, -1, 1};
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++)
                    p[y * FDEC + x] = (uint8_t)(128 - (kind == 'd' ? d_dc : d_dc * sign[y]));
        }
        // Only the second chroma plane gets the offset; the first still equals the source.
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                mb.pic.p_fdec[2][y * FDEC + x] = (uint8_t)(128 - chroma_offset);
        mb.b_skip_mc = 0;
        std::vector<uint8_t> fdec(mb.pic.fdec_buf, mb.pic.fdec_buf + sizeof mb.pic.fdec_buf);
        // A fixed fill of the level store makes any write to it by the probe visible.
        std::memset(&h->dct, 0x55, sizeof h->dct);
        const int ret = ovik_macroblock_probe_skip(h, 1);
        // No compensation of its own, the store untouched.
        EXPECT_EQ(std::memcmp(fdec.data(), mb.pic.fdec_buf, fdec.size()), 0);
        const uint8_t *dct = reinterpret_cast<const uint8_t *>(&h->dct);
        EXPECT_TRUE(std::all_of(dct, dct + sizeof h->dct, [](uint8_t v) { return v == 0x55; }));
        // A positive answer leaves the flag set, so the encode that follows can use the prediction
        // as it stands; a negative one leaves it clear.
        EXPECT_EQ(mb.b_skip_mc, ret);
        return ret;
    };
    EXPECT_EQ(probe({}, 0), 1);
    EXPECT_EQ(probe({{0, 'd'}}, 0), 1);                       // score 3
    EXPECT_EQ(probe({{0, 'd'}, {5, 'v'}, {9, 'v'}}, 0), 1);   // 5
    EXPECT_EQ(probe({{0, 'd'}, {5, 'd'}}, 0), 0);             // 6 over the macroblock
    // 3 + 1 + 1 + 1 = 6 reaches the macroblock limit, though no quadrant has more than 3.
    EXPECT_EQ(probe({{0, 'd'}, {5, 'v'}, {9, 'v'}, {15, 'v'}}, 0), 0);
    // Chroma: a small offset is below the SSD threshold, a large one codes a DC.
    const int t = (ovik_lambda2_tab[26] + 32) >> 6;
    int small = 1;
    // A flat offset over 8x8 samples has an SSD of 64 times its square. The loop raises the offset
    // as long as the next one stays below the threshold; 40 gives 102400.
    while (64 * (small + 1) * (small + 1) < t)
        small++;
    EXPECT_EQ(probe({}, small), 1);
    EXPECT_EQ(probe({}, 40), 0);

    // P probe: the skip prediction from the clipped skip vector.
    Rng r(12);
    random_reference(e, r);
    // 9000 is clipped to 160 while -7 is within the limits, so the expected blocks below use (160,
    // -7).
    mb.cache.pskip_mv[0] = 9000;
    mb.cache.pskip_mv[1] = -7;
    uint8_t want[16 * 16];
    h->mc_ops.mc_luma(want, 16, mb.pic.p_fref[0][0], mb.pic.i_stride[0], 160, -7, 16, 16);
    // The source is made equal to the expected skip prediction, so the residual is zero only if
    // the probe clips the vector in the same way.
    for (int y = 0; y < 16; y++)
        std::memcpy(mb.pic.p_fenc[0] + y * FENC, want + 16 * y, 16);
    h->mc_ops.mc_chroma(mb.pic.p_fenc[1], FENC, mb.pic.p_fref[0][0][4], mb.pic.i_stride[1], 160, -7, 8, 8);
    h->mc_ops.mc_chroma(mb.pic.p_fenc[2], FENC, mb.pic.p_fref[0][0][5], mb.pic.i_stride[2], 160, -7, 8, 8);
    mb.b_skip_mc = 0;
    EXPECT_EQ(ovik_macroblock_probe_skip(h, 0), 1);
    for (int y = 0; y < 16; y++)
        EXPECT_EQ(std::memcmp(mb.pic.p_fdec[0] + y * FDEC, want + 16 * y, 16), 0);
    // Flipping the top bit moves two neighbouring samples by 128 each, far more than decimation
    // lets pass.
    mb.pic.p_fenc[0][0] ^= 0x80;
    mb.pic.p_fenc[0][1] ^= 0x80;
    mb.b_skip_mc = 0;
    EXPECT_EQ(ovik_macroblock_probe_skip(h, 0), 0);
    EXPECT_EQ(mb.b_skip_mc, 0);
}

// The partition encoders give what whole-macroblock encoding gives for the
// same prediction (without decimation, whose totals span the macroblock).
TEST(MacroblockEncode, PartitionEncodersAgreeWithTheMacroblock)
{
    MbEncoder e;
    ovik_encoder *h = e.h;
    ovik_mb &mb = h->mb;
    Rng r(41);
    for (int it = 0; it < 40; it++) {
        // Odd iterations use the 8x8 transform. Lossless falls on every fourth, iterations 3, 7
        // and so on, which are odd, so it is met only together with that transform.
        const bool t8 = it & 1, lossless = it % 4 == 3;
        random_inter(e, r, {P_8x8, PART_8x8, SLICE_TYPE_P, t8, lossless, false}, 30);
        random_reference(e, r);
        for (int i8 = 0; i8 < 4; i8++) {
            // The 8x8 transform allows no partition below 8x8; otherwise one of the four list-0
            // shapes is drawn.
            mb.i_sub_partition[i8] = t8 ? SUB_L0_8x8 : r.range(0, 3);
            ovik_macroblock_cache_ref(h, 2 * (i8 & 1), 2 * (i8 >> 1), 2, 2, 0, r.range(0, 1));
            for (int k = 0; k < 4; k++) {
                const int16_t mv[2] = {(int16_t)r.range(-60, 60), (int16_t)r.range(-60, 60)};
                ovik_macroblock_cache_mv(h, 2 * (i8 & 1) + (k & 1), 2 * (i8 >> 1) + (k >> 1), 1, 1, 0, mv);
            }
        }
        // Sub-partitions larger than 4x4 share their vector.
        for (int i8 = 0; i8 < 4; i8++) {
            const int x = 2 * (i8 & 1), y = 2 * (i8 >> 1);
            const int16_t *mv = mb.cache.mv[0][ovik_scan8[4 * i8]];
            // The vector is copied first, because its source is one of the cache entries the call
            // is about to fill.
            const int16_t m0[2] = {mv[0], mv[1]};
            switch (mb.i_sub_partition[i8]) {
            case SUB_L0_8x8:
                ovik_macroblock_cache_mv(h, x, y, 2, 2, 0, m0);
                break;
            case SUB_L0_8x4:
                ovik_macroblock_cache_mv(h, x, y, 2, 1, 0, m0);
                // The lower half takes its vector from block 2 of the quadrant; in the 4x8 case
                // the right half takes it from block 1.
                ovik_macroblock_cache_mv(h, x, y + 1, 2, 1, 0, mb.cache.mv[0][ovik_scan8[4 * i8 + 2]]);
                break;
            case SUB_L0_4x8:
                ovik_macroblock_cache_mv(h, x, y, 1, 2, 0, m0);
                ovik_macroblock_cache_mv(h, x + 1, y, 1, 2, 0, mb.cache.mv[0][ovik_scan8[4 * i8 + 1]]);
                break;
            }
        }
        // The prediction is formed once for the whole macroblock, and b_skip_mc then keeps the
        // encode from repeating it. The partition encoders below start from a cleared scratch and
        // have to compensate for themselves.
        ovik_mb_mc(h);
        std::vector<uint8_t> pred(mb.pic.fdec_buf, mb.pic.fdec_buf + sizeof mb.pic.fdec_buf);
        mb.b_skip_mc = 1;
        ovik_macroblock_encode(h);
        std::vector<uint8_t> recon(mb.pic.fdec_buf, mb.pic.fdec_buf + sizeof mb.pic.fdec_buf);
        const int cbp = mb.i_cbp_luma;
        int16_t luma4x4[16][16], luma8x8[4][64], chroma4x4[8][16];
        std::memcpy(luma4x4, h->dct.luma4x4, sizeof luma4x4);
        std::memcpy(luma8x8, h->dct.luma8x8, sizeof luma8x8);
        std::memcpy(chroma4x4, h->dct.chroma4x4, sizeof chroma4x4);

        std::memset(mb.pic.fdec_buf, 0, sizeof mb.pic.fdec_buf);
        std::memset(&h->dct, 0, sizeof h->dct);
        // Each partition call adds the bit of its own quadrant, so the pattern has to start at 0.
        mb.i_cbp_luma = 0;
        for (int i8 = 0; i8 < 4; i8++)
            ovik_macroblock_encode_p8x8(h, i8);
        EXPECT_EQ(mb.i_cbp_luma, cbp);
        EXPECT_EQ(mb.i_cbp_chroma, 2);
        for (int y = 0; y < 16; y++)
            ASSERT_EQ(std::memcmp(mb.pic.p_fdec[0] + y * FDEC, recon.data() + (mb.pic.p_fdec[0] - mb.pic.fdec_buf) + y * FDEC, 16), 0)
                << "iteration " << it << " row " << y;
        if (t8) {
            EXPECT_EQ(std::memcmp(h->dct.luma8x8, luma8x8, sizeof luma8x8), 0);
        } else {
            EXPECT_EQ(std::memcmp(h->dct.luma4x4, luma4x4, sizeof luma4x4), 0);
        }
        // Position 0 is left out, as the DC is treated separately when the whole macroblock is
        // coded; only the AC levels have to agree.
        for (int k = 0; k < 8 && !lossless; k++)
            for (int i = 1; i < 16; i++)
                EXPECT_EQ(h->dct.chroma4x4[k][i], chroma4x4[k][i]) << k << " " << i;

        if (t8)
            continue;
        // 4x4 blocks one at a time, from the same prediction.
        std::memset(mb.pic.fdec_buf, 0, sizeof mb.pic.fdec_buf);
        // These calls cover luma only, so only the luma levels and samples are compared.
        for (int i4 = 0; i4 < 16; i4++) {
            ovik_macroblock_encode_p4x4(h, i4);
            EXPECT_EQ(std::memcmp(h->dct.luma4x4[i4], luma4x4[i4], sizeof luma4x4[i4]), 0) << i4;
        }
        for (int y = 0; y < 16; y++)
            ASSERT_EQ(std::memcmp(mb.pic.p_fdec[0] + y * FDEC, recon.data() + (mb.pic.p_fdec[0] - mb.pic.fdec_buf) + y * FDEC, 16), 0)
                << "iteration " << it << " row " << y;
        (void)pred;
    }
}

TEST(MacroblockEncode, IntraReuseOfTheAnalysis)
{
    MbEncoder e;
    ovik_encoder *h = e.h;
    ovik_mb &mb = h->mb;
    Rng r(17);
    random_intra(e, r, I_4x4, false);
    // Replaces the random QP by a fixed one before the reference encode, so every later run uses
    // the same quantiser.
    mb.i_qp = 20;
    std::vector<uint8_t> before(mb.pic.fdec_buf, mb.pic.fdec_buf + sizeof mb.pic.fdec_buf);
    ovik_macroblock_encode(h);
    std::vector<uint8_t> full(mb.pic.fdec_buf, mb.pic.fdec_buf + sizeof mb.pic.fdec_buf);
    int16_t levels[16][16];
    std::memcpy(levels, h->dct.luma4x4, sizeof levels);
    // The analysis left blocks 0..14 in the backups.
    for (int y = 0; y < 16; y++)
        std::memcpy(mb.pic.i4x4_recon_backup + 16 * y, mb.pic.p_fdec[0] + y * FDEC, 16);
    std::memcpy(mb.pic.i4x4_dct_backup, levels, sizeof mb.pic.i4x4_dct_backup);
    // With 1 the encoder takes the samples from the backup and leaves the levels alone; with 2 it
    // takes both.
    for (int reuse : {1, 2}) {
        std::memcpy(mb.pic.fdec_buf, before.data(), before.size());
        // The fill shows as 0x1111 in every level that the encoder does not write.
        std::memset(h->dct.luma4x4, 0x11, sizeof h->dct.luma4x4);
        mb.i_reuse_intra = reuse;
        ovik_macroblock_encode(h);
        for (int k = 0; k < 3; k++) {
            const int off = (int)(mb.pic.p_fdec[k] - mb.pic.fdec_buf);
            for (int y = 0; y < (k ? 8 : 16); y++)
                EXPECT_EQ(std::memcmp(mb.pic.p_fdec[k] + y * FDEC, full.data() + off + y * FDEC, k ? 8 : 16), 0)
                    << reuse << " plane " << k << " row " << y;
        }
        for (int i = 0; i < 15; i++)
            for (int k = 0; k < 16; k++)
                EXPECT_EQ(h->dct.luma4x4[i][k], reuse == 2 ? levels[i][k] : 0x1111) << reuse << " " << i;
        // Block 15 is coded afresh in both modes, so its levels must be right even where the
        // others keep the fill.
        EXPECT_EQ(std::memcmp(h->dct.luma4x4[15], levels[15], sizeof levels[15]), 0);
    }
}

TEST(NoiseReduction, OffsetsFromTheStatistics)
{
    MbEncoder e;
    ovik_encoder *h = e.h;
    // The worked case: strength 100, count 1000, sum 5000, weight 800 -> 6.
    int pos = -1;
    for (int i = 0; i < 16 && pos < 0; i++)
        if (ovik_dct4_weight2_tab[i] >= 128)
            pos = i;
    h->param.analyse.i_nr = 100;
    h->nr_block_count[0] = 1000;
    for (int i = 0; i < 16; i++)
        h->nr_coef_sum[0][i] = 5000;
    ovik_noise_reduction_update(h);
    for (int i = 0; i < 16; i++) {
        // The dividend is strength times count plus half the sum for rounding; the divisor is the
        // weighted sum, with 8 fractional bits removed, plus 1.
        const uint64_t w = ovik_dct4_weight2_tab[i];
        EXPECT_EQ(h->nr_coef_offset[0][i], (uint16_t)((100ull * 1000 + 2500) / (5000 * w / 256 + 1))) << i;
    }
    // By hand: 100000 + 2500 = 102500, the divisor is 4000000 / 256 + 1 = 15626, and the quotient
    // 6.56 is cut to 6.
    EXPECT_EQ((100ull * 1000 + 2500) / (5000ull * 800 / 256 + 1), 6u);
    // Strength 0 gives 0 everywhere.
    h->param.analyse.i_nr = 0;
    ovik_noise_reduction_update(h);
    for (int cat = 0; cat < 2; cat++)
        for (int i = 0; i < 64; i++)
            EXPECT_EQ(h->nr_coef_offset[cat][i], 0);
    // At the limit nothing decays; one block more halves sums and count.
    for (int cat = 0; cat < 2; cat++) {
        // The limit is four times lower for 8x8 blocks, which have four times the samples: 2^18 *
        // 16 and 2^16 * 64 are the same number.
        const uint32_t limit = cat ? 1u << 16 : 1u << 18;
        h->nr_block_count[cat] = limit;
        h->nr_coef_sum[cat][1] = 77;
        ovik_noise_reduction_update(h);
        EXPECT_EQ(h->nr_block_count[cat], limit);
        EXPECT_EQ(h->nr_coef_sum[cat][1], 77u);
        // One block over the limit halves both statistics, so their ratio is nearly kept while
        // older blocks lose weight. The sum of 77 becomes 38, as the shift drops the last bit.
        h->nr_block_count[cat] = limit + 1;
        ovik_noise_reduction_update(h);
        EXPECT_EQ(h->nr_block_count[cat], (limit + 1) >> 1);
        EXPECT_EQ(h->nr_coef_sum[cat][1], 38u);
    }
    // Wide products: the count times the strength does not wrap in 32 bits.
    h->param.analyse.i_nr = 1000;
    h->nr_block_count[0] = 1u << 18;
    // With a sum of 0 the divisor is only its + 1, so there is no division by zero, and the
    // quotient is cut to the 16 bits of an offset.
    h->nr_coef_sum[0][0] = 0;
    ovik_noise_reduction_update(h);
    EXPECT_EQ(h->nr_coef_offset[0][0], (uint16_t)(1000ull << 18));
    (void)pos;
}

} // namespace
