/*
 * Checks how ovik_param_parse, ovik_atobool and ovik_param2string turn option texts into an
 * ovik_param and back into one line of text. The parsing half runs on a table: each row is parsed
 * into a struct of defaults, the row's own function edits a second struct of defaults, and the two
 * must then match byte for byte, text fields apart. The second half sets options, fetches the
 * summary through a helper that also frees it, and compares the wording exactly. Tests build their
 * own structs; the kept texts, the table and, on AltiVec builds, the captured warnings are what
 * outlives a test body.
 */
#include "common/base.h"
#include "common/cpu.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <deque>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Where the probe finds no vector unit, the ovik build on PowerPC drops the
// AltiVec flag that "asm" asks for; elsewhere the flag is only carried.
uint32_t kept_cpu(uint32_t flags)
{
#if HAVE_ALTIVEC
    // The probe is asked at run time, so one binary expects different values on different
    // machines: kept_cpu(0x6) is 0x6 where AltiVec is found and 0x2 where it is not.
    if (!(ovik_cpu_detect() & OVIK_CPU_ALTIVEC))
        return flags & ~OVIK_CPU_ALTIVEC;
#endif
    return flags;
}

// Texts that live as long as the test program (the case table points to them).
const char *keep(std::string s)
{
    // A deque leaves its existing elements in place when one is added at the end. In a vector,
    // growth would move the strings, and with them the characters of short ones, so the pointers
    // handed out earlier would dangle.
    static std::deque<std::string> kept;
    kept.push_back(std::move(s));
    return kept.back().c_str();
}

// "first,first+1,..." with n entries.
std::string list_string(int n, int first = 1)
{
    // The comma goes before each entry but the first, so there is no trailing one: list_string(3,
    // 10) gives "10,11,12", and n = 0 gives an empty string. Rows that test a trailing comma or a
    // bad entry glue it on themselves.
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string(first + i);
    return s;
}

// The form to use where a row needs a plain pointer. Calling c_str() on the temporary from
// list_string would leave the row pointing at freed memory once the table is built.
const char *list_text(int n, int first = 1)
{
    return keep(list_string(n, first));
}

// Writes as bytes the numbers that list_string writes as text, so a row passes the same n and
// first to both. The cast would wrap above 255; the largest value in use is 83, from 64 entries
// starting at 20. Entries past n keep their defaults, which is how rows with a short list show
// where reading stopped.
void fill_list(uint8_t *list, int n, int first = 1)
{
    for (int i = 0; i < n; i++)
        list[i] = (uint8_t)(first + i);
}

// Gives the address of the i-th text pointer rather than its value, so that the caller can clear
// it in the struct. Index 5 and up gives nullptr, which ends the caller's loop. A text field that
// the parser can set must be listed here; otherwise the byte comparison would compare its address
// and fail although the texts agree.
char **text_fields(ovik_param &p, int i)
{
    char **fields[] = {&p.psz_cqmfile, &p.psz_dump_yuv, &p.rc.psz_stat_out, &p.rc.psz_stat_in, &p.rc.psz_zones};
    return i < 5 ? fields[i] : nullptr;
}

// One call of the parser and its outcome. A null value stands for an option given without one, and
// a null name is itself a tested input. The function is given for refused values too, because the
// parser may store what it read before it refuses: "sar" with "16x11" returns -2 and yet leaves
// the width at 16.
struct parse_case {
    const char *name, *value;
    int result;
    std::function<void(ovik_param &)> want; // the changes from the defaults
};

