// Whole encodes with and without the AltiVec variants give the same stream
// and the same reconstruction: every vector primitive the encoder reaches is
// exercised on the buffers, alignments and value ranges of real use.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ovik.h"
#include "support/coef_support.h"
#include "tests/common/altivec/altivec_support.h"

namespace {

constexpr int W = 96, H = 64, FRAMES = 6;

// A picture of smooth ramps (left) and texture (right), moving by a few pels a frame, with noise, so that intra
// and inter prediction, every transform and the loop filter all have work.
void draw(ovik_picture &pic, int t, coef_rng &rng)
{
    for (int p = 0; p < 3; p++) {
        const int w = p ? W / 2 : W, h = p ? H / 2 : H;
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                const int u = x + 3 * t, v = y + t;
                int s;
                if (x < w / 2) {
                    // Smooth ramps, where the plane predictor wins.
                    s = 30 + 2 * u + 3 * v / 2 + rng.range(-1, 1);
                } else {
                    s = ((u * 7) ^ (v * 5)) & 63;
                    s += (u / 9 + v / 7) % 2 ? 120 : 40;
                    s += rng.range(-6, 6);
                }
                s += 20 * p;
                pic.plane[p][y * pic.i_stride[p] + x] = (uint8_t)(s < 0 ? 0 : s > 255 ? 255 : s);
            }
        }
    }
}

struct encoded {
    std::vector<uint8_t> stream, recon;
    bool opened = false;
};

encoded encode(uint32_t cpu, const char *const (*opts)[2])
{
    encoded out;
    ovik_param p;
    ovik_param_default(&p);
    p.i_log_level = OVIK_LOG_NONE;
    p.i_width = W;
    p.i_height = H;
    for (int i = 0; opts[i][0]; i++)
        if (ovik_param_parse(&p, opts[i][0], opts[i][1]) != 0)
            return out;
    // The reconstruction dump makes even frames that nothing references go
    // through the loop filter.
    std::string dump = testing::TempDir() + "encode_altivec_fdec.yuv";
    p.psz_dump_yuv = &dump[0];
    p.cpu = cpu;
    ovik_encoder *h = ovik_encoder_open(&p);
    if (!h)
        return out;
    out.opened = true;
    auto take = [&](ovik_nal *nal, int n) {
        for (int i = 0; i < n; i++) {
            out.stream.insert(out.stream.end(), {(uint8_t)nal[i].i_ref_idc, (uint8_t)nal[i].i_type});
            out.stream.insert(out.stream.end(), nal[i].p_payload, nal[i].p_payload + nal[i].i_payload);
        }
    };
    auto keep_recon = [&](const ovik_picture &r) {
        for (int pl = 0; pl < 3; pl++)
            for (int y = 0; y < (pl ? H / 2 : H); y++)
                out.recon.insert(out.recon.end(), r.plane[pl] + y * r.i_stride[pl],
                                 r.plane[pl] + y * r.i_stride[pl] + (pl ? W / 2 : W));
    };
    ovik_nal *nal;
    int n;
    ovik_encoder_headers(h, &nal, &n);
    take(nal, n);
    ovik_picture pic;
    EXPECT_EQ(ovik_picture_alloc(&pic, OVIK_CSP_I420, W, H), 0);
    coef_rng rng(51);
    for (int t = 0; t < FRAMES; t++) {
        draw(pic, t, rng);
        pic.i_pts = t;
        pic.i_type = 0;
        pic.i_qpplus1 = 0;
        ovik_picture rec;
        EXPECT_EQ(ovik_encoder_encode(h, &nal, &n, &pic, &rec), 0);
        take(nal, n);
        if (n)
            keep_recon(rec);
    }
    for (;;) {
        ovik_picture rec;
        if (ovik_encoder_encode(h, &nal, &n, nullptr, &rec) != 0 || n == 0)
            break;
        take(nal, n);
        keep_recon(rec);
    }
    ovik_picture_clean(&pic);
    ovik_encoder_close(h);
    remove(dump.c_str());
    return out;
}

TEST(EncodeAltivec, StreamsAndReconstructionsEqualPortable)
{
    SKIP_WITHOUT_ALTIVEC();
    // Intra-only CAVLC with the 4x4 and 8x8 transforms, both scan orders,
    // custom matrices and the loop filter at low and high QP; then settings
    // with P frames and CABAC.
#define OVIK_INTRA_CAVLC {"keyint", "1"}, {"cabac", "0"}, {"subme", "5"}, {"psy-rd", "0:0"}
    const char *const intra4x4[][2] = {OVIK_INTRA_CAVLC, {"qp", "26"}, {nullptr, nullptr}};
    const char *const intra8x8[][2] = {OVIK_INTRA_CAVLC, {"qp", "20"}, {"8x8dct", "1"}, {nullptr, nullptr}};
    const char *const cqm[][2] = {OVIK_INTRA_CAVLC, {"qp", "12"}, {"cqm", "jvt"}, {"8x8dct", "1"}, {nullptr, nullptr}};
    const char *const field[][2] = {OVIK_INTRA_CAVLC, {"qp", "30"}, {"interlaced", "1"}, {nullptr, nullptr}};
    const char *const coarse[][2] = {OVIK_INTRA_CAVLC, {"qp", "44"}, {nullptr, nullptr}};
#undef OVIK_INTRA_CAVLC
    const char *const inter[][2] = {
        {"qp", "26"}, {"cabac", "0"}, {"subme", "5"}, {"psy-rd", "0:0"}, {nullptr, nullptr}};
    const char *const inter_sad[][2] = {{"qp", "34"}, {"subme", "1"}, {"8x8dct", "1"}, {nullptr, nullptr}};
    const char *const defaults[][2] = {{"qp", "26"}, {nullptr, nullptr}};
    const struct {
        const char *name;
        const char *const (*opts)[2];
    } cases[] = {{"intra 4x4", intra4x4}, {"intra 8x8", intra8x8}, {"jvt cqm", cqm},
                 {"field", field},        {"coarse", coarse},      {"inter", inter},
                 {"inter sad", inter_sad}, {"defaults", defaults}};
    int compared = 0;
    for (auto &c : cases) {
        const encoded plain = encode(0, c.opts);
        const encoded vec = encode(OVIK_CPU_ALTIVEC, c.opts);
        ASSERT_EQ(plain.opened, vec.opened) << c.name;
        if (!plain.opened)
            continue; // settings this encoder does not take yet
        compared++;
        EXPECT_FALSE(plain.stream.empty()) << c.name;
        EXPECT_EQ(plain.stream, vec.stream) << c.name;
        EXPECT_EQ(plain.recon, vec.recon) << c.name;
    }
    EXPECT_GE(compared, 5);
}

} // namespace
