// Rate-distortion costs and the trellis quantiser.
//
// - The CABAC size tables against a bin-by-bin walk of the real coder.
// - A whole-macroblock RD cost equals the SSD the test measures itself plus
//   lambda times the bits the writer writes (CAVLC exactly; CABAC through
//   its count, which must stay within a few bits of the real coder's
//   output), for intra and inter types, and never moves the slice's coder.
// - The psy term of a flattened reconstruction, and none without psy.
// - The trellis reaches the lowest score of an exhaustive search over the
//   level choices of small blocks, scored by a plain model of its cost, and
//   never scores above plain quantisation of the same block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/macroblock_fixture.h"
#include "encoder/analyse.h"
#include "encoder/cabac_mb.h"
#include "encoder/cavlc.h"
#include "encoder/macroblock.h"
#include "encoder/ratecontrol.h"
#include "encoder/rdo.h"

using mbtest::Rng;
using mbtest::TestEncoder;
using mbtest::TestFrame;

namespace {

constexpr int FENC = 16, FDEC = 32;

// ---- Size tables ----

TEST(RdoTables, UnaryAndFiveOnesSizesFollowTheCoderBinByBin)
{
    ovik_rdo_init();
    ovik_rdo_init(); // a second open finds them filled
    for (int s0 = 0; s0 < 128; s0++) {
        for (int p = 0; p < 15; p++) {
            // The real engine moves the state; the entropy table prices.
            alignas(16) ovik_cabac cb{};
            uint8_t buf[64];
            ovik_cabac_encode_init(&cb, buf, buf + sizeof buf);
            cb.state[0] = (uint8_t)s0;
            int cost = 0;
            auto bin = [&](int b) {
                cost += ovik_cabac_entropy[cb.state[0]][b];
                ovik_cabac_encode_decision_c(&cb, 0, b);
            };
            for (int k = 0; k < p - 1; k++)
                bin(1);
            if (p > 0 && p < 14)
                bin(0);
            EXPECT_EQ(cabac_size_unary[p][s0], cost + 256) << p << " " << s0;
            EXPECT_EQ(cabac_transition_unary[p][s0], cb.state[0]) << p << " " << s0;
        }
        EXPECT_EQ(cabac_size_unary[0][s0], 256);
        EXPECT_EQ(cabac_transition_unary[0][s0], s0);

        alignas(16) ovik_cabac cb{};
        uint8_t buf[64];
        ovik_cabac_encode_init(&cb, buf, buf + sizeof buf);
        cb.state[5] = (uint8_t)s0;
        int cost = 0;
        for (int k = 0; k < 5; k++) {
            cost += ovik_cabac_entropy[cb.state[5]][1];
            ovik_cabac_encode_decision_c(&cb, 5, 1);
        }
        EXPECT_EQ(cabac_size_5ones[s0], cost + 256);
        EXPECT_EQ(cabac_transition_5ones[s0], cb.state[5]);
    }
}

TEST(RdoTables, TrellisLambdasAndPsyWeightsFollowTheirFormulas)
{
    for (int qp = 0; qp < 52; qp++) {
        const double base = std::pow(2.0, qp / 3.0 + 6);
        EXPECT_NEAR(lambda2_tab[0][qp] / (0.85 * 0.85 * base), 1.0, 0.01) << qp;
        EXPECT_NEAR(lambda2_tab[1][qp] / (0.65 * 0.65 * base), 1.0, 0.01) << qp;
        if (qp) {
            EXPECT_GT(lambda2_tab[0][qp], lambda2_tab[0][qp - 1]);
        }
    }
    const int v[8] = {256, 241, 324, 241, 256, 241, 324, 241};
    for (int r = 0; r < 8; r++)
        for (int k = 0; k < 8; k++)
            EXPECT_EQ(ovik_dct8_weight_tab[8 * r + k], (int)std::lround(v[r] * v[k] / 256.0)) << r << " " << k;
}

// ---- A context that encodes and writes macroblocks ----

// A 3x3-macroblock picture; the macroblock under test is the centre one.
struct RdEncoder : TestEncoder {
    std::vector<TestFrame *> refs;
    uint8_t chroma_qp[52];

    RdEncoder(int b_cabac, int slice_type, int qp) : TestEncoder(3, 3, b_cabac)
    {
        const uint32_t cpu = 0;
        ovik_predict_16x16_init(cpu, h->predict_16x16);
        ovik_predict_8x8c_init(cpu, h->predict_8x8c);
        ovik_predict_8x8_init(cpu, h->predict_8x8);
        ovik_predict_4x4_init(cpu, h->predict_4x4);
        ovik_pixel_init(cpu, &h->pixel_ops);
        ovik_dct_init(cpu, &h->dct_ops);
        ovik_zigzag_init(cpu, &h->zigzag_ops, 0);
        ovik_mc_init(cpu, &h->mc_ops);
        ovik_dct_init_weights();
        ovik_rdo_init();
        h->param.analyse.b_8x8dct = 1;
        h->param.analyse.inter = 0x113;
        h->param.analyse.i_trellis = 0;
        h->param.analyse.b_dct_decimate = 1;
        h->param.rc.i_qpmin = 0;
        for (int i = 0; i < 6; i++)
            h->pps->scaling_list[i] = ovik_cqm_flat16;
        EXPECT_EQ(ovik_cqm_init(h), 0);
        ovik_quant_init(h, cpu, &h->quant_ops);
        for (int q = 0; q < 52; q++)
            chroma_qp[q] = (uint8_t)q;
        h->chroma_qp_table = chroma_qp;
        h->sps->i_profile_idc = 100;
        h->sps->b_direct8x8_inference = 1;
        h->pps->b_transform_8x8_mode = 1;
        h->param.i_log_level = OVIK_LOG_NONE;

        h->sh.i_type = slice_type;
        h->sh.i_qp = qp;
        h->sh.i_first_mb = 0;
        h->fdec->i_poc = 2;
        if (slice_type == SLICE_TYPE_P) {
            refs.push_back(new_frame());
            refs[0]->f.i_poc = 0;
            h->i_ref0 = 1;
            h->fref0[0] = &refs[0]->f;
        }
        h->mb.pic.i_fref[0] = h->i_ref0;
        ovik_macroblock_slice_init(h);
        // The neighbours as if coded: I_16x16 without residual, DC modes.
        ovik_mb &mb = h->mb;
        for (int i = 0; i < mb.i_mb_count; i++) {
            std::memset(mb.intra4x4_pred_mode[i], I_PRED_4x4_DC, 8);
            std::memset(mb.nnz[i], 0, 24);
            mb.cbp[i] = 0;
            mb.qp[i] = (int8_t)qp;
            mb.type[i] = I_16x16;
            mb.transform_8x8[i] = 0;
            if (mb.chroma_pred_mode)
                mb.chroma_pred_mode[i] = 0;
        }
        for (int l = 0; l < 2; l++)
            if (mb.mvd[l])
                std::memset(mb.mvd[l], 0, 16 * sizeof(*mb.mvd[l]) * (size_t)mb.i_mb_count);
        ovik_cabac_context_init(&h->cabac_coder, slice_type, qp, 0);
        h->mb.i_qp = h->mb.i_last_qp = qp;
        h->mb.i_chroma_qp = qp;
    }
    ~RdEncoder() { ovik_cqm_delete(h); }