// clang-format off
const std::vector<parse_case> &cases()
{
    // Built on the first call, which is also when the generated lists are made. Rows don't depend
    // on each other, as each starts from defaults. A result of -1 means an unknown name, -2 a
    // refused value. Some expectations follow from the defaults 250 and 25 for keyint and its
    // minimum: "10" pulls the minimum down to 10, " +300" leaves it alone. For fps, "-25" leaves
    // -24999, which is what -25000 plus a half gives when cut towards zero. The row for 0xFFFFFFFB
    // can skip kept_cpu, since bit 0x4 is already clear in it.
    static const std::vector<parse_case> table = {
        // Flags, missing values and negation.
        {"8x8dct", nullptr, 0, [](ovik_param &p) { p.analyse.b_8x8dct = 1; }},
        {"cabac", nullptr, 0, [](ovik_param &) {}},
        {"cabac", "yes", 0, [](ovik_param &) {}},
        {"cabac", "0", 0, [](ovik_param &p) { p.b_cabac = 0; }},
        {"cabac", "False", -2, [](ovik_param &p) { p.b_cabac = 0; }}, // case matters
        {"no-cabac", nullptr, 0, [](ovik_param &p) { p.b_cabac = 0; }},
        {"nocabac", nullptr, 0, [](ovik_param &p) { p.b_cabac = 0; }},
        {"no-cabac", "false", 0, [](ovik_param &) {}},
        {"no-cabac", "maybe", -2, [](ovik_param &) {}},
        {"no_cabac", "=1", 0, [](ovik_param &p) { p.b_cabac = 0; }},
        {"b_pyramid", "1", 0, [](ovik_param &p) { p.b_pyramid = 1; }},
        {"non-deterministic", nullptr, 0, [](ovik_param &p) { p.b_deterministic = 0; }},
        {"deterministic", "no", 0, [](ovik_param &p) { p.b_deterministic = 0; }},
        {"no-non-deterministic", nullptr, -1, [](ovik_param &) {}},
        {"bframes", nullptr, -2, [](ovik_param &) {}},
        {"pre-scenecut", nullptr, 0, [](ovik_param &p) { p.b_pre_scenecut = 1; }},
        {"interlaced", "true", 0, [](ovik_param &p) { p.b_interlaced = 1; }},
        {"weightb", "1", 0, [](ovik_param &p) { p.analyse.b_weightb = 1; }},
        {"weight-b", "1", 0, [](ovik_param &p) { p.analyse.b_weightb = 1; }},
        {"no-chroma-me", nullptr, 0, [](ovik_param &p) { p.analyse.b_chroma_me = 0; }},
        {"mixed-refs", nullptr, 0, [](ovik_param &p) { p.analyse.b_mixed_refs = 1; }},
        {"no-fast-pskip", nullptr, 0, [](ovik_param &p) { p.analyse.b_fast_pskip = 0; }},
        {"no-dct-decimate", nullptr, 0, [](ovik_param &p) { p.analyse.b_dct_decimate = 0; }},
        {"no-psnr", nullptr, 0, [](ovik_param &p) { p.analyse.b_psnr = 0; }},
        {"no-ssim", nullptr, 0, [](ovik_param &p) { p.analyse.b_ssim = 0; }},
        {"aud", nullptr, 0, [](ovik_param &p) { p.b_aud = 1; }},
        {"global-header", nullptr, 0, [](ovik_param &p) { p.b_repeat_headers = 0; }},
        {"repeat-headers", "0", 0, [](ovik_param &p) { p.b_repeat_headers = 0; }},
        {"nf", nullptr, 0, [](ovik_param &p) { p.b_deblock = 0; }},
        // Integers: automatic base, the whole text, the range of int.
        {"keyint", "10", 0, [](ovik_param &p) { p.i_keyint = p.i_keyint_min = 10; }},
        {"min-keyint", "300", 0, [](ovik_param &p) { p.i_keyint = p.i_keyint_min = 300; }},
        {"keyint-min", "5", 0, [](ovik_param &p) { p.i_keyint_min = 5; }},
        {"keyint", "010", 0, [](ovik_param &p) { p.i_keyint = p.i_keyint_min = 8; }},
        {"keyint", "0x10", 0, [](ovik_param &p) { p.i_keyint = p.i_keyint_min = 16; }},
        {"keyint", " +300", 0, [](ovik_param &p) { p.i_keyint = 300; }},
        {"keyint", "10 ", -2, [](ovik_param &p) { p.i_keyint = p.i_keyint_min = 10; }},
        {"keyint", "", -2, [](ovik_param &p) { p.i_keyint = p.i_keyint_min = 0; }},
        {"keyint", "4294967296", -2, [](ovik_param &p) { p.i_keyint = 2147483647; }},
        {"keyint", "-99999999999999999999", -2, [](ovik_param &p) { p.i_keyint = p.i_keyint_min = -2147483647 - 1; }},
        {"keyint", "2147483647", 0, [](ovik_param &p) { p.i_keyint = 2147483647; }},
        {"threads", "auto", 0, [](ovik_param &p) { p.i_threads = 0; }},
        {"threads", "4", 0, [](ovik_param &p) { p.i_threads = 4; }},
        {"ref", "3", 0, [](ovik_param &p) { p.i_ref_frames = 3; }},
        {"frameref", "5", 0, [](ovik_param &p) { p.i_ref_frames = 5; }},
        {"scenecut", "-1", 0, [](ovik_param &p) { p.i_scenecut = -1; }},
        {"bframes", "3", 0, [](ovik_param &p) { p.i_bframes = 3; }},
        {"b-adapt", "2", 0, [](ovik_param &p) { p.i_b_adapt = 2; }},
        {"b-adapt", "false", 0, [](ovik_param &p) { p.i_b_adapt = 0; }},
        {"b-adapt", nullptr, 0, [](ovik_param &) {}},
        {"no-b-adapt", "2", -2, [](ovik_param &p) { p.i_b_adapt = 0; }},
        {"b-bias", "-20", 0, [](ovik_param &p) { p.i_b_bias = -20; }},
        {"cabac-idc", "2", 0, [](ovik_param &p) { p.i_cabac_idc = 2; }},
        {"log", "-1", 0, [](ovik_param &p) { p.i_log_level = -1; }},
        {"direct-8x8", "-1", 0, [](ovik_param &p) { p.analyse.i_direct_8x8 = -1; }},
        {"chroma-qp-offset", "-3", 0, [](ovik_param &p) { p.analyse.i_chroma_qp_offset = -3; }},
        {"merange", "32", 0, [](ovik_param &p) { p.analyse.i_me_range = 32; }},
        {"me-range", "8", 0, [](ovik_param &p) { p.analyse.i_me_range = 8; }},
        {"mvrange", "128", 0, [](ovik_param &p) { p.analyse.i_mvrange = 128; }},
        {"mv-range", "64", 0, [](ovik_param &p) { p.analyse.i_mvrange = 64; }},
        {"mvrange-thread", "24", 0, [](ovik_param &p) { p.analyse.i_mvrange_thread = 24; }},
        {"mv_range_thread", "12", 0, [](ovik_param &p) { p.analyse.i_mvrange_thread = 12; }},
        {"subme", "9", 0, [](ovik_param &p) { p.analyse.i_subme = 9; }},
        {"subq", "1", 0, [](ovik_param &p) { p.analyse.i_subme = 1; }},
        {"trellis", "2", 0, [](ovik_param &p) { p.analyse.i_trellis = 2; }},
        {"deadzone-inter", "6", 0, [](ovik_param &p) { p.analyse.i_deadzone[0] = 6; }},
        {"deadzone-intra", "7", 0, [](ovik_param &p) { p.analyse.i_deadzone[1] = 7; }},
        {"nr", "250", 0, [](ovik_param &p) { p.analyse.i_nr = 250; }},
        {"qpmin", "5", 0, [](ovik_param &p) { p.rc.i_qpmin = 5; }},
        {"qp-min", "6", 0, [](ovik_param &p) { p.rc.i_qpmin = 6; }},
        {"qpmax", "40", 0, [](ovik_param &p) { p.rc.i_qpmax = 40; }},
        {"qp_max", "41", 0, [](ovik_param &p) { p.rc.i_qpmax = 41; }},
        {"qpstep", "2", 0, [](ovik_param &p) { p.rc.i_qpstep = 2; }},
        {"qp-step", "3", 0, [](ovik_param &p) { p.rc.i_qpstep = 3; }},
        {"vbv-maxrate", "2000", 0, [](ovik_param &p) { p.rc.i_vbv_maxrate = 2000; }},
        {"vbv-bufsize", "1500", 0, [](ovik_param &p) { p.rc.i_vbv_bufsize = 1500; }},
        {"aq-mode", "0", 0, [](ovik_param &p) { p.rc.i_aq_mode = 0; }},
        {"sps-id", "3", 0, [](ovik_param &p) { p.i_sps_id = 3; }},
        {"chromaloc", "3", 0, [](ovik_param &p) { p.vui.i_chromaloc = 3; }},
        {"chromaloc", "6", -2, [](ovik_param &p) { p.vui.i_chromaloc = 6; }},
        {"chromaloc", "-1", -2, [](ovik_param &p) { p.vui.i_chromaloc = -1; }},
        {"chromaloc", "x", -2, [](ovik_param &) {}},
        {"pass", "1", 0, [](ovik_param &p) { p.rc.b_stat_write = 1; }},
        {"pass", "5", 0, [](ovik_param &p) { p.rc.b_stat_write = 1; p.rc.b_stat_read = 2; }},
        {"pass", "-1", 0, [](ovik_param &) {}},
        // Rate-control methods.
        {"qp", "20", 0, [](ovik_param &p) { p.rc.i_qp_constant = 20; p.rc.i_method = OVIK_RC_CQP; }},
        {"qp_constant", "20", 0, [](ovik_param &p) { p.rc.i_qp_constant = 20; p.rc.i_method = OVIK_RC_CQP; }},
        {"qp-constant", "=0", 0, [](ovik_param &p) { p.rc.i_qp_constant = 0; p.rc.i_method = OVIK_RC_CQP; }},
        {"qp", "x", -2, [](ovik_param &p) { p.rc.i_qp_constant = 0; p.rc.i_method = OVIK_RC_CQP; }},
        {"crf", "18.5", 0, [](ovik_param &p) { p.rc.f_crf = 18.5f; p.rc.i_method = OVIK_RC_CRF; }},
        {"bitrate", "1000", 0, [](ovik_param &p) { p.rc.i_bitrate = 1000; p.rc.i_method = OVIK_RC_ABR; }},
        // Reals, in single precision.
        {"ratetol", "infinite", 0, [](ovik_param &p) { p.rc.f_ratetol = 1e9f; }},
        {"ratetol", "2.5", 0, [](ovik_param &p) { p.rc.f_ratetol = 2.5f; }},
        {"vbv-init", "0.5", 0, [](ovik_param &p) { p.rc.f_vbv_init = 0.5f; }},
        {"ipratio", "1.5", 0, [](ovik_param &p) { p.rc.f_ip_ratio = 1.5f; }},
        {"ip-factor", "1.25", 0, [](ovik_param &p) { p.rc.f_ip_ratio = 1.25f; }},
        {"pbratio", "1.1", 0, [](ovik_param &p) { p.rc.f_pb_ratio = 1.1f; }},
        {"pb-factor", "1.2", 0, [](ovik_param &p) { p.rc.f_pb_ratio = 1.2f; }},
        {"aq-strength", "0.8", 0, [](ovik_param &p) { p.rc.f_aq_strength = 0.8f; }},
        {"qcomp", "0.7", 0, [](ovik_param &p) { p.rc.f_qcomp = 0.7f; }},
        {"qblur", "0.25", 0, [](ovik_param &p) { p.rc.f_qblur = 0.25f; }},
        {"cplxblur", "10", 0, [](ovik_param &p) { p.rc.f_cplxblur = 10.0f; }},
        {"cplx-blur", "1e-3", 0, [](ovik_param &p) { p.rc.f_cplxblur = 1e-3f; }},
        {"qcomp", "0.7x", -2, [](ovik_param &p) { p.rc.f_qcomp = 0.7f; }},
        {"qcomp", "1e39", -2, [](ovik_param &p) { p.rc.f_qcomp = HUGE_VALF; }},
        // NaN and infinities are no setting: refused, whatever the key.
        {"qcomp", "inf", -2, [](ovik_param &p) { p.rc.f_qcomp = HUGE_VALF; }},
        {"crf", "nan", -2, [](ovik_param &p) { p.rc.f_crf = NAN; p.rc.i_method = OVIK_RC_CRF; }},
        {"ipratio", "-inf", -2, [](ovik_param &p) { p.rc.f_ip_ratio = -HUGE_VALF; }},
        {"pbratio", "NaN", -2, [](ovik_param &p) { p.rc.f_pb_ratio = NAN; }},
        {"ratetol", "nan", -2, [](ovik_param &p) { p.rc.f_ratetol = NAN; }},
        {"vbv-init", "infinity", -2, [](ovik_param &p) { p.rc.f_vbv_init = HUGE_VALF; }},
        {"aq-strength", "nan", -2, [](ovik_param &p) { p.rc.f_aq_strength = NAN; }},
        {"level", "4.1", 0, [](ovik_param &p) { p.i_level_idc = 41; }},
        {"level", "41", 0, [](ovik_param &p) { p.i_level_idc = 41; }},
        {"level-idc", "5", 0, [](ovik_param &p) { p.i_level_idc = 50; }},
        {"level", "1.3", 0, [](ovik_param &p) { p.i_level_idc = 13; }},
        {"level", "4,1", -2, [](ovik_param &p) { p.i_level_idc = 40; }},
        {"level", "-1e300", -2, [](ovik_param &) {}},
        {"level", "1e300", -2, [](ovik_param &p) { p.i_level_idc = 1; }},
        {"fps", "50/2", 0, [](ovik_param &p) { p.i_fps_num = 50; p.i_fps_den = 2; }},
        {"fps", "30000/1001x", 0, [](ovik_param &p) { p.i_fps_num = 30000; p.i_fps_den = 1001; }},
        {"fps", "25", 0, [](ovik_param &p) { p.i_fps_num = 25000; p.i_fps_den = 1000; }},
        {"fps", "23.976", 0, [](ovik_param &p) { p.i_fps_num = 23976; p.i_fps_den = 1000; }},
        {"fps", "29.97", 0, [](ovik_param &p) { p.i_fps_num = 29970; p.i_fps_den = 1000; }},
        {"fps", "1e30", -2, [](ovik_param &p) { p.i_fps_den = 1000; }},
        {"fps", "nan", -2, [](ovik_param &p) { p.i_fps_den = 1000; }},
        {"fps", "99999999999/1", -2, [](ovik_param &p) { p.i_fps_num = 2147483647; p.i_fps_den = 1; }},
        // No rate: refused, with what was read left stored.
        {"fps", "0", -2, [](ovik_param &p) { p.i_fps_num = 0; p.i_fps_den = 1000; }},
        {"fps", "-25", -2, [](ovik_param &p) { p.i_fps_num = -24999; p.i_fps_den = 1000; }},
        {"fps", "25/0", -2, [](ovik_param &p) { p.i_fps_num = 25; p.i_fps_den = 0; }},
        {"fps", "-25/-1", -2, [](ovik_param &p) { p.i_fps_num = -25; p.i_fps_den = -1; }},
        {"fps", "0.0001", -2, [](ovik_param &p) { p.i_fps_num = 0; p.i_fps_den = 1000; }},
        {"fps", "1/2147483647", 0, [](ovik_param &p) { p.i_fps_num = 1; p.i_fps_den = 2147483647; }},
        {"psy-rd", "0.5", 0, [](ovik_param &p) { p.analyse.f_psy_rd = 0.5f; p.analyse.f_psy_trellis = 0.0f; }},
        {"psy-rd", "0.5:0.25", 0, [](ovik_param &p) { p.analyse.f_psy_rd = 0.5f; p.analyse.f_psy_trellis = 0.25f; }},
        {"psy-rd", "0.75,0.5", 0, [](ovik_param &p) { p.analyse.f_psy_rd = 0.75f; p.analyse.f_psy_trellis = 0.5f; }},
        {"psy-rd", "2:x", 0, [](ovik_param &p) { p.analyse.f_psy_rd = 2.0f; }},
        {"psy-rd", "abc", 0, [](ovik_param &p) { p.analyse.f_psy_rd = 0.0f; }},
        // Pairs.
        {"sar", "16:11", 0, [](ovik_param &p) { p.vui.i_sar_width = 16; p.vui.i_sar_height = 11; }},
        {"sar", "16/11", 0, [](ovik_param &p) { p.vui.i_sar_width = 16; p.vui.i_sar_height = 11; }},
        {"sar", "16x11", -2, [](ovik_param &p) { p.vui.i_sar_width = 16; }},
        {"sar", "x", -2, [](ovik_param &) {}},
        {"deblock", "-2:-1", 0, [](ovik_param &p) { p.i_deblock_alpha = -2; p.i_deblock_beta = -1; }},
        {"filter", "3,4", 0, [](ovik_param &p) { p.i_deblock_alpha = 3; p.i_deblock_beta = 4; }},
        {"deblock", "1", 0, [](ovik_param &p) { p.i_deblock_alpha = 1; p.i_deblock_beta = 1; }},
        {"deblock", "false", 0, [](ovik_param &p) { p.b_deblock = 0; }},
        {"deblock", nullptr, 0, [](ovik_param &) {}},
        {"no-deblock", nullptr, 0, [](ovik_param &p) { p.b_deblock = 0; }},
        {"deblock", "x", -2, [](ovik_param &p) { p.b_deblock = 0; }},
        // Words of the name tables.
        {"me", "umh", 0, [](ovik_param &p) { p.analyse.i_me = OVIK_ME_UMH; }},
        {"me", "tesa", 0, [](ovik_param &p) { p.analyse.i_me = OVIK_ME_TESA; }},
        {"me", "UMH", -2, [](ovik_param &) {}},
        {"direct", "auto", 0, [](ovik_param &p) { p.analyse.i_direct = 3; }},
        {"direct-pred", "temporal", 0, [](ovik_param &p) { p.analyse.i_direct = 2; }},
        {"overscan", "crop", 0, [](ovik_param &p) { p.vui.i_overscan = 2; }},
        {"videoformat", "ntsc", 0, [](ovik_param &p) { p.vui.i_vidformat = 2; }},
        {"fullrange", "on", 0, [](ovik_param &p) { p.vui.b_fullrange = 1; }},
        {"colorprim", "bt709", 0, [](ovik_param &p) { p.vui.i_colorprim = 1; }},
        {"colorprim", "film", 0, [](ovik_param &p) { p.vui.i_colorprim = 8; }},
        {"colorprim", "", -2, [](ovik_param &) {}}, // reserved codes cannot be chosen
        {"transfer", "log316", 0, [](ovik_param &p) { p.vui.i_transfer = 10; }},
        {"colormatrix", "YCgCo", 0, [](ovik_param &p) { p.vui.i_colmatrix = 8; }},
        {"colormatrix", "GBR", 0, [](ovik_param &p) { p.vui.i_colmatrix = 0; }},
        {"colormatrix", "ycgco", -2, [](ovik_param &) {}},
        // Partitions.
        {"analyse", "p8x8,b8x8", 0, [](ovik_param &p) { p.analyse.inter = 0x110; }},
        {"partitions", "i4x4i8x8p4x4", 0, [](ovik_param &p) { p.analyse.inter = 0x23; }},
        {"partitions", "all", 0, [](ovik_param &p) { p.analyse.inter = 0xFFFFFFFFu; }},
        {"analyse", "none", 0, [](ovik_param &p) { p.analyse.inter = 0; }},
        // Matrices.
        {"cqm", "jvt", 0, [](ovik_param &p) { p.i_cqm = OVIK_CQM_JVT; }},
        {"cqm", "flatness.cfg", 0, [](ovik_param &) {}},
        {"cqm", "matrices.cfg", 0, [](ovik_param &p) { p.psz_cqmfile = (char *)"matrices.cfg"; }},
        {"cqmfile", "jvt.cfg", 0, [](ovik_param &p) { p.psz_cqmfile = (char *)"jvt.cfg"; }},
        {"cqm4iy", list_text(16), 0, [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm4iy, 16); }},
        {"cqm4iy", list_text(17), 0, [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm4iy, 16); }},
        {"cqm4iy", list_text(15), -2, [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm4iy, 15); }},
        {"cqm4iy", keep(list_string(15) + ","), -2, [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm4iy, 15); }},
        {"cqm4iy", keep(list_string(3) + ",0," + list_string(12)), -2,
         [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm4iy, 3); }},
        {"cqm4iy", keep("256," + list_string(15)), -2, [](ovik_param &p) { p.i_cqm = 2; }},
        {"cqm4iy", " 1x, 2 ,3;,4,5,6,7,8,9,10,11,12,13,14,15,16", 0,
         [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm4iy, 16); }},
        {"cqm4ic", list_text(16, 2), 0, [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm4ic, 16, 2); }},
        {"cqm4py", list_text(16, 3), 0, [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm4py, 16, 3); }},
        {"cqm4pc", list_text(16, 4), 0, [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm4pc, 16, 4); }},
        {"cqm4", list_text(16), 0,
         [](ovik_param &p) {
             // A shorter key addresses more lists: "cqm4" copies its 16 numbers into all four 4x4
             // lists, "cqm4i" and "cqm4p" into two each, and "cqm8" its 64 into both 8x8 lists. A
             // short list is refused only after storing, so "cqm8" with 16 entries leaves those 16
             // at the head of both lists.
             p.i_cqm = 2;
             fill_list(p.cqm4iy, 16); fill_list(p.cqm4ic, 16); fill_list(p.cqm4py, 16); fill_list(p.cqm4pc, 16);
         }},
        {"cqm4i", list_text(16), 0,
         [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm4iy, 16); fill_list(p.cqm4ic, 16); }},
        {"cqm4p", list_text(16), 0,
         [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm4py, 16); fill_list(p.cqm4pc, 16); }},
        {"cqm8", list_text(64), 0,
         [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm8iy, 64); fill_list(p.cqm8py, 64); }},
        {"cqm8i", list_text(64, 10), 0, [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm8iy, 64, 10); }},
        {"cqm8p", list_text(64, 20), 0, [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm8py, 64, 20); }},
        {"cqm8", list_text(16), -2,
         [](ovik_param &p) { p.i_cqm = 2; fill_list(p.cqm8iy, 16); fill_list(p.cqm8py, 16); }},
        // Texts.
        {"dump-yuv", "rec.yuv", 0, [](ovik_param &p) { p.psz_dump_yuv = (char *)"rec.yuv"; }},
        {"zones", "0,10,q=20", 0, [](ovik_param &p) { p.rc.psz_zones = (char *)"0,10,q=20"; }},
        {"stats", "a.log", 0, [](ovik_param &p) { p.rc.psz_stat_in = p.rc.psz_stat_out = (char *)"a.log"; }},
        {"cqmfile", nullptr, -2, [](ovik_param &p) { p.psz_cqmfile = (char *)"true"; }},
        // CPU flags.
        {"asm", "altivec", 0, [](ovik_param &p) { p.cpu = kept_cpu(0x4); }},
        {"asm", "Altivec,Cache64", 0, [](ovik_param &p) { p.cpu = kept_cpu(0x6); }},
        {"asm", "Altivec,bogus", -2, [](ovik_param &p) { p.cpu = kept_cpu(0x4); }},
        {"asm", "sse2,,CACHE32,", 0, [](ovik_param &p) { p.cpu = 0x79; }},
        {"asm", "12", 0, [](ovik_param &p) { p.cpu = kept_cpu(12); }},
        {"asm", "0", 0, [](ovik_param &p) { p.cpu = 0; }},
        {"asm", "0xFFFFFFFB", 0, [](ovik_param &p) { p.cpu = 0xFFFFFFFBu; }},
        {"asm", "4294967296", -2, [](ovik_param &p) { p.cpu = 0; }},
        {"asm", "4x", -2, [](ovik_param &p) { p.cpu = 0; }},
        {"asm", "auto", 0, [](ovik_param &) {}},
        {"asm", nullptr, 0, [](ovik_param &) {}},
        {"asm", "", 0, [](ovik_param &p) { p.cpu = 0; }},
        {"no-asm", nullptr, 0, [](ovik_param &p) { p.cpu = 0; }},
        // Names that are no key.
        {"bogus", "1", -1, [](ovik_param &) {}},
        {"no", nullptr, -1, [](ovik_param &) {}},
        {"Cabac", "1", -1, [](ovik_param &) {}},
        {nullptr, "1", -1, [](ovik_param &) {}},
    };
    return table;
}
// clang-format on

} // namespace

