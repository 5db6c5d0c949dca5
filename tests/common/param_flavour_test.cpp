/*
 * Checks ovik_param_default and the option name tables against values written out by hand. The
 * first test fills a record with junk bytes, applies the defaults and compares the fields through
 * one table of doubles, with separate checks for what does not fit a number: the log callback, the
 * statistics file names and the matrix lists. It then repeats the call over different junk and
 * compares the two records byte for byte. The second test walks each name table and checks its
 * words, their positions and the null pointer that ends it.
 */
#include "common/base.h"
#include "common/cpu.h"

#include <gtest/gtest.h>

#include <cstring>

// Every field of a fresh record, with its default; fields not listed here do not exist.
TEST(ParamDefault, EveryField)
{
    // A non-zero fill exposes members the function leaves unwritten: an untouched int would read
    // 0x5A5A5A5A, whereas zeroed memory would hide it behind the many defaults that are 0.
    ovik_param p;
    memset(&p, 0x5A, sizeof(p));
    ovik_param_default(&p);

#if OVIK_SPE
    const double intra = 0, inter = 0;
#else
    // The expected partition flags depend on the build: both are 0 when OVIK_SPE is set, and these
    // two masks apply otherwise.
    const double intra = 0x3, inter = 0x113;
#endif
    // One row type serves all fields because a double holds every 32-bit integer exactly. Pointers
    // are reduced to 0 for null and 1 for non-null. Float fields need an f suffix on wanted values
    // that are not exact in binary: 0.9f widened to double equals the stored float, but plain 0.9
    // does not. Values such as 1.0 and 20.0 are exact either way.
    struct {
        const char *name;
        double got, want;
    } fields[] = {
        {"cpu", (double)p.cpu, (double)ovik_cpu_detect()},
        {"i_threads", (double)p.i_threads, 1},
        {"b_deterministic", (double)p.b_deterministic, 1},
        {"i_width", (double)p.i_width, 0},
        {"i_height", (double)p.i_height, 0},
        {"i_csp", (double)p.i_csp, OVIK_CSP_I420},
        {"i_level_idc", (double)p.i_level_idc, -1},
        {"i_frame_total", (double)p.i_frame_total, 0},
        {"vui.i_sar_height", (double)p.vui.i_sar_height, 0},
        {"vui.i_sar_width", (double)p.vui.i_sar_width, 0},
        {"vui.i_overscan", (double)p.vui.i_overscan, 0},
        {"vui.i_vidformat", (double)p.vui.i_vidformat, 5},
        {"vui.b_fullrange", (double)p.vui.b_fullrange, 0},
        {"vui.i_colorprim", (double)p.vui.i_colorprim, 2},
        {"vui.i_transfer", (double)p.vui.i_transfer, 2},
        {"vui.i_colmatrix", (double)p.vui.i_colmatrix, 2},
        {"vui.i_chromaloc", (double)p.vui.i_chromaloc, 0},
        {"i_fps_num", (double)p.i_fps_num, 25},
        {"i_fps_den", (double)p.i_fps_den, 1},
        {"i_ref_frames", (double)p.i_ref_frames, 1},
        {"i_keyint", (double)p.i_keyint, 250},
        {"i_keyint_min", (double)p.i_keyint_min, 25},
        {"i_scenecut", (double)p.i_scenecut, 40},
        {"b_pre_scenecut", (double)p.b_pre_scenecut, 0},
        {"i_bframes", (double)p.i_bframes, 0},
        {"i_b_adapt", (double)p.i_b_adapt, 1},
        {"i_b_bias", (double)p.i_b_bias, 0},
        {"b_pyramid", (double)p.b_pyramid, 0},
        {"b_deblock", (double)p.b_deblock, 1},
        {"i_deblock_alpha", (double)p.i_deblock_alpha, 0},
        {"i_deblock_beta", (double)p.i_deblock_beta, 0},
        {"b_cabac", (double)p.b_cabac, 1},
        {"i_cabac_idc", (double)p.i_cabac_idc, 0},
        {"b_interlaced", (double)p.b_interlaced, 0},
        {"i_cqm", (double)p.i_cqm, OVIK_CQM_FLAT},
        {"psz_cqmfile", (double)(p.psz_cqmfile != nullptr), 0},
        {"p_log_private", (double)(p.p_log_private != nullptr), 0},
        {"i_log_level", (double)p.i_log_level, OVIK_LOG_INFO},
        {"psz_dump_yuv", (double)(p.psz_dump_yuv != nullptr), 0},
        {"analyse.intra", (double)p.analyse.intra, intra},
        {"analyse.inter", (double)p.analyse.inter, inter},
        {"analyse.b_8x8dct", (double)p.analyse.b_8x8dct, 0},
        {"analyse.b_weightb", (double)p.analyse.b_weightb, 0},
        {"analyse.i_direct", (double)p.analyse.i_direct, 1},
        {"analyse.i_direct_8x8", (double)p.analyse.i_direct_8x8, 1},
        {"analyse.i_chroma_qp_offset", (double)p.analyse.i_chroma_qp_offset, 0},
        {"analyse.i_me", (double)p.analyse.i_me, 1},
        {"analyse.i_me_range", (double)p.analyse.i_me_range, 16},
        {"analyse.i_mvrange", (double)p.analyse.i_mvrange, -1},
        {"analyse.i_mvrange_thread", (double)p.analyse.i_mvrange_thread, -1},
        {"analyse.i_subme", (double)p.analyse.i_subme, 6},
        {"analyse.b_chroma_me", (double)p.analyse.b_chroma_me, 1},
        {"analyse.b_mixed_refs", (double)p.analyse.b_mixed_refs, 0},
        {"analyse.i_trellis", (double)p.analyse.i_trellis, 0},
        {"analyse.b_fast_pskip", (double)p.analyse.b_fast_pskip, 1},
        {"analyse.b_dct_decimate", (double)p.analyse.b_dct_decimate, 1},
        {"analyse.i_nr", (double)p.analyse.i_nr, 0},
        {"analyse.f_psy_rd", p.analyse.f_psy_rd, 1.0},
        {"analyse.f_psy_trellis", p.analyse.f_psy_trellis, 0.0},
        {"analyse.i_deadzone[0]", (double)p.analyse.i_deadzone[0], 21},
        {"analyse.i_deadzone[1]", (double)p.analyse.i_deadzone[1], 11},
        {"analyse.b_psnr", (double)p.analyse.b_psnr, 1},
        {"analyse.b_ssim", (double)p.analyse.b_ssim, 1},
        {"rc.i_method", (double)p.rc.i_method, -1},
        {"rc.i_qp_constant", (double)p.rc.i_qp_constant, 26},
        {"rc.i_qpmin", (double)p.rc.i_qpmin, 10},
        {"rc.i_qpmax", (double)p.rc.i_qpmax, 51},
        {"rc.i_qpstep", (double)p.rc.i_qpstep, 4},
        {"rc.i_bitrate", (double)p.rc.i_bitrate, 0},
        {"rc.f_crf", p.rc.f_crf, 0.0},
        {"rc.f_ratetol", p.rc.f_ratetol, 1.0},
        {"rc.i_vbv_maxrate", (double)p.rc.i_vbv_maxrate, 0},
        {"rc.i_vbv_bufsize", (double)p.rc.i_vbv_bufsize, 0},
        {"rc.f_vbv_init", p.rc.f_vbv_init, 0.9f},
        {"rc.f_ip_ratio", p.rc.f_ip_ratio, 1.4f},
        {"rc.f_pb_ratio", p.rc.f_pb_ratio, 1.3f},
        {"rc.i_aq_mode", (double)p.rc.i_aq_mode, 1},
        {"rc.f_aq_strength", p.rc.f_aq_strength, 1.0},
        {"rc.b_stat_write", (double)p.rc.b_stat_write, 0},
        {"rc.b_stat_read", (double)p.rc.b_stat_read, 0},
        {"rc.f_qcomp", p.rc.f_qcomp, 0.6f},
        {"rc.f_qblur", p.rc.f_qblur, 0.5f},
        {"rc.f_cplxblur", p.rc.f_cplxblur, 20.0},
        {"rc.zones", (double)(p.rc.zones != nullptr), 0},
        {"rc.i_zones", (double)p.rc.i_zones, 0},
        {"rc.psz_zones", (double)(p.rc.psz_zones != nullptr), 0},
        {"b_aud", (double)p.b_aud, 0},
        {"b_repeat_headers", (double)p.b_repeat_headers, 1},
        {"i_sps_id", (double)p.i_sps_id, 0},
    };
    // EXPECT rather than ASSERT, so one run names each field that is off.
    for (auto &f : fields)
        EXPECT_EQ(f.got, f.want) << f.name;

    EXPECT_EQ(p.pf_log, ovik_log_default);
    EXPECT_STREQ(p.rc.psz_stat_out, "ovik_2pass.log");
    // EXPECT_EQ on char pointers compares addresses, so equal text at two addresses would fail
    // here.
    EXPECT_EQ(p.rc.psz_stat_in, p.rc.psz_stat_out); // one text
    // The two arrays run in parallel: the 4x4 lists have 16 entries and the 8x8 lists 64. A list
    // added to one needs its size added to the other and the loop bound raised.
    const uint8_t *lists[] = {p.cqm4iy, p.cqm4ic, p.cqm4py, p.cqm4pc, p.cqm8iy, p.cqm8py};
    const int sizes[] = {16, 16, 16, 16, 64, 64};
    for (int l = 0; l < 6; l++)
        for (int k = 0; k < sizes[l]; k++)
            EXPECT_EQ(lists[l][k], 16) << "list " << l << " entry " << k;

    // Padding and all: a fresh record does not depend on what the memory held.
    ovik_param q;
    // The fill must differ from the first one. A padding byte the function skips then holds 0x5A
    // in p and 0xC3 in q, and the memcmp fails.
    memset(&q, 0xC3, sizeof(q));
    ovik_param_default(&q);
    // The comparison covers pointer members too, so the default file name must have the same
    // address on each call; a fresh copy per call would break this.
    EXPECT_EQ(memcmp(&p, &q, sizeof(p)), 0);
}

