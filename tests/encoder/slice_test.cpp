// The row filter one macroblock row behind the slice writer: the line
// counts it publishes to other frame threads, the rows whose squared
// error it measures, which must tile the picture exactly once, and which
// frames it deblocks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "encoder/slice.h"

namespace {

void quiet(void *, int, const char *, va_list) {}

ovik_encoder *open_encoder(int width, int height, int threads, int b_psnr, int b_ssim = 0)
{
    ovik_param p;
    ovik_param_default(&p);
    p.i_log_level = OVIK_LOG_INFO; // below it the statistics are off
    p.pf_log = quiet;
    p.i_width = width;
    p.i_height = height;
    p.i_threads = threads;
    p.b_cabac = 0;
    p.analyse.i_subme = 5;
    p.analyse.f_psy_rd = 0.0f;
    p.analyse.i_trellis = 0;
    p.analyse.b_psnr = b_psnr;
    p.analyse.b_ssim = b_ssim;
    p.i_keyint = 1;
    p.i_bframes = 0;
    p.rc.i_method = OVIK_RC_CQP;
    p.rc.i_aq_mode = 0;
    return ovik_encoder_open(&p);
}

} // namespace

TEST(RowFilter, PublishedLineCounts)
{
    struct Case {
        int height, threads, b_kept;
        std::vector<int> lines; // after the calls for rows 0, 1, ..., the height in rows
    } cases[] = {
        {16, 2, 1, {-1, 10016}},             // one macroblock: nothing, then the whole frame
        {48, 2, 1, {-1, -8, 8, 10048}},      // 24 lines behind the row being started
        {48, 2, 0, {-1, -1, -1, -1}},        // not a reference: nobody waits for it
        {48, 1, 1, {-1, -1, -1, -1}},        // one thread: nobody to tell
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " " + std::to_string(c.threads) + " " + std::to_string(c.b_kept));
        ovik_encoder *h = open_encoder(16, c.height, c.threads, 0);
        ASSERT_NE(h, nullptr);
        h->fdec->b_reference_kept = c.b_kept;
        h->fdec->i_lines_done = -1;
        h->sh.i_disable_deblocking_filter_idc = 1;
        for (int y = 0; y <= c.height / 16; y++) {
            ovik_fdec_filter_row(h, y);
            EXPECT_EQ(h->fdec->i_lines_done, c.lines[y]) << "row " << y;
        }
        h->fdec->b_reference_kept = 0;
        ovik_encoder_close(h);
    }
}

TEST(RowFilter, MeasuredRowsTileThePicture)
{
    // Source all 0, reconstruction 1 in luma, 2 and 3 in chroma: the squared
    // errors count every sample once, whatever the height.
    for (int height : {16, 32, 48, 80, 144}) {
        SCOPED_TRACE(height);
        ovik_encoder *h = open_encoder(32, height, 1, 1);
        ASSERT_NE(h, nullptr);
        ovik_frame *fenc = ovik_frame_pop_unused(h);
        ASSERT_NE(fenc, nullptr);
        h->fenc = fenc;
        for (int k = 0; k < 3; k++) {
            const int w = k ? 16 : 32, rows = k ? height / 2 : height;
            for (int y = 0; y < rows; y++) {
                std::memset(fenc->plane[k] + y * fenc->i_stride[k], 0, w);
                std::memset(h->fdec->plane[k] + y * h->fdec->i_stride[k], 1 + k, w);
            }
        }
        h->sh.i_disable_deblocking_filter_idc = 1;
        std::memset(&h->stat.frame, 0, sizeof(h->stat.frame));
        for (int y = 0; y <= height / 16; y++)
            ovik_fdec_filter_row(h, y);
        EXPECT_EQ(h->stat.frame.i_ssd[0], 32 * height * 1);
        EXPECT_EQ(h->stat.frame.i_ssd[1], 16 * height / 2 * 4);
        EXPECT_EQ(h->stat.frame.i_ssd[2], 16 * height / 2 * 9);
        ovik_frame_push_unused(h, fenc);
        h->fenc = nullptr;
        ovik_encoder_close(h);
    }
}

TEST(RowFilter, FrameNotKeptIsDeblockedWhenShownOrMeasured)
{
    // Nothing reads a frame that is not kept but the dump and the PSNR and
    // SSIM sums, which must see the picture a decoder shows; with none of
    // them the filter is skipped.
    struct Case {
        int b_kept, b_psnr, b_ssim, b_dump, b_filtered;
    } const cases[] = {
        {0, 0, 0, 0, 0}, {0, 1, 0, 0, 1}, {0, 0, 1, 0, 1}, {0, 0, 0, 1, 1}, {1, 0, 0, 0, 1},
    };
    const int width = 48, height = 32;
    char dump[] = "unused.yuv"; // the row filter only asks whether there is one
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kept " << c.b_kept << " psnr " << c.b_psnr << " ssim " << c.b_ssim
                                        << " dump " << c.b_dump);
        ovik_encoder *h = open_encoder(width, height, 1, c.b_psnr, c.b_ssim);
        ASSERT_NE(h, nullptr);
        ovik_frame *fenc = ovik_frame_pop_unused(h);
        ASSERT_NE(fenc, nullptr);
        h->fenc = fenc;
        h->fdec->b_reference_kept = c.b_kept;
        h->param.psz_dump_yuv = c.b_dump ? dump : nullptr;
        h->sh.i_type = SLICE_TYPE_I;
        h->sh.i_disable_deblocking_filter_idc = 0;
        ovik_macroblock_slice_init(h);
        // Intra macroblocks at QP 40 over a checkerboard of 4x4 blocks 6
        // apart: every edge is filtered.
        std::memset(h->mb.type, I_4x4, (size_t)h->mb.i_mb_count);
        std::memset(h->mb.qp, 40, (size_t)h->mb.i_mb_count);
        std::memset(h->mb.transform_8x8, 0, (size_t)h->mb.i_mb_count);
        std::memset(h->mb.nnz, 0, sizeof(*h->mb.nnz) * (size_t)h->mb.i_mb_count);
        std::vector<uint8_t> before[3];
        for (int k = 0; k < 3; k++) {
            const int w = k ? width / 2 : width, rows = k ? height / 2 : height;
            for (int y = 0; y < rows; y++)
                for (int x = 0; x < w; x++) {
                    h->fdec->plane[k][y * h->fdec->i_stride[k] + x] = (uint8_t)(100 + 6 * ((x / 4 + y / 4) & 1));
                    fenc->plane[k][y * fenc->i_stride[k] + x] = 100;
                    before[k].push_back(h->fdec->plane[k][y * h->fdec->i_stride[k] + x]);
                }
        }
        std::memset(&h->stat.frame, 0, sizeof(h->stat.frame));
        for (int y = 0; y <= height / 16; y++)
            ovik_fdec_filter_row(h, y);
        bool changed = false;
        for (int k = 0; k < 3; k++) {
            const int w = k ? width / 2 : width, rows = k ? height / 2 : height;
            for (int y = 0; y < rows; y++)
                changed |= std::memcmp(h->fdec->plane[k] + y * h->fdec->i_stride[k], before[k].data() + y * w,
                                       (size_t)w) != 0;
        }
        EXPECT_EQ(changed, (bool)c.b_filtered);
        h->param.psz_dump_yuv = nullptr;
        h->fdec->b_reference_kept = 0;
        ovik_frame_push_unused(h, fenc);
        h->fenc = nullptr;
        ovik_encoder_close(h);
    }
}
