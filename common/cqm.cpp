// Quantisation matrices: the matrix-file reader and the per-QP tables.
#include "common/cqm.h"

#include <cstring>

#include "common/common.h"
#include "common/cqm_tables.h"

const uint8_t ovik_cqm_flat16[64] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
};
const uint8_t *const ovik_cqm_jvt[6] = {ovik_cqm_jvt4i, ovik_cqm_jvt4p, ovik_cqm_jvt4i,
                                        ovik_cqm_jvt4p, ovik_cqm_jvt8i, ovik_cqm_jvt8p};

// ---- Matrix file ----

namespace {

inline bool is_separator(char c)
{
    // Carriage returns too, so that files with CRLF line ends read alike.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',';
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Past the last digit of a value anything above 255 is out of range; the
// accumulation stops growing there, so no digit count overflows it.
constexpr int CQM_VALUE_CAP = 256;

} // namespace

// The values of a list are the numbers between its keyword and the next "INT"
// (the start of the next list) or the end of the text: one per token, tokens
// being split by blanks, tabs, line ends and commas. A token without digits is
// skipped; in one with digits the value starts at its first digit, a '-' right
// before it makes the value negative, and whatever follows the digits is
// ignored (so "6;13" is the single value 6).
int ovik_cqm_parse_jmlist(ovik_encoder *h, const char *buf, const char *name, uint8_t *cqm, const uint8_t *jvt,
                          int length)
{
    const char *p = strstr(buf, name);
    if (!p) {
        memset(cqm, 16, length);
        return 0;
    }
    p += strlen(name);
    // The rest of the keyword's token (such as the plane letter of a chroma
    // list) is part of the keyword.
    while (*p && !is_separator(*p))
        p++;
    const char *end = strstr(p, "INT");
    if (!end)
        end = p + strlen(p);

    int count = 0;
    while (p < end) {
        while (p < end && is_separator(*p))
            p++;
        const char *token = p;
        while (p < end && !is_separator(*p))
            p++;
        const char *digit = token;
        while (digit < p && !is_digit(*digit))
            digit++;
        if (digit == p)
            continue;

        int value = 0;
        for (const char *d = digit; d < p && is_digit(*d); d++)
            value = value >= CQM_VALUE_CAP ? CQM_VALUE_CAP : value * 10 + (*d - '0');
        const bool negative = digit > token && digit[-1] == '-';

        if (count == 0 && value == 0 && !negative) {
            memcpy(cqm, jvt, length);
            return 0;
        }
        if (negative || value < 1 || value > 255) {
            ovik_log(h, OVIK_LOG_ERROR, "bad coefficient in list '%s'\n", name);
            return -1;
        }
        if (count == length) {
            ovik_log(h, OVIK_LOG_ERROR, "too many coefficients in list '%s'\n", name);
            return -1;
        }
        cqm[count++] = (uint8_t)value;
    }
    if (count < length) {
        ovik_log(h, OVIK_LOG_ERROR, "not enough coefficients in list '%s'\n", name);
        return -1;
    }
    return 0;
}

int ovik_cqm_parse_file(ovik_encoder *h, const char *filename)
{
    h->param.i_cqm = OVIK_CQM_CUSTOM;

    char *buf = ovik_slurp_file(filename);
    if (!buf) {
        ovik_log(h, OVIK_LOG_ERROR, "can't open file '%s'\n", filename);
        return -1;
    }
    // Comments run from '#' to the end of the line.
    for (char *p = buf; (p = strchr(p, '#'));)
        for (; *p && *p != '\n'; p++)
            *p = ' ';

    // Every list is read, so that one run names every bad list.
    ovik_param *param = &h->param;
    int b_error = 0;
    b_error |= ovik_cqm_parse_jmlist(h, buf, "INTRA4X4_LUMA", param->cqm4iy, ovik_cqm_jvt4i, 16);
    b_error |= ovik_cqm_parse_jmlist(h, buf, "INTRA4X4_CHROMA", param->cqm4ic, ovik_cqm_jvt4i, 16);
    b_error |= ovik_cqm_parse_jmlist(h, buf, "INTER4X4_LUMA", param->cqm4py, ovik_cqm_jvt4p, 16);
    b_error |= ovik_cqm_parse_jmlist(h, buf, "INTER4X4_CHROMA", param->cqm4pc, ovik_cqm_jvt4p, 16);
    b_error |= ovik_cqm_parse_jmlist(h, buf, "INTRA8X8_LUMA", param->cqm8iy, ovik_cqm_jvt8i, 64);
    b_error |= ovik_cqm_parse_jmlist(h, buf, "INTER8X8_LUMA", param->cqm8py, ovik_cqm_jvt8p, 64);

    ovik_free(buf);
    return b_error ? -1 : 0;
}

// ---- Per-QP tables ----

namespace {

inline int list_size(int list)
{
    return list < 4 ? 16 : 64;
}

// Position class of coefficient-layout index i: 4x4 even-even 0, mixed 1,
// odd-odd 2; 8x8 by column and row mod 4.
inline int class4(int i)
{
    return (i & 1) + ((i >> 2) & 1);
}
inline int class8(int i)
{
    return quant8_scan[((i >> 1) & 12) | (i & 3)];
}

// The earlier list of the same size whose contents equal list i's, or -1;
// with `deadzone`, its deadzone must be equal too.
int equal_list(const uint8_t *const *lists, int i, const int *deadzone)
{
    const int n = list_size(i);
    for (int j = i < 4 ? 0 : 4; j < i; j++)
        if (!memcmp(lists[j], lists[i], n) && (!deadzone || deadzone[j] == deadzone[i]))
            return j;
    return -1;
}

} // namespace

int ovik_cqm_init(ovik_encoder *h)
{
    const uint8_t *const *lists = h->pps->scaling_list;
    const int dz_intra = 32 - h->param.analyse.i_deadzone[1];
    const int dz_inter = 32 - h->param.analyse.i_deadzone[0];
    const int deadzone[6] = {dz_intra, dz_inter, 21, 11, dz_intra, dz_inter};

    for (int i = 0; i < 6; i++) {
        ovik_assert(lists[i] != nullptr);
        ovik_assert(deadzone[i] >= 0 && deadzone[i] <= 32);
        const int n = list_size(i);
        const int j = equal_list(lists, i, nullptr);
        if (j >= 0) {
            h->quant_mf[i] = h->quant_mf[j];
            h->dequant_mf[i] = h->dequant_mf[j];
            h->unquant_mf[i] = h->unquant_mf[j];
        } else {
            h->quant_mf[i] = (uint16_t *)ovik_malloc(52 * n * (int)sizeof(uint16_t));
            h->dequant_mf[i] = (int *)ovik_malloc(6 * n * (int)sizeof(int));
            h->unquant_mf[i] = (int *)ovik_malloc(52 * n * (int)sizeof(int));
        }
        const int k = equal_list(lists, i, deadzone);
        h->quant_bias[i] = k >= 0 ? h->quant_bias[k] : (uint16_t *)ovik_malloc(52 * n * (int)sizeof(uint16_t));
        if (!h->quant_mf[i] || !h->dequant_mf[i] || !h->unquant_mf[i] || !h->quant_bias[i]) {
            ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
            ovik_cqm_delete(h);
            return -1;
        }
    }

    // Unshifted forward multipliers by list, QP % 6 and position; the
    // dequantisation factors are the standard's LevelScale.
    int def_quant[6][6][64];
    for (int r = 0; r < 6; r++)
        for (int list = 0; list < 6; list++) {
            const int n = list_size(list);
            for (int i = 0; i < n; i++) {
                const int w = lists[list][i];
                const int c = n == 16 ? class4(i) : class8(i);
                const int qscale = n == 16 ? quant4_scale[r][c] : quant8_scale[r][c];
                const int dscale = n == 16 ? dequant4_scale[r][c] : dequant8_scale[r][c];
                h->dequant_mf[list][r * n + i] = dscale * w;
                def_quant[list][r][i] = (qscale * 16 + w / 2) / w;
            }
        }

    int max_overflow_qp = -1;
    const int n_lists = h->param.analyse.b_8x8dct ? 6 : 4;
    for (int qp = 0; qp < 52; qp++) {
        const int q6 = qp / 6, r = qp % 6;
        for (int list = 0; list < n_lists; list++) {
            const int n = list_size(list);
            for (int i = 0; i < n; i++) {
                const int b = def_quant[list][r][i];
                int mf;
                if (n == 16) {
                    h->unquant_mf[list][qp * n + i] = (int)((1ull << (q6 + 23)) / (uint64_t)b);
                    mf = qp < 6 ? 2 * b : qp < 12 ? b : (b + (1 << (q6 - 2))) >> (q6 - 1);
                } else {
                    h->unquant_mf[list][qp * n + i] = (int)((1ull << (q6 + 24)) / (uint64_t)b);
                    mf = qp < 6 ? b : (b + (1 << (q6 - 1))) >> q6;
                }
                h->quant_mf[list][qp * n + i] = (uint16_t)mf;
                const int bias = (deadzone[list] * 1024 + mf / 2) / mf;
                h->quant_bias[list][qp * n + i] = (uint16_t)(32768 / mf < bias ? 32768 / mf : bias);
                if (mf > 65535 && qp > max_overflow_qp)
                    max_overflow_qp = qp;
            }
        }
    }

    if (!h->mb.b_lossless && max_overflow_qp >= h->param.rc.i_qpmin) {
        ovik_log(h, OVIK_LOG_ERROR, "Quantization overflow.\n");
        ovik_log(h, OVIK_LOG_ERROR, "Your CQM is incompatible with QP < %d, but min QP is set to %d\n",
                 max_overflow_qp + 1, h->param.rc.i_qpmin);
        ovik_cqm_delete(h);
        return -1;
    }
    return 0;
}

void ovik_cqm_delete(ovik_encoder *h)
{
    for (int i = 0; i < 6; i++) {
        bool b_first = true, b_first_bias = true;
        for (int j = 0; j < i; j++) {
            b_first &= h->quant_mf[j] != h->quant_mf[i];
            b_first_bias &= h->quant_bias[j] != h->quant_bias[i];
        }
        if (b_first) {
            ovik_free(h->quant_mf[i]);
            ovik_free(h->dequant_mf[i]);
            ovik_free(h->unquant_mf[i]);
        }
        if (b_first_bias)
            ovik_free(h->quant_bias[i]);
    }
    for (int i = 0; i < 6; i++) {
        h->quant_mf[i] = nullptr;
        h->dequant_mf[i] = nullptr;
        h->unquant_mf[i] = nullptr;
        h->quant_bias[i] = nullptr;
    }
}
