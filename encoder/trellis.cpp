// Trellis quantisation: for one block, the levels that minimise distortion
// plus lambda times their CABAC bits.
//
// A Viterbi search over the eight states of the level-context selection,
// from the last significant coefficient down to the first. Each coefficient
// tries its rounded level q and q - 1. A node carries its score, the head of
// its chain of chosen levels and its own copy of the ten level contexts; the
// significance and last-flag contexts are read from the slice coder once per
// position and never moved inside the block.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "encoder/cabac_mb.h"
#include "encoder/macroblock.h"
#include "encoder/rdo.h"

// Row 0 inter, row 1 intra: about 0.85^2 and 0.65^2 times 2^(qp/3 + 6).
const int32_t ovik::lambda2_tab[2][52] = {
    {46,      58,      73,      92,      117,     147,     185,     233,     294,     370,     466,
     587,     740,     932,     1174,    1480,    1864,    2349,    2959,    3728,    4697,    5918,
     7457,    9395,    11837,   14914,   18790,   23674,   29828,   37581,   47349,   59656,   75163,
     94699,   119313,  150326,  189399,  238627,  300652,  378798,  477255,  601304,  757596,  954511,
     1202608, 1515192, 1909022, 2405217, 3030384, 3818045, 4810435, 6060769},
    {27,      34,      43,      54,      68,      86,      108,     136,     172,     216,     273,
     343,     433,     545,     687,     865,     1090,    1374,    1731,    2180,    2747,    3461,
     4361,    5494,    6922,    8721,    10988,   13844,   17442,   21976,   27688,   34885,   43953,
     55377,   69771,   87906,   110755,  139543,  175813,  221511,  279087,  351627,  443023,  558174,
     703255,  886046,  1116348, 1406511, 1772093, 2232697, 2813022, 3544186},
};

const uint16_t ovik_dct4_weight_tab[16] = {453, 286, 453, 286, 286, 181, 286, 181,
                                           453, 286, 453, 286, 286, 181, 286, 181};

namespace {

// Entry 8r + k of the 8x8 weights: the integer nearest v_r * v_k / 256.
constexpr uint16_t dct8_weight(int r, int k)
{
    constexpr int v[8] = {256, 241, 324, 241, 256, 241, 324, 241};
    return (uint16_t)((v[r] * v[k] + 128) / 256);
}
struct dct8_weights {
    uint16_t w[64];
};
constexpr dct8_weights make_dct8_weights()
{
    dct8_weights t{};
    for (int i = 0; i < 64; i++)
        t.w[i] = dct8_weight(i / 8, i % 8);
    return t;
}
constexpr dct8_weights dct8_weights_value = make_dct8_weights();

} // namespace

const uint16_t ovik_dct8_weight_tab[64] = {
#define W(r) dct8_weights_value.w[8 * r + 0], dct8_weights_value.w[8 * r + 1], dct8_weights_value.w[8 * r + 2], \
             dct8_weights_value.w[8 * r + 3], dct8_weights_value.w[8 * r + 4], dct8_weights_value.w[8 * r + 5], \
             dct8_weights_value.w[8 * r + 6], dct8_weights_value.w[8 * r + 7]
    W(0), W(1), W(2), W(3), W(4), W(5), W(6), W(7)
#undef W
};