// Runs the rows one by one and compares in two stages: the text fields by content, then the rest
// of the struct as raw bytes. The second stage is what catches a key that changes a field it
// should leave alone, so a row has to name each change it causes.
TEST(ParamParse, Table)
{
    for (const parse_case &c : cases()) {
        // Null names and values are swapped for "(null)" because building a std::string from a
        // null pointer is undefined.
        std::string label = std::string(c.name ? c.name : "(null)") + " = " + (c.value ? c.value : "(null)");
        ovik_param got, want;
        // Both structs start as uninitialised stack memory, and the comparison at the end reads
        // every byte, padding included. It therefore counts on ovik_param_default giving the two
        // the same bytes throughout.
        ovik_param_default(&got);
        ovik_param_default(&want);
        c.want(want);
        // A wrong result doesn't stop the row, so the field checks below still run and a failure
        // shows both what was returned and what was stored.
        EXPECT_EQ(ovik_param_parse(&got, c.name, c.value), c.result) << label;
        for (int i = 0; text_fields(got, i); i++) {
            // References to the pointers inside the structs, not copies of them, so that clearing
            // them below changes the structs themselves.
            char *&g = *text_fields(got, i), *&w = *text_fields(want, i);
            // Equal pointers, such as two nulls, need no look at the text. Different ones are
            // normal for a key that stores text, as the parser's copy and the row's literal lie at
            // different addresses.
            if (g != w) {
                // With the pointers known to differ, a null on one side means a text was set on
                // one side only. The ASSERT leaves the whole test here, so later rows are not run.
                ASSERT_NE(g, nullptr) << label;
                ASSERT_NE(w, nullptr) << label;
                EXPECT_STREQ(g, w) << label;
            }
            // Has to come after the content check and before memcmp. Left in place, two equal
            // texts at different addresses would make the structs look different.
            g = w = nullptr;
        }
        // Comparing bytes lets the NaN rows pass, since NaN == NaN is false while equal bit
        // patterns match. It is also stricter than == for zeros: -0.0 and 0.0 would count as
        // different.
        EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0) << label << ": other fields changed or values differ";
    }
}