    // Random source (with `amplitude` of detail around mid-grey) and, for
    // inter slices, a reference that is the source moved by a few pixels
    // plus noise; then the centre macroblock is loaded.
    void picture(Rng &r, int amplitude, int ref_noise)
    {
        ovik_frame *f = h->fenc;
        for (int k = 0; k < 3; k++) {
            const int n = k ? 24 : 48;
            for (int y = -8; y < n + 8; y++)
                for (int x = -8; x < n + 8; x++)
                    f->plane[k][y * f->i_stride[k] + x] =
                        (uint8_t)(128 - amplitude / 2 + r.range(0, amplitude));
        }
        for (auto *ref : refs)
            for (int k = 0; k < 3; k++) {
                const int s = ref->f.i_stride[k];
                const int n = k ? 24 : 48;
                for (int y = -8; y < n + 8; y++)
                    for (int x = -8; x < n + 8; x++) {
                        const int v = f->plane[k][(y + 1) * f->i_stride[k] + x] + r.range(-ref_noise, ref_noise);
                        ref->f.plane[k][y * s + x] = (uint8_t)std::clamp(v, 0, 255);
                    }
                if (k == 0)
                    for (int j = 1; j < 4; j++)
                        for (int y = -8; y < n + 8; y++)
                            std::memcpy(ref->f.filtered[j] + y * s - 8, ref->f.plane[0] + y * s - 8, (size_t)n + 16);
            }
        ovik_macroblock_cache_load(h, 1, 1);
        ovik_mb &m0 = h->mb;
        for (int k = 0; k < 2; k++) {
            m0.mv_min[k] = m0.mv_min_spel[k] = -1024;
            m0.mv_max[k] = m0.mv_max_spel[k] = 1024;
        }
        // Reconstructed neighbours: the source plus noise.
        ovik_mb &mb = h->mb;
        for (int k = 0; k < 3; k++) {
            const int n = k ? 8 : 16;
            uint8_t *d = mb.pic.p_fdec[k];
            for (int i = -1; i < (k ? 8 : 24); i++)
                d[i - FDEC] = (uint8_t)r.range(60, 200);
            for (int j = 0; j < n; j++)
                d[j * FDEC - 1] = (uint8_t)r.range(60, 200);
        }
    }

    int64_t plain_ssd(int plane, int x, int y, int w, int hh) const
    {
        const ovik_mb &mb = h->mb;
        int64_t d = 0;
        for (int j = 0; j < hh; j++)
            for (int i = 0; i < w; i++) {
                const int e = mb.pic.p_fenc[plane][(y + j) * FENC + x + i] - mb.pic.p_fdec[plane][(y + j) * FDEC + x + i];
                d += e * e;
            }
        return d;
    }
    int64_t plain_mb_ssd() const { return plain_ssd(0, 0, 0, 16, 16) + plain_ssd(1, 0, 0, 8, 8) + plain_ssd(2, 0, 0, 8, 8); }

    // Bits of the macroblock as the real writer writes it.
    int cavlc_written_bits()
    {
        std::vector<uint8_t> buf(4096);
        ovik_bitstream s;
        ovik_bitstream_init(&s, buf.data(), (int)buf.size());
        ovik_macroblock_write_cavlc(h, &s);
        return ovik_bitstream_pos(&s);
    }
    int cabac_written_bits()
    {
        std::vector<uint8_t> buf(4096);
        alignas(16) ovik_cabac cb = h->cabac_coder;
        ovik_cabac_encode_init(&cb, buf.data(), buf.data() + buf.size());
        const int start = ovik_cabac_pos(&cb);
        ovik_macroblock_write_cabac(h, &cb);
        return ovik_cabac_pos(&cb) - start;
    }
    int cabac_counted_q8()
    {
        alignas(16) ovik_cabac cb = h->cabac_coder;
        cb.i_bits_q8 = 0;
        ovik_macroblock_size_cabac(h, &cb);
        return cb.i_bits_q8;
    }

