// Whole encodes of ovik-spe with and without its SPE pool: the stream must
// not depend on where the full-pel search ran, for every method, and nothing
// but the stream may reach standard output.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "spe/spe.h"
#include "tests/encoder/encoder_fixture.h"
#include "tests/support/rng.h"

namespace {

constexpr int W = 96, H = 64, FRAMES = 5;

// A textured picture that moves by (3, -2) pixels a frame, so every P
// macroblock has a vector to find away from its predictors.
void fill(ovik_picture *pic, int t)
{
    static std::vector<uint8_t> texture;
    constexpr int TS = 256;
    if (texture.empty()) {
        test_rng r(77);
        texture.resize(TS * TS);
        for (int y = 0; y < TS; y++)
            for (int x = 0; x < TS; x++)
                texture[y * TS + x] = (uint8_t)((x * 7 + y * 3) % 200 + r.range(0, 40));
    }
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            pic->plane[0][y * pic->i_stride[0] + x] = texture[((y - 2 * t) & (TS - 1)) * TS + ((x + 3 * t) & (TS - 1))];
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < H / 2; y++)
            std::memset(pic->plane[p] + y * pic->i_stride[p], 100 + 20 * p, W / 2);
}

struct Encoded {
    std::vector<uint8_t> stream;
    int warnings;
};

Encoded encode(int me)
{
    ovik_param p;
    test_param(&p, W, H);
    p.rc.i_qp_constant = 26;
    p.analyse.i_subme = 5;
    p.analyse.i_me = me;
    p.i_bframes = 0;
    LogCapture log;
    log.attach(&p);
    p.i_log_level = OVIK_LOG_WARNING;
    Encoded e;
    ovik_encoder *h = ovik_encoder_open(&p);
    EXPECT_NE(h, nullptr) << log.all();
    if (!h)
        return e;
    ovik_picture pic, out;
    EXPECT_EQ(ovik_picture_alloc(&pic, OVIK_CSP_I420, W, H), 0);
    ovik_nal *nal;
    int i_nal;
    auto take = [&] {
        for (int i = 0; i < i_nal; i++) {
            e.stream.push_back((uint8_t)nal[i].i_type);
            e.stream.insert(e.stream.end(), nal[i].p_payload, nal[i].p_payload + nal[i].i_payload);
        }
    };
    ovik_encoder_headers(h, &nal, &i_nal);
    take();
    for (int t = 0; t < FRAMES; t++) {
        fill(&pic, t);
        pic.i_type = OVIK_TYPE_AUTO;
        pic.i_qpplus1 = 0;
        pic.i_pts = t;
        EXPECT_EQ(ovik_encoder_encode(h, &nal, &i_nal, &pic, &out), 0);
        take();
    }
    do {
        EXPECT_EQ(ovik_encoder_encode(h, &nal, &i_nal, nullptr, &out), 0);
        take();
    } while (i_nal > 0);
    ovik_encoder_close(h);
    ovik_picture_clean(&pic);
    e.warnings = 0;
    for (const auto &l : log.lines)
        e.warnings += l.first == OVIK_LOG_WARNING && l.second.find("the SPEs run only me=hex") != std::string::npos;
    return e;
}

TEST(SpeEncode, TheStreamDoesNotDependOnThePool)
{
    for (int me : {OVIK_ME_HEX, OVIK_ME_DIA, OVIK_ME_UMH, OVIK_ME_ESA}) {
        const Encoded alone = encode(me); // no pool: every search on this processor
        ovik_spe_pool_start(nullptr);
        const int jobs = handle_ctr;
        testing::internal::CaptureStdout();
        const Encoded pooled = encode(me);
        const std::string out = testing::internal::GetCapturedStdout();
        const int posted = handle_ctr - jobs;
        ovik_spe_pool_stop();

        SCOPED_TRACE(ovik_motion_est_names[me]);
        EXPECT_EQ(out, "");
        ASSERT_FALSE(alone.stream.empty());
        EXPECT_TRUE(pooled.stream == alone.stream);
        // The SPEs searched the hexagon's blocks; another method warned once
        // at open and posted no job.
        EXPECT_EQ(pooled.warnings, me == OVIK_ME_HEX ? 0 : 1);
        if (me == OVIK_ME_HEX)
            EXPECT_GT(posted, 0);
        else
            EXPECT_EQ(posted, 0);
    }
}

} // namespace