// Covers what the table can't see, since it compares texts by content alone: whether the stored
// text is the caller's memory, and whether two fields share one copy.
TEST(ParamParse, TextsAreFreshCopies)
{
    ovik_param p;
    ovik_param_default(&p);
    // An array rather than a pointer to a literal, because the test writes to it after parsing.
    char value[] = "first.log";
    ASSERT_EQ(ovik_param_parse(&p, "stats", value), 0);
    // "stats" fills two fields from one value. Each must get a copy of its own, so that replacing
    // or releasing one does not touch the other.
    EXPECT_NE(p.rc.psz_stat_in, p.rc.psz_stat_out);
    // If either field still pointed at the caller's buffer, it would now read "Xirst.log".
    value[0] = 'X';
    EXPECT_STREQ(p.rc.psz_stat_in, "first.log");
    EXPECT_STREQ(p.rc.psz_stat_out, "first.log");
    // Remembered only to compare addresses; the old pointer is not read after the second parse.
    char *zones_before = p.rc.psz_zones;
    ASSERT_EQ(ovik_param_parse(&p, "zones", "0,1,b=2"), 0);
    EXPECT_NE(p.rc.psz_zones, zones_before);
}

// The return value alone can't tell "no" from a refused text, as both give 0; the error flag makes
// the difference. Matching is exact, so "TRUE", "yes " and " 1" are refused.
TEST(ParamParse, Atobool)
{
    struct {
        const char *text;
        int value, error;
    } cases[] = {{"1", 1, 0},   {"true", 1, 0}, {"yes", 1, 0},  {"0", 0, 0},    {"false", 0, 0}, {"no", 0, 0},
                 {"TRUE", 0, 1}, {"2", 0, 1},    {"", 0, 1},     {"yes ", 0, 1}, {" 1", 0, 1}};
    for (auto c : cases) {
        // Must be zeroed for each text, because the function only ever raises the flag. Without
        // this, the first refused text would make the later ones look refused as well.
        int error = 0;
        EXPECT_EQ(ovik_atobool(c.text, &error), c.value) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    // Starts raised to show that a good text leaves it so. A caller can thus pass one flag through
    // several calls and check it once at the end, provided it was zero at the start.
    int error = 1;
    ovik_atobool("1", &error);
    EXPECT_EQ(error, 1); // never cleared
}

#if HAVE_ALTIVEC
// A global because the callback below ignores its context pointer. Messages are appended, so a
// test has to clear it before the call it watches.
static std::string g_warnings;
// Stored as "level:text", so that one string comparison checks the level, the wording and the
// number of messages.
static void capture(void *, int level, const char *fmt, va_list args)
{
    // vsnprintf cuts longer messages to 255 characters and still ends them with a null, so a
    // message beyond that would compare as cut.
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, args);
    g_warnings += std::to_string(level) + ":" + buf;
}

