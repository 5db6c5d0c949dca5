// The parameter record's defaults and its name tables.
#include <cstring>

#include "common/base.h"
#include "common/cpu.h"

const char *const ovik_direct_pred_names[] = {"none", "spatial", "temporal", "auto", nullptr};
const char *const ovik_motion_est_names[] = {"dia", "hex", "umh", "esa", "tesa", nullptr};
const char *const ovik_overscan_names[] = {"undef", "show", "crop", nullptr};
const char *const ovik_vidformat_names[] = {"component", "pal", "ntsc", "secam", "mac", "undef", nullptr};
const char *const ovik_fullrange_names[] = {"off", "on", nullptr};
const char *const ovik_colorprim_names[] = {"",          "bt709",     "undef", "", "bt470m", "bt470bg",
                                            "smpte170m", "smpte240m", "film",  nullptr};
const char *const ovik_transfer_names[] = {"",          "bt709",     "undef",  "",       "bt470m", "bt470bg",
                                           "smpte170m", "smpte240m", "linear", "log100", "log316", nullptr};
const char *const ovik_colmatrix_names[] = {"GBR",       "bt709",     "undef", "", "fcc", "bt470bg",
                                            "smpte170m", "smpte240m", "YCgCo", nullptr};

// Both statistics names point to this one read-only text.
static const char default_stat_text[] = "ovik_2pass.log";
static char *const default_stat_name = const_cast<char *>(default_stat_text);

void ovik_param_default(ovik_param *param)
{
    memset(param, 0, sizeof(*param));

    param->cpu = ovik_cpu_detect();
    param->i_threads = 1;
    param->b_deterministic = 1;
    param->i_csp = OVIK_CSP_I420;
    param->i_level_idc = -1;

    param->vui.i_vidformat = 5; // undef
    param->vui.i_colorprim = 2; // undef
    param->vui.i_transfer = 2;
    param->vui.i_colmatrix = 2;

    param->i_fps_num = 25;
    param->i_fps_den = 1;
    param->i_ref_frames = 1;
    param->i_keyint = 250;
    param->i_keyint_min = 25;
    param->i_scenecut = 40;
    param->i_b_adapt = 1;
    param->b_deblock = 1;
    param->b_cabac = 1;

    param->i_cqm = OVIK_CQM_FLAT;
    memset(param->cqm4iy, 16, sizeof(param->cqm4iy));
    memset(param->cqm4ic, 16, sizeof(param->cqm4ic));
    memset(param->cqm4py, 16, sizeof(param->cqm4py));
    memset(param->cqm4pc, 16, sizeof(param->cqm4pc));
    memset(param->cqm8iy, 16, sizeof(param->cqm8iy));
    memset(param->cqm8py, 16, sizeof(param->cqm8py));

    param->pf_log = ovik_log_default;
    param->i_log_level = OVIK_LOG_INFO;

    // ovik-spe analyses no partition below 16x16; its I frames keep that too,
    // since no key sets the intra bits.
#if OVIK_SPE
    param->analyse.intra = 0;
    param->analyse.inter = 0;
#else
    param->analyse.intra = OVIK_ANALYSE_I4X4 | OVIK_ANALYSE_I8X8;
    param->analyse.inter = OVIK_ANALYSE_I4X4 | OVIK_ANALYSE_I8X8 | OVIK_ANALYSE_P8X8 | OVIK_ANALYSE_B8X8;
#endif
    param->analyse.i_direct = OVIK_DIRECT_PRED_SPATIAL;
    param->analyse.i_direct_8x8 = 1;
    param->analyse.i_me = OVIK_ME_HEX;
    param->analyse.i_me_range = 16;
    param->analyse.i_mvrange = -1;
    param->analyse.i_mvrange_thread = -1;
    param->analyse.i_subme = 6;
    param->analyse.b_chroma_me = 1;
    param->analyse.b_fast_pskip = 1;
    param->analyse.b_dct_decimate = 1;
    param->analyse.f_psy_rd = 1.0f;
    param->analyse.i_deadzone[0] = 21;
    param->analyse.i_deadzone[1] = 11;
    param->analyse.b_psnr = 1;
    param->analyse.b_ssim = 1;

    param->rc.i_method = -1;
    param->rc.i_qp_constant = 26;
    param->rc.i_qpmin = 10;
    param->rc.i_qpmax = 51;
    param->rc.i_qpstep = 4;
    param->rc.f_ratetol = 1.0f;
    param->rc.f_vbv_init = 0.9f;
    param->rc.f_ip_ratio = 1.4f;
    param->rc.f_pb_ratio = 1.3f;
    param->rc.i_aq_mode = 1;
    param->rc.f_aq_strength = 1.0f;
    param->rc.psz_stat_out = default_stat_name;
    param->rc.psz_stat_in = default_stat_name;
    param->rc.f_qcomp = 0.6f;
    param->rc.f_qblur = 0.5f;
    param->rc.f_cplxblur = 20.0f;

    param->b_repeat_headers = 1;
}