namespace {

constexpr int64_t SCORE_DEAD = int64_t(1) << 50; // an impossible state
constexpr int LEVEL_POOL = 64 * 8 * 2;

struct trellis_node {
    int64_t score;
    int level_idx; // head of its chain in the level pool
    uint8_t cabac_state[10]; // the ten level contexts of the block's category
};

struct trellis_level {
    uint16_t abs_level;
    uint16_t next;
};

// Length of the Exp-Golomb code of v >= 0.
inline int ue_length(unsigned v)
{
    int n = 0;
    for (unsigned x = v + 1; x > 1; x >>= 1)
        n++;
    return 2 * n + 1;
}

// The parameters of one block: its coefficient count and scan, the factors
// by transform position (or one DC factor for all), the distortion weights
// in scan order and, for the psy term, the source's scanned coefficients.
struct trellis_block {
    int16_t *dct;
    int n;
    int first; // first scan position tried
    const uint8_t *zigzag;
    const uint16_t *quant_mf; // by transform position; null: quant_dc for all
    const int *unquant_mf;
    int quant_dc, unquant_dc;
    const int *weight; // by scan position; null: 256 for all
    int i_ctx_block_cat;
    int b_8x8;
    int64_t lambda2;
    int psy_trellis; // 0 off
    const int16_t *psy_orig; // source coefficients in scan order
    const uint16_t *psy_weight; // by transform position
};

void quant_trellis(ovik_encoder *h, const trellis_block &b)
{
    const int n = b.n;
    const uint8_t *z = b.zigzag;
    int16_t *dct = b.dct;
    const int field = h->mb.b_interlaced;
    const uint8_t *coder_state = h->cabac_coder.state;
    auto mf_at = [&](int i) -> int { return b.quant_mf ? b.quant_mf[z[i]] : b.quant_dc; };
    auto unquant_at = [&](int i) -> int { return b.unquant_mf ? b.unquant_mf[z[i]] : b.unquant_dc; };

    // The last coefficient that rounds to a non-zero level.
    int last = -1;
    for (int i = n - 1; i >= b.first; i--)
        if ((uint32_t)(dct[z[i]] * mf_at(i) + 32767) >= 65536u) {
            last = i;
            break;
        }
    if (last < 0) {
        std::memset(dct, 0, n * sizeof(int16_t));
        return;
    }

    int abs_coefs[64];
    int signs[64];
    for (int i = 0; i < n; i++)
        signs[i] = 1;
    for (int i = last; i >= b.first; i--) {
        const int c = dct[z[i]];
        abs_coefs[i] = c < 0 ? -c : c;
        signs[i] = c < 0 ? -1 : 1;
    }

    // Contexts of the significance and last flags by scan position.
    uint8_t sig_state[64], last_state[64];
    const int sig_off = significant_coeff_flag_offset[field][b.i_ctx_block_cat];
    const int last_off = last_coeff_flag_offset[field][b.i_ctx_block_cat];
    for (int i = 0; i < n - 1; i++) {
        sig_state[i] = coder_state[sig_off + (b.b_8x8 ? significant_coeff_flag_offset_8x8[field][i] : i)];
        last_state[i] = coder_state[last_off + (b.b_8x8 ? last_coeff_flag_offset_8x8[i] : i)];
    }

    trellis_node nodes[2][8];
    trellis_node *cur = nodes[0], *prev = nodes[1];
    trellis_level levels[LEVEL_POOL];
    int n_levels = 1;
    levels[0] = {0, 0};

    std::memcpy(cur[0].cabac_state, coder_state + coeff_abs_level_m1_offset[b.i_ctx_block_cat], 10);
    cur[0].score = 0;
    cur[0].level_idx = 0;
    for (int j = 1; j < 8; j++) {
        cur[j].score = SCORE_DEAD;
        cur[j].level_idx = 0;
    }

    const uint64_t lambda2 = (uint64_t)b.lambda2;
    for (int i = last; i >= b.first; i--) {
        const int a = abs_coefs[i];
        const int q = (int)((32768u + (uint32_t)a * (uint32_t)mf_at(i)) >> 16);

        if (q == 0) {
            // Every node but the first codes a significance bin 0 here; the
            // first (nothing coded yet) codes nothing.
            const int64_t cost0 = (int64_t)(((uint64_t)ovik_cabac_entropy[sig_state[i]][0] * lambda2) >> 4);
            for (int j = 1; j < 8; j++) {
                if (cur[j].score == SCORE_DEAD)
                    continue;
                assert(n_levels < LEVEL_POOL);
                levels[n_levels] = {0, (uint16_t)cur[j].level_idx};
                cur[j].level_idx = n_levels++;
                cur[j].score += cost0;
            }
            continue;
        }

        trellis_node *t = cur;
        cur = prev;
        prev = t;
        for (int j = 0; j < 8; j++)
            cur[j].score = SCORE_DEAD;

        int costsig[2] = {0, 0}, costlast[2] = {0, 0};
        if (i < n - 1) {
            for (int bin = 0; bin < 2; bin++) {
                costsig[bin] = ovik_cabac_entropy[sig_state[i]][bin];
                costlast[bin] = ovik_cabac_entropy[last_state[i]][bin];
            }
        }

        for (int lvl = q; lvl >= q - 1; lvl--) {
            const int u = (unquant_at(i) * lvl + 128) >> 8;
            const int d = a - u;
            int64_t ssd = (int64_t)d * d * (b.weight ? b.weight[i] : 256);
            if (b.psy_trellis && i > 0) {
                const int orig = b.psy_orig[i];
                const int recon = orig - signs[i] * a + signs[i] * u;
                ssd -= (int64_t)b.psy_trellis * std::abs(recon) * b.psy_weight[z[i]];
            }

            for (int j = 0; j < 8; j++) {
                if (prev[j].score == SCORE_DEAD)
                    continue;
                trellis_node nd = prev[j];
                int k = j;
                if (lvl || k) {
                    uint64_t bits = (uint64_t)costsig[lvl != 0];
                    if (lvl) {
                        bits += costlast[k == 0];
                        const int prefix = lvl - 1 < 14 ? lvl - 1 : 14;
                        uint8_t &s1 = nd.cabac_state[coeff_abs_level1_ctx[k]];
                        bits += ovik_cabac_entropy[s1][prefix > 0];
                        s1 = ovik_cabac_transition[s1][prefix > 0];
                        if (prefix > 0) {
                            uint8_t &s2 = nd.cabac_state[coeff_abs_levelgt1_ctx[k]];
                            bits += cabac_size_unary[prefix][s2];
                            s2 = cabac_transition_unary[prefix][s2];
                            if (lvl >= 15)
                                bits += 256u * (unsigned)ue_length((unsigned)(lvl - 15));
                            k = coeff_abs_level_transition[1][k];
                        } else {
                            bits += 256; // the sign
                            k = coeff_abs_level_transition[0][k];
                        }
                    }
                    nd.score += (int64_t)((bits * lambda2) >> 4);
                }
                nd.score += ssd;
                if (nd.score < cur[k].score) {
                    assert(n_levels < LEVEL_POOL);
                    levels[n_levels] = {(uint16_t)lvl, (uint16_t)nd.level_idx};
                    nd.level_idx = n_levels++;
                    cur[k] = nd;
                }
            }
        }
    }

    int best = 0;
    for (int j = 1; j < 8; j++)
        if (cur[j].score < cur[best].score)
            best = j;

    int idx = cur[best].level_idx;
    for (int i = b.first; i < n; i++) {
        dct[z[i]] = (int16_t)(levels[idx].abs_level * signs[i]);
        idx = levels[idx].next;
    }
}

} // namespace