// Dropping the flag is a warning and not an error: the parse returns 0 on both kinds of machine,
// and only the stored flags and the captured text differ.
TEST(ParamParse, AltivecOnlyWhereTheProbeFindsIt)
{
    ovik_param p;
    ovik_param_default(&p);
    // Has to be set after the defaults, which would overwrite it, and before the parse that may
    // log.
    p.pf_log = capture;
    g_warnings.clear();
    ASSERT_EQ(ovik_param_parse(&p, "asm", "Altivec"), 0);
    // The same probe that kept_cpu asks, so the table and this test agree on which outcome this
    // machine should show.
    if (ovik_cpu_detect() & OVIK_CPU_ALTIVEC) {
        EXPECT_EQ(p.cpu, OVIK_CPU_ALTIVEC);
        EXPECT_EQ(g_warnings, "");
    } else {
        // Exactly zero, which shows that "asm" replaces the default flags instead of adding to
        // them.
        EXPECT_EQ(p.cpu, 0u);
        EXPECT_EQ(g_warnings, "1:this processor has no AltiVec unit: Altivec dropped from asm\n");
    }
}
#endif

// ---------------------------------------------------------------------------
// Summary text.

static std::string summary(const ovik_param &p, int b_res = 0)
{
    // The returned text belongs to the caller and has to go back through ovik_free. This helper
    // does that for the tests below, which work on a std::string copy.
    char *s = ovik_param2string(&p, b_res);
    // EXPECT and not ASSERT: a googletest ASSERT returns without a value, which does not compile
    // in a function that returns a string.
    EXPECT_NE(s, nullptr);
    // A null pointer would pass this check, as 0 % 16 is 0, so it doesn't replace the one above.
    EXPECT_EQ((uintptr_t)s % 16, 0u);
    // The copy must be made before the free. A null becomes an empty string, so the calling test
    // fails on its comparison instead of crashing.
    std::string out = s ? s : "";
    ovik_free(s);
    return out;
}