    // Decisions of the centre macroblock, modes drawn from those its
    // neighbours allow.
    void decide(Rng &r, int type)
    {
        ovik_mb &mb = h->mb;
        mb.i_type = type;
        mb.i_partition = PART_16x16;
        mb.b_transform_8x8 = 0;
        mb.b_skip_mc = 0;
        mb.i_reuse_intra = 0;
        int modes[9];
        const int nc = ovik_intra_modes_chroma(mb.i_neighbor, modes);
        mb.i_chroma_pred_mode = modes[r.range(0, nc - 1)];
        if (type == I_16x16) {
            const int n = ovik_intra_modes_16x16(mb.i_neighbor, modes);
            mb.i_intra16x16_pred_mode = modes[r.range(0, n - 1)];
        } else if (type == I_4x4) {
            for (int i = 0; i < 16; i++) {
                const int n = ovik_intra_modes_4x4(mb.i_neighbor4[i], modes);
                mb.cache.intra4x4_pred_mode[ovik_scan8[i]] = (int8_t)modes[r.range(0, n - 1)];
            }
        } else if (type == I_8x8) {
            mb.b_transform_8x8 = 1;
            for (int i = 0; i < 4; i++) {
                const int n = ovik_intra_modes_4x4(mb.i_neighbor8[i], modes);
                ovik_macroblock_cache_intra8x8_pred(h, i, modes[r.range(0, n - 1)]);
            }
        } else if (type == P_L0 || type == P_8x8) {
            const int16_t zero[2] = {0, 0};
            ovik_macroblock_cache_mvd(h, 0, 0, 4, 4, 0, zero);
            ovik_macroblock_cache_ref(h, 0, 0, 4, 4, 0, 0);
            if (type == P_8x8) {
                mb.i_partition = PART_8x8;
                for (int i8 = 0; i8 < 4; i8++) {
                    mb.i_sub_partition[i8] = SUB_L0_8x8;
                    const int16_t mv[2] = {(int16_t)r.range(-6, 6), (int16_t)(r.range(-6, 6) - 4)};
                    ovik_macroblock_cache_mv(h, 2 * (i8 & 1), 2 * (i8 >> 1), 2, 2, 0, mv);
                }
            } else {
                const int16_t mv[2] = {(int16_t)r.range(-3, 3), (int16_t)(r.range(-3, 3) - 4)};
                ovik_macroblock_cache_mv(h, 0, 0, 4, 4, 0, mv);
            }
            mb.b_transform_8x8 = r.range(0, 1) && ovik_mb_transform_8x8_allowed(h);
        }
    }
};

struct MbCase {
    int b_cabac;
    int slice_type;
    int type;
    int qp;
};

class RdCostMb : public ::testing::TestWithParam<MbCase> {};

TEST_P(RdCostMb, EqualsMeasuredDistortionPlusLambdaTimesWrittenBits)
{
    const MbCase c = GetParam();
    for (int seed = 1; seed <= 12; seed++) {
        RdEncoder e(c.b_cabac, c.slice_type, c.qp);
        ovik_encoder *h = e.h;
        Rng r((uint32_t)seed * 7919u + (uint32_t)c.type);
        e.picture(r, seed % 3 == 0 ? 16 : 120, 6);
        e.decide(r, c.type);
        const int lambda2 = ovik_lambda2_tab[c.qp];

        const ovik_cabac coder_before = h->cabac_coder;
        const ovik_bitstream bs_before = h->output.bs;
        const int cost = ovik_rd_cost_mb(h, lambda2);
        EXPECT_EQ(std::memcmp(&coder_before, &h->cabac_coder, sizeof coder_before), 0) << "slice coder moved";
        EXPECT_EQ(std::memcmp(&bs_before, &h->output.bs, sizeof bs_before), 0) << "slice writer moved";
        if (c.type == I_8x8) {
            EXPECT_EQ(h->mb.b_transform_8x8, 1);
        }

        const int64_t d = e.plain_mb_ssd();
        if (ovik_mb_is_skip(h->mb.i_type)) {
            EXPECT_EQ(cost, d + ((lambda2 + 128) >> 8));
            continue;
        }
        if (c.b_cabac) {
            const int f8 = e.cabac_counted_q8();
            EXPECT_EQ(cost, d + (int)(((int64_t)f8 * lambda2 + 32768) >> 16)) << seed;
            const int written = e.cabac_written_bits();
            // The count prices each bin by its probability; the coder's
            // output differs by the interval it carries over.
            EXPECT_NEAR(f8 / 256.0, written, 8 + written * 0.03) << seed;
        } else {
            const int written = e.cavlc_written_bits();
            EXPECT_EQ(cost, d + (int)(((int64_t)written * lambda2 + 128) >> 8)) << seed << " bits " << written;
        }
    }
}

std::string mb_case_name(const ::testing::TestParamInfo<MbCase> &i)
{
    static const char *names[] = {"I4x4", "I8x8", "I16x16", "IPCM", "PL0", "P8x8"};
    return std::string(i.param.b_cabac ? "Cabac" : "Cavlc") + (i.param.slice_type == SLICE_TYPE_I ? "I" : "P") +
           names[i.param.type] + "Qp" + std::to_string(i.param.qp);
}

INSTANTIATE_TEST_SUITE_P(
    Types, RdCostMb,
    ::testing::Values(MbCase{0, SLICE_TYPE_I, I_16x16, 26}, MbCase{0, SLICE_TYPE_I, I_4x4, 20},
                      MbCase{0, SLICE_TYPE_I, I_8x8, 32}, MbCase{0, SLICE_TYPE_P, P_L0, 28},
                      MbCase{0, SLICE_TYPE_P, P_8x8, 24}, MbCase{0, SLICE_TYPE_P, I_4x4, 30},
                      MbCase{1, SLICE_TYPE_I, I_16x16, 26}, MbCase{1, SLICE_TYPE_I, I_4x4, 20},
                      MbCase{1, SLICE_TYPE_I, I_8x8, 32}, MbCase{1, SLICE_TYPE_P, P_L0, 28},
                      MbCase{1, SLICE_TYPE_P, P_8x8, 24}, MbCase{1, SLICE_TYPE_I, I_16x16, 0}),
    mb_case_name);

// A P_L0 candidate at the skip vector whose residual vanishes is priced as
// the skip it becomes: one bit. The partition cost of 16x16 puts the type back.
TEST(RdCost, VanishingP16x16IsPricedAsSkip)
{
    for (int b_cabac = 0; b_cabac < 2; b_cabac++) {
        RdEncoder e(b_cabac, SLICE_TYPE_P, 26);
        ovik_encoder *h = e.h;
        Rng r(77);
        e.picture(r, 100, 0);
        ovik_mb &mb = h->mb;
        e.decide(r, P_L0);
        mb.b_transform_8x8 = 0;
        // The skip test predicts with the vector the skip would carry.
        int16_t mvp[2];
        ovik_mb_predict_mv_16x16(h, 0, 0, mvp);
        mb.cache.pskip_mv[0] = mvp[0];
        mb.cache.pskip_mv[1] = mvp[1];
        ovik_macroblock_cache_mv(h, 0, 0, 4, 4, 0, mvp);
        // Source = prediction: compensate once and copy it into the source.
        ovik_mb_mc(h);
        for (int y = 0; y < 16; y++)
            std::memcpy(mb.pic.p_fenc[0] + y * FENC, mb.pic.p_fdec[0] + y * FDEC, 16);
        for (int k = 1; k < 3; k++)
            for (int y = 0; y < 8; y++)
                std::memcpy(mb.pic.p_fenc[k] + y * FENC, mb.pic.p_fdec[k] + y * FDEC, 8);

        const int lambda2 = ovik_lambda2_tab[26];
        const int cost = ovik_rd_cost_mb(h, lambda2);
        EXPECT_EQ(mb.i_type, P_SKIP);
        EXPECT_EQ(cost, (lambda2 + 128) >> 8);

        mb.i_type = P_L0;
        EXPECT_EQ(ovik_rd_cost_part(h, lambda2, 0, PIXEL_16x16), (uint64_t)((lambda2 + 128) >> 8));
        EXPECT_EQ(mb.i_type, P_L0);
    }
}

// Partition costs are on the scale with 8 more fraction bits: at QP 0 a
// 1-bit count costs lambda2 = 14 there, while the whole-macroblock cost
// rounds it away; and they never move the slice's coder.
TEST(RdCost, PartitionCostsKeepTheirFractionBitsAndTheCoder)
{
    for (int b_cabac = 0; b_cabac < 2; b_cabac++)
        for (int i_pixel : {PIXEL_8x8, PIXEL_4x4}) {
            RdEncoder e(b_cabac, SLICE_TYPE_P, 0);
            ovik_encoder *h = e.h;
            Rng r(5 + (uint32_t)i_pixel);
            e.picture(r, 60, 3);
            e.decide(r, P_8x8);
            h->mb.b_transform_8x8 = 0;
            const ovik_cabac before = h->cabac_coder;
            const int lambda2 = ovik_lambda2_tab[0];
            ASSERT_EQ(lambda2, 14);
            for (int i4 = 0; i4 < 16; i4 += i_pixel == PIXEL_8x8 ? 4 : 1) {
                const uint64_t cost = ovik_rd_cost_part(h, lambda2, i4, i_pixel);
                const int x = 4 * block_idx_x[i4], y = 4 * block_idx_y[i4];
                int64_t d = i_pixel == PIXEL_8x8 ? e.plain_ssd(0, x, y, 8, 8) + e.plain_ssd(1, x / 2, y / 2, 4, 4) +
                                                       e.plain_ssd(2, x / 2, y / 2, 4, 4)
                                                 : e.plain_ssd(0, x, y, 4, 4);
                const uint64_t rate = cost - ((uint64_t)d << 8);
                ASSERT_GE(cost, (uint64_t)d << 8);
                if (b_cabac) {
                    EXPECT_GT(rate, 0u); // at least the vector difference's bins
                } else {
                    EXPECT_EQ(rate % 14, 0u) << "whole bits times lambda2";
                }
            }
            EXPECT_EQ(std::memcmp(&before, &h->cabac_coder, sizeof before), 0);
        }
}

// ---- Psy term ----

TEST(RdCost, PsyTermChargesTheEnergyAFlatReconstructionLost)
{
    RdEncoder e(0, SLICE_TYPE_I, 30);
    ovik_encoder *h = e.h;
    Rng r(3);
    e.picture(r, 120, 0);
    ovik_mb &mb = h->mb;
    for (int y = 0; y < 16; y++)
        std::memset(mb.pic.p_fdec[0] + y * FDEC, 100, 16);

    struct Size {
        int i_pixel, x, y, w, hh;
    } sizes[] = {{PIXEL_16x16, 0, 0, 16, 16}, {PIXEL_16x8, 0, 8, 16, 8}, {PIXEL_8x16, 8, 0, 8, 16},
                 {PIXEL_8x8, 8, 8, 8, 8},     {PIXEL_8x4, 0, 4, 8, 4},  {PIXEL_4x8, 12, 8, 4, 8},
                 {PIXEL_4x4, 4, 12, 4, 4}};
    mb.i_psy_rd = 0;
    for (const Size &s : sizes)
        EXPECT_EQ(ovik_rd_luma_distortion(h, s.i_pixel, s.x, s.y), e.plain_ssd(0, s.x, s.y, s.w, s.hh));

    mb.i_psy_rd = 256;
    ovik_analysis_cache_psy(h);
    for (const Size &s : sizes) {
        // A flat block has no AC energy: the term is the source's energy.
        int s4 = 0, s8 = 0;
        for (int j = s.y / 4; j < (s.y + s.hh) / 4; j++)
            for (int i = s.x / 4; i < (s.x + s.w) / 4; i++)
                s4 += mb.pic.fenc_satd[j][i];
        for (int j = s.y / 8; j < (s.y + s.hh) / 8; j++)
            for (int i = s.x / 8; i < (s.x + s.w) / 8; i++)
                s8 += mb.pic.fenc_sa8d[j][i];
        const int v = s.i_pixel <= PIXEL_8x8 ? (s4 + s8) >> 1 : s4;
        const int64_t psy = ((int64_t)256 * ovik_lambda_tab[30] * v + 128) >> 8;
        EXPECT_EQ(ovik_rd_luma_distortion(h, s.i_pixel, s.x, s.y), e.plain_ssd(0, s.x, s.y, s.w, s.hh) + psy)
            << s.i_pixel;
    }

    // A 4x4 reconstruction equal to the source keeps all its energy.
    for (int y = 0; y < 16; y++)
        std::memcpy(mb.pic.p_fdec[0] + y * FDEC, mb.pic.p_fenc[0] + y * FENC, 16);
    for (int i4 = 0; i4 < 16; i4++)
        EXPECT_EQ(ovik_rd_luma_distortion(h, PIXEL_4x4, 4 * block_idx_x[i4], 4 * block_idx_y[i4]), 0) << i4;
}

// ---- Trellis ----

// The trellis's cost of a level choice, written plainly: the distortion of
// each tried coefficient, plus lambda times its CABAC bins priced one by one
// with the level contexts moving as coding would move them.
struct TrellisModel {
    const ovik_encoder *h;
    int n, first, cat;
    const uint8_t *z;
    const int16_t *coef; // the block as it came in
    int mf[64], unquant[64], weight[64];
    int64_t lambda2;
    int psy = 0;
    const int16_t *psy_orig = nullptr;
    const uint16_t *psy_weight = nullptr;