// Position matters as much as spelling. The defaults in the test above can be read against these
// tables: 5 for vui.i_vidformat is the index of "undef", and 1 for analyse.i_me that of "hex".
TEST(ParamDefault, NameTables)
{
    // The words leave out the closing null pointer, which is checked after the loop. Empty strings
    // are real entries that keep later words at their index: without the one at 3, "bt470m" would
    // move from 4 to 3.
    struct {
        const char *const *table;
        std::vector<const char *> words;
    } tables[] = {
        {ovik_overscan_names, {"undef", "show", "crop"}},
        {ovik_vidformat_names, {"component", "pal", "ntsc", "secam", "mac", "undef"}},
        {ovik_fullrange_names, {"off", "on"}},
        {ovik_colorprim_names, {"", "bt709", "undef", "", "bt470m", "bt470bg", "smpte170m", "smpte240m", "film"}},
        {ovik_transfer_names,
         {"", "bt709", "undef", "", "bt470m", "bt470bg", "smpte170m", "smpte240m", "linear", "log100", "log316"}},
        {ovik_colmatrix_names,
         {"GBR", "bt709", "undef", "", "fcc", "bt470bg", "smpte170m", "smpte240m", "YCgCo"}},
        {ovik_direct_pred_names, {"none", "spatial", "temporal", "auto"}},
        {ovik_motion_est_names, {"dia", "hex", "umh", "esa", "tesa"}},
    };
    for (auto &t : tables) {
        // Declared outside the loop because its final value is used below: for
        // ovik_fullrange_names it ends at 2, and entry 2 must be null.
        size_t i = 0;
        for (; i < t.words.size(); i++)
            EXPECT_STREQ(t.table[i], t.words[i]) << t.words[1] << " " << i;
        // Loops that run until a null name, like the one in param_keys_test.cpp, depend on this
        // end mark. The second word labels the failure because the first is empty in some tables.
        EXPECT_EQ(t.table[i], nullptr) << t.words[1];
    }
}