#if OVIK_SPE
// Zero is written without the 0x prefix that other values get, hence "0:0" here and "0:0x30" in a
// later test. The first number is left alone by the "analyse" option, which sets only the second.
static const char *const kDefaultAnalyse = "analyse=0:0";
#else
static const char *const kDefaultAnalyse = "analyse=0x3:0x113";
#endif

// Also pins which items are left out: without B-frames there is no b_pyramid, b_adapt or pb_ratio,
// and without the b_res argument no picture size or fps.
TEST(ParamSummary, Defaults)
{
    ovik_param p;
    ovik_param_default(&p);
    p.rc.i_method = OVIK_RC_CQP;
    // The whole line is compared, so order, spacing and the number of decimals count: psy_rd has
    // one, ip_ratio and the aq strength have two.
    EXPECT_EQ(summary(p), std::string("cabac=1 ref=1 deblock=1:0:0 ") + kDefaultAnalyse +
                              " me=hex subme=6 psy_rd=1.0:0.0 mixed_ref=0 me_range=16 chroma_me=1 trellis=0 8x8dct=0"
                              " cqm=0 deadzone=21,11 chroma_qp_offset=0 threads=1 nr=0 decimate=1 mbaff=0 bframes=0"
                              " keyint=250 keyint_min=25 scenecut=40 rc=cqp qp=26 ip_ratio=1.40 aq=1:1.00");

    // No method chosen: the word "cqp" without its item.
    p.rc.i_method = -1;
    // Searches for a stretch that spans the gap, from scenecut to aq, so a leftover "qp=" between
    // "rc=cqp" and "ip_ratio" would make it fail.
    std::string s = summary(p);
    EXPECT_NE(s.find(" scenecut=40 rc=cqp ip_ratio=1.40 aq=1:1.00"), std::string::npos) << s;
}