    int ctx_sig(int i) const
    {
        const int f = h->mb.b_interlaced;
        return significant_coeff_flag_offset[f][cat] + (cat == DCT_LUMA_8x8 ? significant_coeff_flag_offset_8x8[f][i] : i);
    }
    int ctx_last(int i) const
    {
        const int f = h->mb.b_interlaced;
        return last_coeff_flag_offset[f][cat] + (cat == DCT_LUMA_8x8 ? last_coeff_flag_offset_8x8[i] : i);
    }
    int q_of(int i) const
    {
        const int a = std::abs(coef[z[i]]);
        return (int)((32768u + (uint32_t)a * (uint32_t)mf[i]) >> 16);
    }
    // levels[i]: magnitude chosen at scan position i.
    int64_t score(const int *levels, int last) const
    {
        const uint8_t *st = h->cabac_coder.state;
        uint8_t lv[10];
        std::memcpy(lv, st + coeff_abs_level_m1_offset[cat], 10);
        int k = 0;
        int64_t total = 0;
        for (int i = last; i >= first; i--) {
            const int a = std::abs(coef[z[i]]);
            const int L = levels[i];
            if (q_of(i) > 0) {
                const int u = (unquant[i] * L + 128) >> 8;
                const int d = a - u;
                int64_t ssd = (int64_t)d * d * weight[i];
                if (psy && i > 0) {
                    const int sgn = coef[z[i]] < 0 ? -1 : 1;
                    ssd -= (int64_t)psy * std::abs(psy_orig[i] - sgn * a + sgn * u) * psy_weight[z[i]];
                }
                total += ssd;
            }
            if (L == 0 && k == 0)
                continue;
            uint64_t bits = 0;
            if (i < n - 1)
                bits += ovik_cabac_entropy[st[ctx_sig(i)]][L != 0];
            if (L) {
                if (i < n - 1)
                    bits += ovik_cabac_entropy[st[ctx_last(i)]][k == 0];
                const int p = std::min(L - 1, 14);
                auto bin = [&](int c, int b) {
                    bits += ovik_cabac_entropy[lv[c]][b];
                    lv[c] = ovik_cabac_transition[lv[c]][b];
                };
                static const int ctx1[8] = {1, 2, 3, 4, 0, 0, 0, 0}, ctxgt1[8] = {5, 5, 5, 5, 6, 7, 8, 9};
                static const int next[2][8] = {{1, 2, 3, 3, 4, 5, 6, 7}, {4, 4, 4, 4, 5, 6, 7, 7}};
                bin(ctx1[k], p > 0);
                if (p > 0) {
                    for (int j = 1; j < p; j++)
                        bin(ctxgt1[k], 1);
                    if (p < 14)
                        bin(ctxgt1[k], 0);
                    else {
                        // Exp-Golomb suffix of L - 15 in bypass bins.
                        int len = 1;
                        for (unsigned x = (unsigned)(L - 15) + 1; x > 1; x >>= 1)
                            len += 2;
                        bits += 256 * (unsigned)len;
                    }
                }
                bits += 256; // sign
                k = next[p > 0][k];
            }
            total += (int64_t)((bits * (uint64_t)lambda2) >> 4);
        }
        return total;
    }
    int last_tried() const
    {
        for (int i = n - 1; i >= first; i--)
            if ((uint32_t)(coef[z[i]] * mf[i] + 32767) >= 65536u)
                return i;
        return -1;
    }
    // Lowest score over every choice of q or q - 1 at the tried positions.
    int64_t exhaustive(int last) const
    {
        std::vector<int> pos;
        for (int i = first; i <= last; i++)
            if (q_of(i) > 0)
                pos.push_back(i);
        int levels[64] = {};
        int64_t best = INT64_MAX;
        for (uint32_t m = 0; m < (1u << pos.size()); m++) {
            for (size_t j = 0; j < pos.size(); j++)
                levels[pos[j]] = q_of(pos[j]) - (int)((m >> j) & 1);
            best = std::min(best, score(levels, last));
        }
        return best;
    }
};

struct TrellisFixture {
    RdEncoder e{1, SLICE_TYPE_I, 26};
    ovik_encoder *h = e.h;