void ovik_quant_4x4_trellis(ovik_encoder *h, int16_t dct[16], int i_quant_cat, int i_qp, int i_ctx_block_cat,
                            int b_intra, int idx)
{
    const int field = h->mb.b_interlaced;
    const int b_ac = i_ctx_block_cat == DCT_LUMA_AC || i_ctx_block_cat == DCT_CHROMA_AC;
    const int b_psy = h->mb.i_psy_trellis && i_ctx_block_cat != DCT_CHROMA_AC;
    trellis_block b{};
    b.dct = dct;
    b.n = 16;
    b.first = b_ac;
    b.zigzag = ovik_zigzag_scan4[field];
    b.quant_mf = h->quant4_mf[i_quant_cat][i_qp];
    b.unquant_mf = h->unquant4_mf[i_quant_cat][i_qp];
    b.weight = ovik_dct4_weight2_zigzag[field];
    b.i_ctx_block_cat = i_ctx_block_cat;
    b.lambda2 = lambda2_tab[b_intra][i_qp];
    b.psy_trellis = b_psy ? h->mb.i_psy_trellis : 0;
    b.psy_orig = h->mb.pic.fenc_dct4[idx];
    b.psy_weight = ovik_dct4_weight_tab;
    quant_trellis(h, b);
}

void ovik_quant_8x8_trellis(ovik_encoder *h, int16_t dct[64], int i_quant_cat, int i_qp, int b_intra, int idx)
{
    const int field = h->mb.b_interlaced;
    trellis_block b{};
    b.dct = dct;
    b.n = 64;
    b.first = 0;
    b.zigzag = ovik_zigzag_scan8[field];
    b.quant_mf = h->quant8_mf[i_quant_cat][i_qp];
    b.unquant_mf = h->unquant8_mf[i_quant_cat][i_qp];
    b.weight = ovik_dct8_weight2_zigzag[field];
    b.i_ctx_block_cat = DCT_LUMA_8x8;
    b.b_8x8 = 1;
    b.lambda2 = lambda2_tab[b_intra][i_qp];
    b.psy_trellis = h->mb.i_psy_trellis;
    b.psy_orig = h->mb.pic.fenc_dct8[idx];
    b.psy_weight = ovik_dct8_weight_tab;
    quant_trellis(h, b);
}

void ovik_quant_dc_trellis(ovik_encoder *h, int16_t *dct, int i_quant_cat, int i_qp, int i_ctx_block_cat,
                           int b_intra)
{
    const int b_chroma = i_ctx_block_cat == DCT_CHROMA_DC;
    trellis_block b{};
    b.dct = dct;
    b.n = b_chroma ? 4 : 16;
    b.first = 0;
    b.zigzag = b_chroma ? ovik_zigzag_scan2 : ovik_zigzag_scan4[h->mb.b_interlaced];
    b.quant_dc = h->quant4_mf[i_quant_cat][i_qp][0] >> 1;
    b.unquant_dc = h->unquant4_mf[i_quant_cat][i_qp][0] << 1;
    b.i_ctx_block_cat = i_ctx_block_cat;
    b.lambda2 = lambda2_tab[b_intra][i_qp];
    quant_trellis(h, b);
}