// The counterpart to the defaults: options are parsed on top of each other into one struct, so
// that the optional items appear and the parser and the summary are tested together.
TEST(ParamSummary, ManyOptions)
{
    ovik_param p;
    ovik_param_default(&p);
    // Set directly, as the size is not among the options below. The summary shows it only because
    // 1 is passed for b_res.
    p.i_width = 1280;
    p.i_height = 720;
    // Pairs of name and value; a null value marks an option given as a bare flag.
    const char *options[][2] = {
        {"fps", "24/1"},          {"no-cabac", nullptr}, {"ref", "4"},           {"deblock", "-2:-1"},
        {"analyse", "p8x8,p4x4"}, {"me", "umh"},        {"subme", "7"},         {"psy-rd", "0.8:0.2"},
        {"mixed-refs", nullptr},  {"merange", "24"},    {"no-chroma-me", nullptr}, {"trellis", "2"},
        {"8x8dct", nullptr},      {"cqm4", list_text(16)}, {"deadzone-inter", "6"}, {"deadzone-intra", "7"},
        {"chroma-qp-offset", "-2"}, {"threads", "3"},    {"nr", "100"},          {"no-dct-decimate", nullptr},
        {"interlaced", nullptr},  {"bframes", "3"},     {"b-pyramid", nullptr}, {"b-adapt", "2"},
        {"b-bias", "-10"},        {"direct", "auto"},   {"weightb", nullptr},   {"keyint", "120"},
        {"min-keyint", "12"},     {"scenecut", "30"},   {"pre-scenecut", nullptr}, {"crf", "20.5"},
        {"qcomp", "0.7"},         {"qpmin", "12"},      {"qpmax", "45"},        {"qpstep", "3"},
        {"vbv-maxrate", "2000"},  {"vbv-bufsize", "1500"}, {"ipratio", "1.5"},  {"pbratio", "1.2"},
        {"aq-mode", "0"},         {"zones", "0,10,q=20"},
    };
    // A refused option ends the test at once and is named, which is easier to read than a mismatch
    // in the long line below.
    for (auto &o : options)
        ASSERT_EQ(ovik_param_parse(&p, o[0], o[1]), 0) << o[0];
    // Several options surface under another name or in another item: "interlaced" as mbaff=1,
    // "pre-scenecut" as "(pre)" after the scenecut value, "cqm4" only as cqm=2 without its
    // numbers. "p8x8,p4x4" gives 0x10 | 0x20 = 0x30. With aq-mode 0 the strength is left out, so
    // the item is just "aq=0".
    EXPECT_EQ(summary(p, 1),
              std::string("1280x720 fps=24/1 cabac=0 ref=4 deblock=1:-2:-1 ") +
                  (OVIK_SPE ? "analyse=0:0x30" : "analyse=0x3:0x30") +
                  " me=umh subme=7 psy_rd=0.8:0.2 mixed_ref=1 me_range=24 chroma_me=0 trellis=2 8x8dct=1 cqm=2"
                  " deadzone=6,7 chroma_qp_offset=-2 threads=3 nr=100 decimate=0 mbaff=1 bframes=3 b_pyramid=1"
                  " b_adapt=2 b_bias=-10 direct=3 wpredb=1 keyint=120 keyint_min=12 scenecut=30(pre) rc=crf crf=20.5"
                  " qcomp=0.70 qpmin=12 qpmax=45 qpstep=3 vbv_maxrate=2000 vbv_bufsize=1500 ip_ratio=1.50"
                  " pb_ratio=1.20 aq=0 zones=0,10,q=20");
}