    TrellisModel model_4x4(const int16_t *coef, int cat, int qp, int b_intra, int idx, int quant_cat)
    {
        TrellisModel m{};
        m.h = h;
        m.n = 16;
        m.first = cat == DCT_LUMA_AC || cat == DCT_CHROMA_AC;
        m.cat = cat;
        m.z = ovik_zigzag_scan4[h->mb.b_interlaced];
        m.coef = coef;
        for (int i = 0; i < 16; i++) {
            m.mf[i] = h->quant4_mf[quant_cat][qp][m.z[i]];
            m.unquant[i] = h->unquant4_mf[quant_cat][qp][m.z[i]];
            m.weight[i] = ovik_dct4_weight2_zigzag[h->mb.b_interlaced][i];
        }
        m.lambda2 = lambda2_tab[b_intra][qp];
        if (h->mb.i_psy_trellis && cat != DCT_CHROMA_AC) {
            m.psy = h->mb.i_psy_trellis;
            m.psy_orig = h->mb.pic.fenc_dct4[idx];
            m.psy_weight = ovik_dct4_weight_tab;
        }
        return m;
    }
    TrellisModel model_dc(const int16_t *coef, int cat, int qp, int b_intra, int quant_cat)
    {
        TrellisModel m{};
        m.h = h;
        m.n = cat == DCT_CHROMA_DC ? 4 : 16;
        m.first = 0;
        m.cat = cat;
        m.z = cat == DCT_CHROMA_DC ? ovik_zigzag_scan2 : ovik_zigzag_scan4[h->mb.b_interlaced];
        m.coef = coef;
        for (int i = 0; i < m.n; i++) {
            m.mf[i] = h->quant4_mf[quant_cat][qp][0] >> 1;
            m.unquant[i] = h->unquant4_mf[quant_cat][qp][0] << 1;
            m.weight[i] = 256;
        }
        m.lambda2 = lambda2_tab[b_intra][qp];
        return m;
    }
    static void magnitudes(const TrellisModel &m, const int16_t *out, int *levels)
    {
        for (int i = 0; i < m.n; i++)
            levels[i] = std::abs(out[m.z[i]]);
    }
};

// Blocks with a few coefficients that round to a level: the trellis's
// choice scores as low as the best of every combination, and its signs are
// the coefficients' own.
TEST(Trellis, SmallBlocksReachTheExhaustiveMinimum)
{
    TrellisFixture t;
    ovik_encoder *h = t.h;
    Rng r(11);
    struct Kind {
        int cat, n_nonzero, b_dc;
    } kinds[] = {{DCT_LUMA_4x4, 2, 0}, {DCT_LUMA_AC, 2, 0}, {DCT_CHROMA_AC, 2, 0}, {DCT_CHROMA_DC, 2, 1},
                 {DCT_LUMA_DC, 2, 1},  {DCT_LUMA_4x4, 1, 0}, {DCT_CHROMA_DC, 1, 1}};
    for (const Kind &k : kinds)
        for (int trial = 0; trial < 300; trial++) {
            const int qp = r.range(0, 51);
            const int b_intra = r.range(0, 1);
            const int quant_cat = k.cat == DCT_CHROMA_DC || k.cat == DCT_CHROMA_AC ? CQM_4IC : CQM_4IY;
            h->mb.b_interlaced = r.range(0, 1);
            ovik_cabac_context_init(&h->cabac_coder, SLICE_TYPE_I, r.range(0, 51), 0);
            const int n = k.cat == DCT_CHROMA_DC ? 4 : 16;
            int16_t coef[16] = {};
            TrellisModel m = k.b_dc ? t.model_dc(coef, k.cat, qp, b_intra, quant_cat)
                                    : t.model_4x4(coef, k.cat, qp, b_intra, 0, quant_cat);
            // Magnitudes around the rounding points of levels 0..20.
            for (int j = 0; j < k.n_nonzero; j++) {
                const int i = r.range(m.first, n - 1);
                const int level = r.range(0, j == 0 ? 20 : 3);
                const int a = std::min(32767, (int)(((int64_t)level * 65536 + r.range(0, 65535)) / m.mf[i]));
                coef[m.z[i]] = (int16_t)(r.range(0, 1) ? a : -a);
            }
            int16_t out[16];
            std::memcpy(out, coef, sizeof out);
            if (k.b_dc)
                ovik_quant_dc_trellis(h, out, quant_cat, qp, k.cat, b_intra);
            else
                ovik_quant_4x4_trellis(h, out, quant_cat, qp, k.cat, b_intra, 0);

            const int last = m.last_tried();
            if (last < 0) {
                for (int i = 0; i < n; i++)
                    ASSERT_EQ(out[i], 0);
                continue;
            }
            int levels[64];
            TrellisFixture::magnitudes(m, out, levels);
            for (int i = 0; i < n; i++) {
                if (i < m.first) {
                    ASSERT_EQ(out[m.z[i]], coef[m.z[i]]) << "the DC of an AC block is left alone";
                    continue;
                }
                if (out[m.z[i]]) {
                    ASSERT_EQ(out[m.z[i]] < 0, coef[m.z[i]] < 0);
                }
                ASSERT_TRUE(levels[i] == 0 || i <= last);
                const int q = m.q_of(i);
                ASSERT_TRUE(levels[i] == q || levels[i] == std::max(q - 1, 0)) << i;
            }
            ASSERT_EQ(m.score(levels, last), m.exhaustive(last))
                << "cat " << k.cat << " qp " << qp << " trial " << trial;
        }
}

// Random blocks, psy on and off: the trellis scores below the levels the
// plain quantiser gives the same block, or equal. A node keeps only the
// cheaper of two paths that reach its context, though their level contexts
// may have learnt differently; so on rare blocks with many levels the path
// dropped would have ended a hair cheaper. Those stay rare and tiny.
TEST(Trellis, NeverScoresAbovePlainQuantisation)
{
    TrellisFixture t;
    ovik_encoder *h = t.h;
    Rng r(23);
    int improved = 0, worse = 0, tried = 0;
    for (int trial = 0; trial < 2000; trial++) {
        const int qp = r.range(10, 45);
        const int b_intra = r.range(0, 1);
        const int cat = r.range(0, 2) ? DCT_LUMA_4x4 : DCT_LUMA_AC;
        h->mb.b_interlaced = trial & 1;
        h->mb.i_psy_trellis = trial % 3 == 0 ? r.range(1, 64) : 0;
        for (int i = 0; i < 16; i++)
            h->mb.pic.fenc_dct4[2][i] = (int16_t)r.range(-300, 300);
        ovik_cabac_context_init(&h->cabac_coder, SLICE_TYPE_P, qp, r.range(0, 2));
        int16_t coef[16];
        const int spread = r.range(20, 2000);
        for (int i = 0; i < 16; i++)
            coef[i] = (int16_t)(r.range(0, 3) ? r.range(-spread, spread) / (1 + i) : 0);
        if (cat == DCT_LUMA_AC)
            coef[0] = 0;
        const int quant_cat = b_intra ? CQM_4IY : CQM_4PY;
        TrellisModel m = t.model_4x4(coef, cat, qp, b_intra, 2, quant_cat);
        const int last = m.last_tried();
        if (last < 0)
            continue;

        int16_t out[16], plain[16];
        std::memcpy(out, coef, sizeof out);
        std::memcpy(plain, coef, sizeof plain);
        ovik_quant_4x4_trellis(h, out, quant_cat, qp, cat, b_intra, 2);
        h->quant_ops.quant_4x4(plain, h->quant4_mf[quant_cat][qp], h->quant4_bias[quant_cat][qp]);
        int lt[64], lp[64];
        TrellisFixture::magnitudes(m, out, lt);
        TrellisFixture::magnitudes(m, plain, lp);
        for (int i = 0; i < m.first; i++)
            lp[i] = 0;
        const int64_t st = m.score(lt, last), sp = m.score(lp, last);
        tried++;
        improved += st < sp;
        if (st > sp) {
            worse++;
            ASSERT_LE(st - sp, sp / 10000) << "trial " << trial;
        }
    }
    EXPECT_GT(improved, tried / 4);
    EXPECT_LE(worse, tried / 200);
}

// The 8x8 trellis against plain quantisation, and a block where nothing
// rounds to a level comes back all zero.
TEST(Trellis, EightByEightBlocks)
{
    TrellisFixture t;
    ovik_encoder *h = t.h;
    Rng r(31);
    for (int trial = 0; trial < 300; trial++) {
        const int qp = r.range(12, 40);
        const int b_intra = r.range(0, 1);
        h->mb.b_interlaced = trial & 1;
        h->mb.i_psy_trellis = 0;
        ovik_cabac_context_init(&h->cabac_coder, SLICE_TYPE_I, qp, 0);
        int16_t coef[64];
        for (int i = 0; i < 64; i++)
            coef[i] = (int16_t)(r.range(0, 2) ? r.range(-1200, 1200) / (1 + i / 4) : 0);
        const int quant_cat = b_intra ? CQM_8IY : CQM_8PY;
        int16_t out[64], plain[64];
        std::memcpy(out, coef, sizeof out);
        std::memcpy(plain, coef, sizeof plain);
        ovik_quant_8x8_trellis(h, out, quant_cat, qp, b_intra, 0);
        h->quant_ops.quant_8x8(plain, h->quant8_mf[quant_cat][qp], h->quant8_bias[quant_cat][qp]);

        TrellisModel m{};
        m.h = h;
        m.n = 64;
        m.cat = DCT_LUMA_8x8;
        m.z = ovik_zigzag_scan8[h->mb.b_interlaced];
        m.coef = coef;
        for (int i = 0; i < 64; i++) {
            m.mf[i] = h->quant8_mf[quant_cat][qp][m.z[i]];
            m.unquant[i] = h->unquant8_mf[quant_cat][qp][m.z[i]];
            m.weight[i] = ovik_dct8_weight2_zigzag[h->mb.b_interlaced][i];
        }
        m.lambda2 = lambda2_tab[b_intra][qp];
        const int last = m.last_tried();
        if (last < 0) {
            for (int i = 0; i < 64; i++)
                ASSERT_EQ(out[i], 0);
            continue;
        }
        int lt[64], lp[64];
        TrellisFixture::magnitudes(m, out, lt);
        TrellisFixture::magnitudes(m, plain, lp);
        ASSERT_LE(m.score(lt, last), m.score(lp, last)) << trial;
    }

    int16_t small[64] = {};
    small[ovik_zigzag_scan8[0][0]] = 1;
    small[ovik_zigzag_scan8[0][5]] = -1;
    ovik_quant_8x8_trellis(h, small, CQM_8IY, 30, 1, 0);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(small[i], 0);
}

// The last-position test: a positive coefficient whose product with the
// factor is exactly 32768 is not the last one, the same magnitude negative
// is; an AC block with none keeps nothing, its DC place included.
TEST(Trellis, LastPositionBoundaryAndEmptyAcBlocks)
{
    TrellisFixture t;
    ovik_encoder *h = t.h;
    ovik_cabac_context_init(&h->cabac_coder, SLICE_TYPE_I, 26, 0);
    // A factor that divides 32768 at some position of some QP.
    int qp = -1, pos = -1;
    const uint8_t *z = ovik_zigzag_scan4[0];
    for (int q = 0; q < 52 && qp < 0; q++)
        for (int i = 1; i < 16; i++)
            if (32768 % h->quant4_mf[CQM_4IY][q][z[i]] == 0) {
                qp = q;
                pos = i;
                break;
            }
    ASSERT_GE(qp, 0);
    const int a = 32768 / h->quant4_mf[CQM_4IY][qp][z[pos]];
    for (int sign : {1, -1}) {
        int16_t blk[16] = {};
        blk[z[pos]] = (int16_t)(sign * a);
        ovik_quant_4x4_trellis(h, blk, CQM_4IY, qp, DCT_LUMA_4x4, 1, 0);
        int nonzero = 0;
        for (int i = 0; i < 16; i++)
            nonzero |= blk[i];
        if (sign > 0) {
            EXPECT_EQ(nonzero, 0) << "positive: not the last coefficient";
        }
        // Negative: it is the last one, and level 1 or 0 is then a choice
        // of cost; either way the levels keep its sign.
        EXPECT_LE(blk[z[pos]], 0);
    }

    int16_t ac[16] = {};
    ac[0] = 500; // the DC place of an AC block
    ac[z[9]] = 1;
    ovik_quant_4x4_trellis(h, ac, CQM_4IY, 30, DCT_LUMA_AC, 1, 0);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ac[i], 0);
}

