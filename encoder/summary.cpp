// The statistics summary of an encode, printed at close.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "encoder/frame_end.h"
#include "encoder/ratecontrol.h"

namespace {

const char *const slice_name[5] = {"P", "B", "I", "SP", "SI"};
const int slice_order[5] = {SLICE_TYPE_I, SLICE_TYPE_SI, SLICE_TYPE_P, SLICE_TYPE_SP, SLICE_TYPE_B};

// A share in per cent; 0 of nothing is 0, so no count is ever divided by zero.
double share(double part, double whole)
{
    return whole > 0 ? 100.0 * part / whole : 0.0;
}

// Samples of one picture, the three planes together.
int64_t picture_samples(const ovik_encoder *h)
{
    // 4:2:0 input: two chroma planes of a quarter size each add half the luma again, so 1920x1080
    // gives 3110400. The cast comes first so that the product is formed in 64 bits.
    return (int64_t)h->param.i_width * h->param.i_height * 3 / 2;
}

// One line per slice type coded: count, QP, size and, when measured, PSNR.
void log_slices(ovik_encoder *h)
{
    const ovik_stat_totals *s = &h->stat.total;
    const int64_t n = picture_samples(h);
    for (int t : slice_order) {
        const int N = s->i_slice_count[t];
        // Besides keeping unused types out of the log, this guards the divisions by N below.
        if (N <= 0)
            continue;
        // The totals are sums over slices, so dividing by N gives the mean of the per-slice PSNRs.
        // Global instead takes one PSNR from the summed squared error over all N * n samples, and
        // so can differ from that mean.
        if (h->param.analyse.b_psnr)
            ovik_log(h, OVIK_LOG_INFO,
                     "slice %s:%-5d Avg QP:%5.2f  size:%6.0f  PSNR Mean Y:%5.2f U:%5.2f V:%5.2f Avg:%5.2f "
                     "Global:%5.2f\n",
                     slice_name[t], N, s->f_slice_qp[t] / N, (double)s->i_slice_size[t] / N, s->f_psnr_mean_y[t] / N,
                     s->f_psnr_mean_u[t] / N, s->f_psnr_mean_v[t] / N, s->f_psnr_average[t] / N,
                     ovik_psnr(s->i_sqe_global[t], N * n));
        else
            ovik_log(h, OVIK_LOG_INFO, "slice %s:%-5d Avg QP:%5.2f  size:%6.0f\n", slice_name[t], N,
                     s->f_slice_qp[t] / N, (double)s->i_slice_size[t] / N);
    }
}

// How the B frames between references were grouped, weighted by frames.
void log_consecutive_b(ovik_encoder *h)
{
    const ovik_stat_totals *s = &h->stat.total;
    if (h->param.i_bframes <= 0 || s->i_slice_count[SLICE_TYPE_P] <= 0)
        return;
    // Room for 17 entries of up to seven characters, as in " 100.0%", with one spare each, and the
    // terminator.
    char buf[17 * 8 + 1] = "";
    double w[17], W = 0;
    for (int i = 0; i <= h->param.i_bframes && i < 17; i++) {
        // A run of i B frames is weighted with the non-B frame that closes it, i + 1 frames in
        // all. Ten runs of 0 and five runs of 1 both weigh 10, so each shows as 50%.
        w[i] = (double)s->i_consecutive_bframes[i] * (i + 1);
        W += w[i];
    }
    // A second pass, as no share is known until W is complete. Its bounds must match the first
    // loop's, which is what filled w.
    for (int i = 0; i <= h->param.i_bframes && i < 17; i++) {
        const size_t len = std::strlen(buf);
        std::snprintf(buf + len, sizeof buf - len, " %4.1f%%", share(w[i], W));
    }
    ovik_log(h, OVIK_LOG_INFO, "consecutive B-frames:%s\n", buf);
}

// 8x8 blocks by block size (16x16 .. 4x4), P then B; direct 8x8 blocks apart.
void blocks_by_size(const ovik_stat_totals *s, int64_t by_size[2][7])
{
    // Adds to by_size without clearing it, so the caller passes it zeroed. The index t serves both
    // as slice type and as row, which relies on P and B being 0 and 1.
    for (int t = 0; t < 2; t++)
        for (int i = 0; i < OVIK_PARTITION_COUNT; i++)
            if (i != SUB_DIRECT_8x8)
                by_size[t][ovik_mb_partition_pixel_table[i]] += s->i_mb_partition[t][i];
}

// The intra macroblock shares of one slice type; PCM only when any was coded.
void intra_text(const ovik_encoder *h, int t, bool b_pcm, char *buf, size_t size)
{
    const ovik_stat_totals *s = &h->stat.total;
    // Every slice counted is taken to cover a whole picture of i_mb_count macroblocks.
    const double whole = (double)s->i_slice_count[t] * h->mb.i_mb_count;
    const int64_t *c = s->i_mb_count[t];
    // len is where the PCM share is appended, so size must exceed this first part, or size - len
    // would wrap. With shares up to 100% the longest full text is 40 characters, within the
    // caller's 80.
    int len = std::snprintf(buf, size, "I16..4%s: %4.1f%% %4.1f%% %4.1f%%", b_pcm ? "..PCM" : "",
                            share(c[I_16x16], whole), share(c[I_8x8], whole), share(c[I_4x4], whole));
    if (b_pcm)
        std::snprintf(buf + len, size - len, " %4.1f%%", share(c[I_PCM], whole));
}

// Partition shares are taken over 8x8 blocks, four to a macroblock, but skip over whole
// macroblocks. With 10 P frames of 1000 macroblocks, 4000 blocks of one size show as 10% of 40000.
// The two orientations of a split, such as 16x8 and 8x16, share one column.
void log_mb_p(ovik_encoder *h, const int64_t by_size[7], const char *intra)
{
    const int64_t M = h->mb.i_mb_count;
    const int NP = h->stat.total.i_slice_count[SLICE_TYPE_P];
    const int64_t *p = by_size;
    const double blocks = 4.0 * NP * M;
    ovik_log(h, OVIK_LOG_INFO, "mb P  %s  P16..4: %4.1f%% %4.1f%% %4.1f%% %4.1f%% %4.1f%%    skip:%4.1f%%\n",
             intra, share(p[0], blocks), share(p[1] + p[2], blocks), share(p[3], blocks), share(p[4] + p[5], blocks),
             share(p[6], blocks), share(h->stat.total.i_mb_count[SLICE_TYPE_P][P_SKIP], (double)NP * M));
}

// B macroblocks, with the direct 8x8 blocks counted as quarter macroblocks,
// and the 8x8 blocks predicted from list 0, list 1 or both.
void log_mb_b(ovik_encoder *h, const int64_t by_size[7], const char *intra)
{
    const ovik_stat_totals *s = &h->stat.total;
    const int64_t M = h->mb.i_mb_count;
    const int NB = s->i_slice_count[SLICE_TYPE_B];
    int64_t c[OVIK_MB_TYPE_COUNT];
    // A copy, because the direct count is raised below and the encoder's totals must stay as they
    // are.
    std::memcpy(c, s->i_mb_count[SLICE_TYPE_B], sizeof c);
    const int64_t *part = s->i_mb_partition[SLICE_TYPE_B];
    // Rounded to the nearest macroblock: 5 direct blocks add 1, 6 add 2.
    c[B_DIRECT] += (part[SUB_DIRECT_8x8] + 2) / 4;
    int64_t l0 = 0, l1 = 0, bi = 0;
    // The tables tell for each half j of a macroblock which lists it uses, and a half is two 8x8
    // blocks, hence the factor 2. Five macroblocks with one half from list 0 and the other from
    // both add 10 to l0 and 10 to bi. A half using neither list adds nothing.
    for (int i = I_4x4; i <= B_BI_BI; i++)
        for (int j = 0; j < 2; j++) {
            const int u0 = ovik_mb_type_list0_table[i][j], u1 = ovik_mb_type_list1_table[i][j];
            if (u0 && u1)
                bi += 2 * c[i];
            else if (u0)
                l0 += 2 * c[i];
            else if (u1)
                l1 += 2 * c[i];
        }
    // These counts are already in 8x8 blocks and are added unscaled. The loop relies on the four
    // sub-partition types of each list being consecutive in the enumeration.
    for (int i = 0; i < 4; i++) {
        l0 += part[SUB_L0_4x4 + i];
        l1 += part[SUB_L1_4x4 + i];
        bi += part[SUB_BI_4x4 + i];
    }
    const int64_t *b = by_size;
    // lists holds only the blocks attributed to a list above, so the L0, L1 and BI shares add up
    // to 100% whatever the intra share.
    const double blocks = 4.0 * NB * M, mbs = (double)NB * M, lists = (double)(l0 + l1 + bi);
    ovik_log(h, OVIK_LOG_INFO,
             "mb B  %s  B16..8: %4.1f%% %4.1f%% %4.1f%%  direct:%4.1f%%  skip:%4.1f%%  L0:%4.1f%% L1:%4.1f%% "
             "BI:%4.1f%%\n",
             intra, share(b[0], blocks), share(b[1] + b[2], blocks), share(b[3], blocks), share(c[B_DIRECT], mbs),
             share(c[B_SKIP], mbs), share(l0, lists), share(l1, lists), share(bi, lists));
}

// The macroblock types of each slice type coded.
void log_mb_types(ovik_encoder *h)
{
    const ovik_stat_totals *s = &h->stat.total;
    int64_t by_size[2][7] = {};
    blocks_by_size(s, by_size);

    // Decided over all slice types together, so that the I, P and B lines show the same columns.
    bool b_pcm = false;
    for (int t = 0; t < 5; t++)
        b_pcm |= s->i_mb_count[t][I_PCM] > 0;
    char intra[80];
    if (s->i_slice_count[SLICE_TYPE_I] > 0) {
        intra_text(h, SLICE_TYPE_I, b_pcm, intra, sizeof intra);
        ovik_log(h, OVIK_LOG_INFO, "mb I  %s\n", intra);
    }
    if (s->i_slice_count[SLICE_TYPE_P] > 0) {
        intra_text(h, SLICE_TYPE_P, b_pcm, intra, sizeof intra);
        log_mb_p(h, by_size[SLICE_TYPE_P], intra);
    }
    if (s->i_slice_count[SLICE_TYPE_B] > 0) {
        intra_text(h, SLICE_TYPE_B, b_pcm, intra, sizeof intra);
        log_mb_b(h, by_size[SLICE_TYPE_B], intra);
    }
}

void log_transform_8x8(ovik_encoder *h)
{
    const ovik_stat_totals *s = &h->stat.total;
    int64_t i4 = 0, i8 = 0, i16 = 0;
    for (int t : {SLICE_TYPE_P, SLICE_TYPE_B, SLICE_TYPE_I}) {
        i4 += s->i_mb_count[t][I_4x4];
        i8 += s->i_mb_count[t][I_8x8];
        i16 += s->i_mb_count[t][I_16x16];
    }
    // An all-intra encode has no inter macroblocks to count: 0 %.
    ovik_log(h, OVIK_LOG_INFO, "8x8 transform  intra:%.1f%%  inter:%.1f%%\n", share(i8, i4 + i8 + i16),
             share(s->i_mb_count_8x8dct[1], s->i_mb_count_8x8dct[0]));
}

// The use of each reference index, per list and frame type.
void log_refs(ovik_encoder *h)
{
    for (int list = 0; list < 2; list++)
        for (int t = 0; t < 2; t++) {
            const int64_t *r = h->stat.total.i_mb_count_ref[t][list];
            int i_max = 0;
            int64_t sum = 0;
            // Finds the highest index used, so that unused ones at the end are not printed while
            // gaps are: counts 90, 0, 10 print three shares.
            for (int i = 0; i < 32; i++) {
                if (r[i])
                    i_max = i;
                sum += r[i];
            }
            // True when nothing beyond index 0 was used, or nothing at all; the line would tell no
            // more than 100%.
            if (i_max == 0)
                continue;
            // Exactly 32 entries of seven characters, the length of " 100.0%", and the terminator.
            char buf[32 * 7 + 1] = "";
            for (int i = 0; i <= i_max; i++) {
                const size_t len = std::strlen(buf);
                std::snprintf(buf + len, sizeof buf - len, " %4.1f%%", share(r[i], sum));
            }
            ovik_log(h, OVIK_LOG_INFO, "ref %c L%d %s\n", t == SLICE_TYPE_P ? 'P' : 'B', list, buf);
        }
}

// SSIM, then PSNR and the bit rate over the `N` frames coded.
void log_quality(ovik_encoder *h, int N)
{
    const ovik_stat_totals *s = &h->stat.total;
    if (h->param.analyse.b_ssim) {
        const double ssim = s->f_ssim_mean_y[SLICE_TYPE_P] + s->f_ssim_mean_y[SLICE_TYPE_B] +
                            s->f_ssim_mean_y[SLICE_TYPE_I];
        ovik_log(h, OVIK_LOG_INFO, "SSIM Mean Y:%.7f\n", ssim / N);
    }

    const int64_t bytes =
        s->i_slice_size[SLICE_TYPE_P] + s->i_slice_size[SLICE_TYPE_B] + s->i_slice_size[SLICE_TYPE_I];
    // Bytes per frame times frames per second, then 0.008 for bytes to kilobits. 1000000 bytes
    // over 250 frames at 25 fps give 800 kb/s.
    const float kbps = (float)bytes * ((float)h->param.i_fps_num / (float)h->param.i_fps_den) / (float)N * 0.008f;
    if (h->param.analyse.b_psnr) {
        double y = 0, u = 0, v = 0, avg = 0;
        int64_t sqe = 0;
        // Adding the per-type sums before dividing by N weights each type by its number of frames.
        for (int t : {SLICE_TYPE_P, SLICE_TYPE_B, SLICE_TYPE_I}) {
            y += s->f_psnr_mean_y[t];
            u += s->f_psnr_mean_u[t];
            v += s->f_psnr_mean_v[t];
            avg += s->f_psnr_average[t];
            sqe += s->i_sqe_global[t];
        }
        ovik_log(h, OVIK_LOG_INFO, "PSNR Mean Y:%6.3f U:%6.3f V:%6.3f Avg:%6.3f Global:%6.3f kb/s:%.2f\n", y / N,
                 u / N, v / N, avg / N, ovik_psnr(sqe, N * picture_samples(h)), kbps);
    } else {
        ovik_log(h, OVIK_LOG_INFO, "kb/s:%.1f\n", kbps);
    }
}

} // namespace

// The first three reports cope with zero counts themselves, and the rate control summary runs
// whenever h->rc is set, even if no frame was coded. log_quality divides by N, so it must stay
// behind the check for N <= 0.
void ovik_encoder_summary(ovik_encoder *h)
{
    const ovik_stat_totals *s = &h->stat.total;
    log_slices(h);
    log_consecutive_b(h);
    log_mb_types(h);
    if (h->rc)
        ovik_ratecontrol_summary(h);

    const int NB = s->i_slice_count[SLICE_TYPE_B];
    const int N = s->i_slice_count[SLICE_TYPE_I] + s->i_slice_count[SLICE_TYPE_P] + NB;
    if (N <= 0)
        return;
    if (h->pps->b_transform_8x8_mode)
        log_transform_8x8(h);
    if (h->param.analyse.i_direct == OVIK_DIRECT_PRED_AUTO && NB > 0)
        ovik_log(h, OVIK_LOG_INFO, "direct mvs  spatial:%.1f%%  temporal:%.1f%%\n",
                 share(h->stat.total.i_direct_frames[1], NB), share(h->stat.total.i_direct_frames[0], NB));
    log_refs(h);
    log_quality(h, N);
}