// Shows how the method's name and its items depend on more than i_method. Constant QP with qp=0
// ends the line there, without ip_ratio or aq. CRF leaves out ratetol, and with a stats file to
// read it keeps its name but gains cplxblur and qblur.
TEST(ParamSummary, RateControlItems)
{
    // The tail runs to the end of the line, so an unexpected extra item fails too. On the zones
    // rows, a count without a text prints the bare word "zones", and with a text "zones=" and the
    // text. The strength 0.555f is stored slightly above 0.555 and so prints as 0.56.
    struct {
        std::function<void(ovik_param &)> set;
        const char *tail; // the text from " rc=" on
    } cases[] = {
        {[](ovik_param &p) { p.rc.i_method = OVIK_RC_CQP; p.rc.i_qp_constant = 0; }, " rc=cqp qp=0"},
        {[](ovik_param &p) { p.rc.i_method = OVIK_RC_ABR; p.rc.i_bitrate = 800; },
         " rc=abr bitrate=800 ratetol=1.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 ip_ratio=1.40 aq=1:1.00"},
        {[](ovik_param &p) {
             // The buffer and maximum rate turn the name from "abr" into "cbr" and add the two vbv
             // items. The maximum need not equal the bitrate: 900 against 800 still reads "cbr".
             p.rc.i_method = OVIK_RC_ABR; p.rc.i_bitrate = 800; p.rc.i_vbv_bufsize = 1000; p.rc.i_vbv_maxrate = 900;
         },
         " rc=cbr bitrate=800 ratetol=1.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 vbv_maxrate=900 vbv_bufsize=1000"
         " ip_ratio=1.40 aq=1:1.00"},
        {[](ovik_param &p) {
             // Reading stats outranks the buffer for the name, giving "2pass" rather than "cbr".
             // The buffer size alone is enough to print both vbv items, so the unset maximum shows
             // as 0.
             p.rc.i_method = OVIK_RC_ABR; p.rc.i_bitrate = 800; p.rc.i_vbv_bufsize = 1000; p.rc.b_stat_read = 2;
         },
         " rc=2pass bitrate=800 ratetol=1.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 cplxblur=20.0 qblur=0.5"
         " vbv_maxrate=0 vbv_bufsize=1000 ip_ratio=1.40 aq=1:1.00"},
        {[](ovik_param &p) { p.rc.i_method = OVIK_RC_CRF; p.rc.f_crf = 23; p.rc.b_stat_read = 2; },
         " rc=crf crf=23.0 qcomp=0.60 qpmin=10 qpmax=51 qpstep=4 cplxblur=20.0 qblur=0.5 ip_ratio=1.40 aq=1:1.00"},
        {[](ovik_param &p) { p.rc.i_method = OVIK_RC_CQP; p.rc.i_zones = 2; p.rc.f_aq_strength = 0.555f; },
         " rc=cqp qp=26 ip_ratio=1.40 aq=1:0.56 zones"},
        {[](ovik_param &p) { p.rc.i_method = OVIK_RC_CQP; p.rc.i_zones = 2; p.rc.psz_zones = (char *)"0,5,b=2"; },
         " rc=cqp qp=26 ip_ratio=1.40 aq=1:1.00 zones=0,5,b=2"},
    };
    for (auto &c : cases) {
        ovik_param p;
        ovik_param_default(&p);
        c.set(p);
        std::string s = summary(p);
        // The leading space makes sure that the match starts an item. The check below must come
        // before substr, which throws when given npos.
        size_t at = s.find(" rc=");
        ASSERT_NE(at, std::string::npos) << s;
        EXPECT_EQ(s.substr(at), c.tail);
    }
}

// Fills the line with the longest values the fields can take, to show that the text buffer is
// sized by what is printed and that nothing is cut.
TEST(ParamSummary, LongValuesFit)
{
    ovik_param p;
    ovik_param_default(&p);
    // Chosen because this method also prints ratetol, which the CRF line lacks.
    p.rc.i_method = OVIK_RC_ABR;
    p.b_pre_scenecut = 1;
    // Eleven characters, the longest an int can print. Being nonzero, it also brings in the
    // B-frame items, negative or not.
    p.i_bframes = INT_MIN;
    // In fixed notation -FLT_MAX is the longest finite float: a sign, 39 digits, the point and two
    // decimals make 1 + 39 + 1 + 2 = 43 characters.
    p.analyse.f_psy_rd = p.analyse.f_psy_trellis = -FLT_MAX;
    p.rc.f_ratetol = p.rc.f_qcomp = p.rc.f_qblur = p.rc.f_cplxblur = -FLT_MAX;
    p.rc.f_ip_ratio = p.rc.f_pb_ratio = p.rc.f_aq_strength = -FLT_MAX;
    // Needed to bring the cplxblur and qblur items into the line.
    p.rc.b_stat_read = 2;
    std::string zones(3000, 'z');
    // Borrowed memory: the local string must stay alive and unchanged until the summary has been
    // made.
    p.rc.psz_zones = &zones[0];
    std::string s = summary(p, 1);
    char huge[64];
    snprintf(huge, sizeof(huge), "%.2f", -(double)FLT_MAX);
    EXPECT_EQ(strlen(huge), 43u); // far beyond what a fixed block per item would hold
    EXPECT_NE(s.find(" ip_ratio=" + std::string(huge) + " pb_ratio="), std::string::npos);
    EXPECT_NE(s.find("bframes=-2147483648 b_pyramid=0"), std::string::npos);
    EXPECT_NE(s.find("scenecut=40(pre) rc=2pass"), std::string::npos);
    // " zones=" is 7 characters and the text 3000, hence 3007. This is the last item, so a line
    // cut short anywhere would show here. Were the line shorter than 3007, the subtraction would
    // wrap and substr would throw.
    EXPECT_EQ(s.substr(s.size() - 3007), " zones=" + zones);
    // Leaves more than 493 characters for the items before the zones, which the long floats have
    // to supply.
    EXPECT_GT(s.size(), 3500u);
}