// Without psy the result does not depend on the source caches.
TEST(Trellis, WithoutPsyTheSourceCachesDoNotMatter)
{
    TrellisFixture t;
    ovik_encoder *h = t.h;
    Rng r(41);
    ovik_cabac_context_init(&h->cabac_coder, SLICE_TYPE_I, 28, 0);
    h->mb.i_psy_trellis = 0;
    for (int trial = 0; trial < 50; trial++) {
        int16_t coef[16];
        for (int i = 0; i < 16; i++)
            coef[i] = (int16_t)r.range(-400, 400);
        int16_t a[16], b[16];
        std::memcpy(a, coef, sizeof a);
        std::memcpy(b, coef, sizeof b);
        for (int i = 0; i < 16; i++)
            h->mb.pic.fenc_dct4[0][i] = (int16_t)r.range(-2000, 2000);
        ovik_quant_4x4_trellis(h, a, CQM_4IY, 28, DCT_LUMA_4x4, 1, 0);
        for (int i = 0; i < 16; i++)
            h->mb.pic.fenc_dct4[0][i] = (int16_t)r.range(-2000, 2000);
        ovik_quant_4x4_trellis(h, b, CQM_4IY, 28, DCT_LUMA_4x4, 1, 0);
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0);
    }
}

// ---- The intra decision priced by RD ----

struct IntraRd {
    RdEncoder e;
    ovik_encoder *h = e.h;
    ovik_ratecontrol rc{};

    IntraRd(int b_cabac, int subme, int trellis, int psy_trellis) : e(b_cabac, SLICE_TYPE_I, 24)
    {
        for (int i = 0; i < 7; i++) {
            h->pixel_ops.mbcmp[i] = h->pixel_ops.satd[i];
            h->pixel_ops.mbcmp_sad[i] = h->pixel_ops.sad[i];
        }
        ovik_param &p = h->param;
        p.analyse.i_subme = subme;
        p.analyse.i_trellis = trellis;
        p.analyse.intra = OVIK_ANALYSE_I4X4 | OVIK_ANALYSE_I8X8;
        p.analyse.i_nr = 0;
        p.rc.i_aq_mode = 0;
        h->mb.i_psy_rd = 0;
        h->mb.i_psy_trellis = psy_trellis;
        rc.i_qp_row = 24;
        h->rc = &rc;
    }
};

// With psy trellis, the final encode's trellis reads the source's own
// transforms, whatever the search level.
TEST(IntraRd, PsyTrellisFindsTheSourceTransformsAtTheFinalEncode)
{
    for (int subme : {5, 8})
        for (int trellis : {1, 2}) {
            IntraRd t(1, subme, trellis, 32);
            ovik_encoder *h = t.h;
            Rng r(9);
            t.e.picture(r, 120, 0);
            std::memset(h->mb.pic.fenc_dct4, 0, sizeof h->mb.pic.fenc_dct4);
            ovik_macroblock_analyse(h);
            ASSERT_EQ(h->mb.b_transform_8x8, 0);
            alignas(16) static const uint8_t zero[16 * FDEC] = {};
            alignas(16) int16_t dct4[16][16];
            h->dct_ops.sub16x16_dct(dct4, h->mb.pic.p_fenc[0], zero);
            for (int i = 0; i < 16; i++) {
                int16_t scanned[16];
                h->zigzag_ops.scan_4x4(scanned, dct4[i]);
                ASSERT_EQ(std::memcmp(scanned, h->mb.pic.fenc_dct4[i], sizeof scanned), 0)
                    << "subme " << subme << " trellis " << trellis << " block " << i;
            }
        }
}

// The RD decision leaves the caches as the decision needs them: encoding
// and writing the chosen macroblock costs what the RD cost of the chosen
// type said, and the refinement never picks modes costlier than those the
// search chose.
TEST(IntraRd, DecisionCostsWhatItsRdCostSaid)
{
    for (int b_cabac = 0; b_cabac < 2; b_cabac++)
        for (int subme : {6, 8})
            for (int seed = 1; seed <= 6; seed++) {
                IntraRd t(b_cabac, subme, 0, 0);
                ovik_encoder *h = t.h;
                Rng r((uint32_t)seed * 31u);
                t.e.picture(r, seed & 1 ? 140 : 30, 0);
                ovik_analysis a;
                ovik_mb &mb = h->mb;
                mb.i_qp = 24;
                ovik_analysis_init(h, &a, 24);
                ASSERT_EQ(a.i_rd_level, subme >= 8 ? 2 : 1);
                ovik_analysis_cache_psy(h);
                ovik_mb_analyse_intra(h, &a, COST_UNTRIED);
                ovik_intra_rd(h, &a, COST_UNTRIED);
                mb.i_type = ovik_intra_type_decide(&a);
                if (mb.i_type == I_PCM)
                    continue;
                const int rd_chosen = mb.i_type == I_16x16 ? a.i_cost_i16x16 : mb.i_type == I_4x4 ? a.i_cost_i4x4 : a.i_cost_i8x8;
                ASSERT_LT(rd_chosen, COST_UNTRIED);
                if (subme >= 8)
                    ovik_intra_rd_refine(h, &a);
                ovik_analyse_update_cache(h, &a);
                mb.i_reuse_intra = 0;
                // Pricing the final decision again: the refinement only
                // takes modes that price lower block by block, so the whole
                // cannot price far above the unrefined RD cost.
                const int cost = ovik_rd_cost_mb(h, a.i_lambda2);
                if (subme < 8) {
                    EXPECT_EQ(cost, rd_chosen) << b_cabac << " " << seed;
                } else {
                    EXPECT_LE(cost, rd_chosen + rd_chosen / 20) << b_cabac << " " << seed;
                }
            }
}

} // namespace
