// The row driver against a from-scratch reading of the edge rules: boundary
// strengths from the macroblock data, thresholds from the QPs and the table
// files, edges and their order. Two checks share that reading: the kernel
// calls the driver makes (recorded by stand-in kernels), and a whole frame
// filtered by the real kernels against the same frame filtered line by line.
#include "common/common.h"
#include "tests/common/deblock_reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace deblock_ref;

// The standard's tables, read from the data files.
struct StdTables {
    int alpha[52], beta[52], tc0[52][4], qpc[52];
    StdTables()
    {
        auto ab = read_rows("deblock_alpha_beta.txt");
        auto tc = read_rows("deblock_tc0.txt");
        auto cq = read_rows("chroma_qp.txt");
        EXPECT_EQ(ab.size(), 52u);
        EXPECT_EQ(tc.size(), 52u);
        EXPECT_EQ(cq.size(), 52u);
        for (int i = 0; i < 52 && i < (int)ab.size() && i < (int)tc.size() && i < (int)cq.size(); i++) {
            alpha[i] = ab[i][1];
            beta[i] = ab[i][2];
            tc0[i][0] = 0;
            for (int b = 1; b <= 3; b++)
                tc0[i][b] = tc[i][b];
            qpc[i] = cq[i][1];
        }
    }
};
const StdTables &std_tables()
{
    static const StdTables t;
    return t;
}

struct Config {
    const char *name;
    int slice_type;
    int mbaff;
    int cabac;
    int t8;          // the picture parameter set allows the 8x8 transform
    int p4x4;        // P macroblocks may move per 4x4 block
    int offset_a, offset_b;  // slice filter offsets, -12..12
    int chroma_offset;       // of the picture parameter set
    int qp_lo, qp_hi;
};

// A picture of macroblock data and planes, and an encoder context over it.
struct Picture {
    Config c;
    int mb_w, mb_h;
    int stride[3];
    std::vector<uint8_t> buf[3];
    uint8_t *origin[3];
    std::vector<int8_t> type, qp, t8, ref[2];
    std::vector<uint8_t> nnz, nnz_backup; // 24 per macroblock; 64 per column
    std::vector<int16_t> mv[2];           // 2 per 4x4 block
    uint8_t chroma_qp[76];
    ovik_frame frame;
    ovik_encoder *h;

    Picture(const Config &cfg, int w, int hgt) : c(cfg), mb_w(w), mb_h(hgt)
    {
        // Planes with a margin of 32 luma samples on every side; rows
        // 16-byte aligned, chroma rows half the luma stride apart.
        stride[0] = 16 * mb_w + 64;
        stride[1] = stride[2] = stride[0] / 2;
        for (int p = 0; p < 3; p++) {
            const int m = p ? 16 : 32, rows = (p ? 8 : 16) * mb_h + 2 * m;
            buf[p].assign((size_t)rows * stride[p] + 16, 0);
            origin[p] = buf[p].data() + m * stride[p] + m;
        }
        const int n = mb_w * mb_h;
        type.assign(n, 0);
        qp.assign(n, 0);
        t8.assign(n, 0);
        nnz.assign(24 * n, 0);
        nnz_backup.assign(64 * mb_w, 0);
        for (int l = 0; l < 2; l++) {
            ref[l].assign(4 * n, -1);
            mv[l].assign(2 * 16 * n, 0);
        }
        const StdTables &t = std_tables();
        for (int i = 0; i < 76; i++)
            chroma_qp[i] = (uint8_t)t.qpc[deblock_ref::clip3(0, 51, i - 12)];

        h = (ovik_encoder *)ovik_malloc(sizeof(ovik_encoder));
        memset(h, 0, sizeof *h);
        h->param.analyse.inter = OVIK_ANALYSE_P8X8 | (c.p4x4 ? OVIK_ANALYSE_P4X4 : 0);
        h->param.analyse.i_chroma_qp_offset = c.chroma_offset;
        h->sps = h->sps_array;
        h->sps->i_mb_width = mb_w;
        h->sps->i_mb_height = mb_h;
        h->pps = h->pps_array;
        h->pps->b_cabac = c.cabac;
        h->pps->b_transform_8x8_mode = c.t8;
        h->pps->i_chroma_qp_index_offset = c.chroma_offset;
        h->chroma_qp_table = chroma_qp + 12 + c.chroma_offset;
        h->sh.i_type = c.slice_type;
        h->sh.b_mbaff = c.mbaff;
        h->sh.i_alpha_c0_offset = c.offset_a;
        h->sh.i_beta_offset = c.offset_b;

        memset(&frame, 0, sizeof frame);
        for (int p = 0; p < 3; p++) {
            frame.plane[p] = origin[p];
            frame.i_stride[p] = stride[p];
        }
        h->fdec = &frame;
        h->mb.i_mb_stride = mb_w;
        h->mb.i_b8_stride = 2 * mb_w;
        h->mb.i_b4_stride = 4 * mb_w;
        h->mb.type = type.data();
        h->mb.qp = qp.data();
        h->mb.transform_8x8 = t8.data();
        h->mb.nnz = (uint8_t(*)[24])nnz.data();
        h->mb.nnz_backup = nnz_backup.data();
        for (int l = 0; l < 2; l++) {
            h->mb.ref[l] = ref[l].data();
            h->mb.mv[l] = (int16_t(*)[2])mv[l].data();
        }
        ovik_mc_init(0, &h->mc_ops);
        ovik_deblock_init(0, &h->deblock_ops);
    }
    ~Picture() { ovik_free(h); }
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;

    int b8(int mb_x, int mb_y, int x8, int y8) const { return 2 * mb_x + x8 + (2 * mb_y + y8) * 2 * mb_w; }
    int b4(int mb_x, int mb_y, int x4, int y4) const { return 4 * mb_x + x4 + (4 * mb_y + y4) * 4 * mb_w; }
    uint8_t *nnz_of(int xy) { return &nnz[24 * xy]; }
    void set_mv(int l, int mb_x, int mb_y, int x4, int y4, int mx, int my)
    {
        int16_t *v = &mv[l][2 * b4(mb_x, mb_y, x4, y4)];
        v[0] = (int16_t)mx;
        v[1] = (int16_t)my;
    }

    // Takes over the macroblock data and samples of a picture of the same size.
    void copy_data(const Picture &o)
    {
        auto copy = [](auto &dst, const auto &src) { std::copy(src.begin(), src.end(), dst.begin()); };
        copy(type, o.type);
        copy(qp, o.qp);
        copy(t8, o.t8);
        copy(nnz, o.nnz);
        for (int l = 0; l < 2; l++) {
            copy(ref[l], o.ref[l]);
            copy(mv[l], o.mv[l]);
        }
        for (int p = 0; p < 3; p++)
            copy(buf[p], o.buf[p]);
    }

    // Runs the driver over the whole picture, as the row filter does.
    void deblock()
    {
        for (int y = 0; y < mb_h; y += 1 + c.mbaff)
            ovik_frame_deblock_row(h, y);
    }
};

// --- Random macroblock data, consistent the way the encoder's is.

void fill_random(Picture &pic, Rng &r)
{
    const Config &c = pic.c;
    const bool b = c.slice_type == SLICE_TYPE_B, i_slice = c.slice_type == SLICE_TYPE_I;
    // A small palette of vectors, so that neighbours often move alike; the
    // variants sit at and just below the difference that counts.
    const int limit_y = 4 >> c.mbaff;
    const int palette[4][2] = {{0, 0}, {13, -7}, {-30, 22}, {5, 5}};
    auto pick_mv = [&](int out[2]) {
        const int *base = palette[r.range(0, 3)];
        out[0] = base[0];
        out[1] = base[1];
        switch (r.range(0, 5)) {
        case 0: out[0] += r.chance(50) ? 3 : -4; break;
        case 1: out[1] += r.chance(50) ? limit_y - 1 : -limit_y; break;
        case 2: out[0] += r.range(-9, 9), out[1] += r.range(-9, 9); break;
        default: break;
        }
    };
    for (int l = 0; l < 2; l++) {
        // List 1 holds leftovers in P and I slices: the driver must not look.
        for (auto &v : pic.ref[l])
            v = (int8_t)(l && !b ? r.range(-1, 3) : -1);
        for (auto &v : pic.mv[l])
            v = (int16_t)(l && !b ? r.range(-40, 40) : 0);
    }
    for (int mb_y = 0; mb_y < pic.mb_h; mb_y++)
        for (int mb_x = 0; mb_x < pic.mb_w; mb_x++) {
            const int xy = mb_x + mb_y * pic.mb_w;
            int type;
            if (i_slice)
                type = r.range(0, 9) ? (r.chance(50) ? I_4x4 : I_16x16) : I_PCM;
            else if (r.chance(15))
                type = r.chance(80) ? (r.chance(50) ? I_4x4 : I_16x16) : I_PCM;
            else if (!b)
                type = r.chance(30) ? P_SKIP : r.chance(50) ? P_L0 : P_8x8;
            else
                type = r.chance(20) ? B_SKIP : r.chance(20) ? B_DIRECT : r.chance(50) ? B_8x8 : B_L0_BI;
            const bool intra = type <= I_PCM;
            pic.type[xy] = (int8_t)type;
            int q = r.range(c.qp_lo, c.qp_hi);
            pic.qp[xy] = (int8_t)(type == I_PCM ? 0 : q);
            const bool may_t8 = c.t8 && type != I_16x16 && type != I_PCM && type != P_SKIP && type != B_SKIP;
            pic.t8[xy] = (int8_t)(may_t8 && r.chance(50));

            uint8_t *nz = pic.nnz_of(xy);
            const bool coded = type != P_SKIP && type != B_SKIP && r.chance(80);
            for (int k = 0; k < 24; k++)
                nz[k] = (uint8_t)(type == I_PCM ? 16 : coded && r.chance(25) ? r.range(1, 16) : 0);
            if (pic.t8[xy] && c.cabac) {
                // With CABAC the four entries of an 8x8 block share one value.
                for (int y8 = 0; y8 < 2; y8++)
                    for (int x8 = 0; x8 < 2; x8++) {
                        uint8_t v = nz[2 * x8 + 8 * y8];
                        for (int k = 0; k < 4; k++)
                            nz[2 * x8 + (k & 1) + 4 * (2 * y8 + (k >> 1))] = v;
                    }
            }
            if (intra)
                continue; // ref -1, mv 0 in both lists (list 1 of P slices aside)

            // Motion: one for the macroblock, one per 8x8 block, or, with
            // sub-8x8 partitions in P slices, one per 4x4 block.
            const int grain = type == P_SKIP ? 4 : type == P_L0 || type == B_L0_BI ? (r.chance(50) ? 4 : 2)
                              : (type == P_8x8 && c.p4x4 && r.chance(60)) ? 1 : 2;
            for (int y = 0; y < 4; y += grain)
                for (int x = 0; x < 4; x += grain) {
                    const int use = b ? r.range(1, 3) : 1; // bit l: the block predicts from list l
                    for (int l = 0; l < 2; l++) {
                        if (!((use >> l) & 1))
                            continue;
                        const int ref = type == P_SKIP ? 0 : r.range(0, l ? 1 : 2);
                        int v[2];
                        pick_mv(v);
                        for (int j = y; j < y + grain; j++)
                            for (int i = x; i < x + grain; i++) {
                                pic.ref[l][pic.b8(mb_x, mb_y, i >> 1, j >> 1)] = (int8_t)ref;
                                pic.set_mv(l, mb_x, mb_y, i, j, v[0], v[1]);
                            }
                    }
                }
        }
    for (int p = 0; p < 3; p++) {
        // Smooth areas with steps at block edges, so that many lines pass the
        // thresholds; some noise on top.
        const int w = (p ? 8 : 16) * pic.mb_w, hgt = (p ? 8 : 16) * pic.mb_h;
        std::vector<int> level((w / 4 + 1) * (hgt / 4 + 1));
        for (auto &v : level)
            v = r.range(40, 215);
        for (int y = 0; y < hgt; y++)
            for (int x = 0; x < w; x++) {
                int v = level[(y / 4) * (w / 4 + 1) + x / 4] + r.range(-2, 2);
                if (r.chance(3))
                    v = r.chance(50) ? r.range(0, 8) : r.range(247, 255);
                pic.origin[p][y * pic.stride[p] + x] = (uint8_t)clip1(v);
            }
    }
}

// --- The reading of the edge rules, from scratch.

bool is_intra(int type) { return type >= I_4x4 && type <= I_PCM; }

// Whether the 4x4 block (x4, y4) of macroblock xy lies in coded coefficients:
// with the 8x8 transform, the 8x8 block around it counts.
bool has_coefficients(const Picture &pic, int xy, int x4, int y4)
{
    const uint8_t *nz = &pic.nnz[24 * xy];
    if (!pic.t8[xy])
        return nz[x4 + 4 * y4] != 0;
    const int x0 = x4 & ~1, y0 = y4 & ~1;
    return nz[x0 + 4 * y0] || nz[x0 + 1 + 4 * y0] || nz[x0 + 4 * (y0 + 1)] || nz[x0 + 1 + 4 * (y0 + 1)];
}

struct Block {
    int mb_x, mb_y, x4, y4;
};

// The pictures and vectors that predict a block: list 0 index k and list 1
// index k are different pictures, always.
struct Prediction {
    int count = 0;
    int picture[2];
    int mv[2][2];
};
Prediction prediction(const Picture &pic, const Block &b)
{
    Prediction p;
    for (int l = 0; l < (pic.c.slice_type == SLICE_TYPE_B ? 2 : 1); l++) {
        int ref = pic.ref[l][pic.b8(b.mb_x, b.mb_y, b.x4 >> 1, b.y4 >> 1)];
        if (ref < 0)
            continue;
        const int16_t *v = &pic.mv[l][2 * pic.b4(b.mb_x, b.mb_y, b.x4, b.y4)];
        p.picture[p.count] = 100 * l + ref;
        p.mv[p.count][0] = v[0];
        p.mv[p.count][1] = v[1];
        p.count++;
    }
    return p;
}

int strength(const Picture &pic, const Block &p, const Block &q, bool mb_edge, bool vertical_edge)
{
    const int xp = p.mb_x + p.mb_y * pic.mb_w, xq = q.mb_x + q.mb_y * pic.mb_w;
    const bool field = pic.c.mbaff;
    if (is_intra(pic.type[xp]) || is_intra(pic.type[xq])) {
        if (mb_edge && (!field || vertical_edge))
            return 4;
        return 3;
    }
    if (has_coefficients(pic, xp, p.x4, p.y4) || has_coefficients(pic, xq, q.x4, q.y4))
        return 2;
    const Prediction a = prediction(pic, p), b = prediction(pic, q);
    if (a.count != b.count)
        return 1;
    // Vertical differences are in field units for field macroblocks: 2 of
    // them are 4 in frame units.
    const int limit_y = field ? 2 : 4;
    auto differ = [&](const int *u, const int *v) { return abs(u[0] - v[0]) >= 4 || abs(u[1] - v[1]) >= limit_y; };
    if (a.count == 1)
        return a.picture[0] != b.picture[0] || differ(a.mv[0], b.mv[0]);
    // Two pictures each (never the same one twice): the same two, and each
    // picture's vectors close.
    for (int i = 0; i < 2; i++) {
        int j = a.picture[i] == b.picture[0] ? 0 : a.picture[i] == b.picture[1] ? 1 : -1;
        if (j < 0 || differ(a.mv[i], b.mv[j]))
            return 1;
    }
    return 0;
}

// One filtered edge of one plane: what the kernels must be given.
struct Edge {
    int plane;
    int slot;            // kernel table slot
    int x, y;            // first q0 sample in the plane (frame coordinates)
    int stride;          // line step in bytes
    int alpha, beta;
    int tc[4];           // kernel argument (strengths 1-3)
    int bs[4], tc0[4];   // per segment, for the line filter
    std::string str() const
    {
        std::ostringstream s;
        s << "plane " << plane << " slot " << slot << " at (" << x << "," << y << ") stride " << stride
          << " alpha " << alpha << " beta " << beta;
        if (slot < 4)
            s << " tc " << tc[0] << "," << tc[1] << "," << tc[2] << "," << tc[3];
        return s.str();
    }
};

// Every edge of the picture with something to filter, in the order of the
// kernel calls: macroblock after macroblock (with field pairs the top one,
// then the bottom one), vertical edges left to right, then horizontal ones
// top to bottom, each luma, U, V.
std::vector<Edge> expected_edges(const Picture &pic)
{
    const StdTables &t = std_tables();
    const Config &c = pic.c;
    const int F = c.mbaff;
    std::vector<Edge> out;
    auto qp_c = [&](int qp) { return t.qpc[deblock_ref::clip3(0, 51, qp + c.chroma_offset)]; };
    for (int row = 0; row < pic.mb_h; row += 1 + F)
        for (int mb_x = 0; mb_x < pic.mb_w; mb_x++)
            for (int mb_y = row; mb_y <= row + F; mb_y++) {
                const int xy = mb_x + mb_y * pic.mb_w;
                for (int dir = 0; dir < 2; dir++)
                    for (int e = 0; e < 4; e++) {
                        // Edges: the macroblock edge when the neighbour exists
                        // (above: the same parity of the pair above), the
                        // transform block edges inside.
                        const int above = mb_y - 1 - F;
                        if (e == 0 && (dir == 0 ? mb_x == 0 : above < 0))
                            continue;
                        if (e != 0 && pic.t8[xy] && e != 2)
                            continue;
                        const int nb_x = dir == 0 && e == 0 ? mb_x - 1 : mb_x;
                        const int nb_y = dir == 1 && e == 0 ? above : mb_y;
                        const int nxy = nb_x + nb_y * pic.mb_w;
                        int bs[4];
                        for (int i = 0; i < 4; i++) {
                            Block q = {mb_x, mb_y, dir ? i : e, dir ? e : i};
                            Block p = {nb_x, nb_y, dir ? i : (e + 3) & 3, dir ? (e + 3) & 3 : i};
                            bs[i] = strength(pic, p, q, e == 0, dir == 0);
                        }
                        if (!(bs[0] | bs[1] | bs[2] | bs[3]))
                            continue;
                        for (int plane = 0; plane < 3; plane++) {
                            if (plane && (e & 1))
                                continue; // chroma edges lie beside luma edges 0 and 2
                            int qp_p = pic.qp[nxy], qp_q = pic.qp[xy];
                            if (plane) {
                                qp_p = qp_c(qp_p);
                                qp_q = qp_c(qp_q);
                            }
                            const int avg = (qp_p + qp_q + 1) >> 1;
                            const int ia = deblock_ref::clip3(0, 51, avg + c.offset_a);
                            const int ib = deblock_ref::clip3(0, 51, avg + c.offset_b);
                            Edge E;
                            E.plane = plane;
                            E.alpha = t.alpha[ia];
                            E.beta = t.beta[ib];
                            if (!E.alpha || !E.beta)
                                continue;
                            const int size = plane ? 8 : 16, unit = plane ? 2 : 4;
                            E.slot = (bs[0] == 4 ? 4 : 0) + (plane ? 2 : 0) + (dir == 0 ? 1 : 0);
                            E.x = size * mb_x + (dir == 0 ? unit * e : 0);
                            const int line = dir == 1 ? unit * e : 0; // line of the macroblock
                            E.y = F ? size * 2 * (mb_y / 2) + (mb_y & 1) + 2 * line : size * mb_y + line;
                            E.stride = pic.stride[plane] << F;
                            for (int i = 0; i < 4; i++) {
                                E.bs[i] = bs[i];
                                E.tc0[i] = bs[i] < 4 ? t.tc0[ia][bs[i]] : 0;
                                E.tc[i] = bs[i] == 0 ? (plane ? 0 : -1) : E.tc0[i] + (plane ? 1 : 0);
                            }
                            out.push_back(E);
                        }
                    }
            }
    return out;
}

// Filters the picture's planes in place, line by line, edge by edge.
void reference_filter(Picture &pic)
{
    for (const Edge &E : expected_edges(pic)) {
        const int lines = E.plane ? 8 : 16, per_segment = lines / 4;
        const int stride = pic.stride[E.plane];
        uint8_t *q0 = pic.origin[E.plane] + E.y * stride + E.x;
        const bool vertical_edge = (E.slot & 1) != 0;
        const int across = vertical_edge ? 1 : E.stride, along = vertical_edge ? E.stride : 1;
        for (int j = 0; j < lines; j++) {
            uint8_t *s = q0 + j * along;
            int p[4], q[4];
            for (int k = 0; k < 4; k++) {
                // Chroma lines need only p1..q1; the others are not read.
                const bool needed = !E.plane || k < 2;
                p[k] = needed ? s[-(k + 1) * across] : 0;
                q[k] = needed ? s[k * across] : 0;
            }
            reference_line(p, q, E.bs[j / per_segment], E.alpha, E.beta, E.tc0[j / per_segment], E.plane != 0);
            for (int k = 0; k < (E.plane ? 2 : 4); k++) {
                s[-(k + 1) * across] = (uint8_t)p[k];
                s[k * across] = (uint8_t)q[k];
            }
        }
    }
}

// --- Stand-in kernels that record their calls.

struct Recorder {
    const Picture *pic;
    std::vector<Edge> calls;
    void add(int slot, const uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc)
    {
        Edge E = {};
        E.slot = slot;
        E.plane = -1;
        for (int p = 0; p < 3; p++)
            if (pix >= pic->buf[p].data() && pix < pic->buf[p].data() + pic->buf[p].size()) {
                E.plane = p;
                const long off = pix - pic->origin[p], s = pic->stride[p];
                E.y = (int)(off / s);
                E.x = (int)(off % s);
            }
        E.stride = stride;
        E.alpha = alpha;
        E.beta = beta;
        for (int i = 0; i < 4; i++)
            E.tc[i] = tc ? tc[i] : 0;
        calls.push_back(E);
    }
};
Recorder *recorder;

template <int SLOT>
void record_inter(uint8_t *pix, int stride, int alpha, int beta, const int8_t *tc)
{
    recorder->add(SLOT, pix, stride, alpha, beta, tc);
}
template <int SLOT>
void record_intra(uint8_t *pix, int stride, int alpha, int beta)
{
    recorder->add(SLOT, pix, stride, alpha, beta, nullptr);
}

void install_recorder(Picture &pic, Recorder &rec)
{
    rec.pic = &pic;
    recorder = &rec;
    ovik_deblock_functions &df = pic.h->deblock_ops;
    df.deblock_v_luma = record_inter<0>;
    df.deblock_h_luma = record_inter<1>;
    df.deblock_v_chroma = record_inter<2>;
    df.deblock_h_chroma = record_inter<3>;
    df.deblock_v_luma_intra = record_intra<4>;
    df.deblock_h_luma_intra = record_intra<5>;
    df.deblock_v_chroma_intra = record_intra<6>;
    df.deblock_h_chroma_intra = record_intra<7>;
}

bool same_call(const Edge &a, const Edge &b)
{
    if (a.plane != b.plane || a.slot != b.slot || a.x != b.x || a.y != b.y || a.stride != b.stride ||
        a.alpha != b.alpha || a.beta != b.beta)
        return false;
    if (a.slot < 4)
        for (int i = 0; i < 4; i++)
            if (a.tc[i] != b.tc[i])
                return false;
    return true;
}

// The driver's calls for the whole picture against the expected edges; also
// checks that the counts are as they were.
void check_calls(Picture &pic, const char *what)
{
    Recorder rec;
    install_recorder(pic, rec);
    const std::vector<uint8_t> nnz_before = pic.nnz;
    pic.deblock();
    EXPECT_EQ(pic.nnz, nnz_before) << what << ": counts not restored";
    const std::vector<Edge> want = expected_edges(pic);
    size_t n = std::min(want.size(), rec.calls.size());
    for (size_t i = 0; i < n; i++)
        if (!same_call(want[i], rec.calls[i])) {
            ADD_FAILURE() << what << ": call " << i << "\n  got  " << rec.calls[i].str() << "\n  want "
                          << want[i].str();
            return;
        }
    if (want.size() != rec.calls.size())
        ADD_FAILURE() << what << ": " << rec.calls.size() << " calls, want " << want.size() << "; next "
                      << (want.size() > n ? "missing " + want[n].str() : "extra " + rec.calls[n].str());
}

const Config configs[] = {
    // name              slice          mbaff cabac t8 p4x4  offA offB chroma  qp
    {"P cavlc 8x8dct",   SLICE_TYPE_P,  0,    0,    1, 0,    0,   0,   0,      14, 40},
    {"P cabac 8x8dct",   SLICE_TYPE_P,  0,    1,    1, 0,    4,   -2,  2,      10, 36},
    {"P cavlc p4x4",     SLICE_TYPE_P,  0,    0,    0, 1,    -6,  6,   -3,     18, 51},
    {"B cavlc",          SLICE_TYPE_B,  0,    0,    0, 0,    0,   0,   0,      20, 45},
    {"B cabac 8x8dct",   SLICE_TYPE_B,  0,    1,    1, 0,    12,  12,  6,      0, 30},
    {"I cavlc 8x8dct",   SLICE_TYPE_I,  0,    0,    1, 0,    -12, -12, 12,     25, 51},
    {"P fields cavlc",   SLICE_TYPE_P,  1,    0,    1, 1,    2,   2,   0,      16, 40},
    {"B fields cabac",   SLICE_TYPE_B,  1,    1,    1, 0,    0,   -4,  -12,    20, 44},
};

} // namespace

// Boundary strengths, thresholds, edges and call order on random macroblock
// data, for each slice type, entropy coder, transform choice and field pairs.
TEST(DeblockRow, CallsMatchEdgeRulesOnRandomPictures)
{
    Rng r(0x1114);
    for (const Config &c : configs) {
        for (int iter = 0; iter < 40 && !::testing::Test::HasFailure(); iter++) {
            Picture pic(c, 5, 4);
            fill_random(pic, r);
            check_calls(pic, c.name);
        }
    }
}

// The real kernels over a whole frame, against the frame filtered line by line.
TEST(DeblockRow, FrameMatchesWholeFrameReference)
{
    Rng r(0xf11e);
    for (const Config &c : configs) {
        for (int iter = 0; iter < 12 && !::testing::Test::HasFailure(); iter++) {
            Picture pic(c, 6, 4), ref(c, 6, 4);
            fill_random(pic, r);
            ref.copy_data(pic);
            pic.deblock();
            reference_filter(ref);
            for (int p = 0; p < 3; p++)
                for (size_t i = 0; i < pic.buf[p].size(); i++)
                    if (pic.buf[p][i] != ref.buf[p][i]) {
                        const long off = (long)i - (ref.origin[p] - ref.buf[p].data());
                        ADD_FAILURE() << c.name << " iter " << iter << " plane " << p << " row "
                                      << off / pic.stride[p] << " col " << off % pic.stride[p] << ": got "
                                      << (int)pic.buf[p][i] << " want " << (int)ref.buf[p][i];
                        break;
                    }
        }
    }
}

namespace {

// Luma calls of a recorded run, or the chroma ones.
std::vector<Edge> calls_of(const Recorder &rec, bool chroma)
{
    std::vector<Edge> out;
    for (const Edge &E : rec.calls)
        if ((E.plane != 0) == chroma)
            out.push_back(E);
    return out;
}

} // namespace

// CAVLC counts of an 8x8-transform macroblock are per coefficient group, not
// per 4x4 area: a group count of 3 anywhere in the 8x8 block gives strength 2
// on every segment beside the block, and the counts are left as they were.
TEST(DeblockRow, CavlcCountsOfAn8x8BlockCountForTheWholeBlock)
{
    const Config c = {"", SLICE_TYPE_P, 0, 0, 1, 0, 0, 0, 0, 40, 40};
    Picture pic(c, 2, 1);
    for (int xy = 0; xy < 2; xy++) {
        pic.type[xy] = P_L0;
        pic.qp[xy] = 40;
    }
    for (auto &v : pic.ref[0])
        v = 0; // one motion everywhere
    pic.t8[1] = 1;
    pic.nnz_of(1)[5] = 3; // 8x8 block 0 of the right macroblock: counts 0, 0, 0, 3
    Recorder rec;
    install_recorder(pic, rec);
    pic.deblock();
    EXPECT_EQ(pic.nnz_of(1)[5], 3);
    EXPECT_EQ(pic.nnz_of(1)[0] | pic.nnz_of(1)[1] | pic.nnz_of(1)[4], 0);

    const int tc2 = std_tables().tc0[40][2];
    const std::vector<Edge> luma = calls_of(rec, false);
    struct Want {
        int slot, x, y;
    } want[] = {
        {1, 16, 0}, // left edge of the right macroblock
        {1, 24, 0}, // its internal vertical edge
        {0, 16, 8}, // its internal horizontal edge
    };
    ASSERT_EQ(luma.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(luma[i].slot, want[i].slot) << i;
        EXPECT_EQ(luma[i].x, want[i].x) << i;
        EXPECT_EQ(luma[i].y, want[i].y) << i;
        const int expect_tc[4] = {tc2, tc2, -1, -1};
        for (int s = 0; s < 4; s++)
            EXPECT_EQ(luma[i].tc[s], expect_tc[s]) << "call " << i << " segment " << s;
    }
}

// The QP below which internal edges are skipped must follow the chroma offset
// the chroma QP table was built with, that of the parameter set. The copy in
// the parameters can be lowered by a later reconfiguration; with it, an intra
// macroblock at QP 10 and a chroma offset of 12 would lose its internal
// chroma edges although their thresholds are not 0.
TEST(DeblockRow, QpShortcutFollowsTheChromaOffsetInForce)
{
    const Config c = {"", SLICE_TYPE_I, 0, 0, 0, 0, 0, 0, 12, 10, 10};
    Picture pic(c, 1, 1);
    pic.h->param.analyse.i_chroma_qp_offset = 0; // as after a reconfiguration
    pic.type[0] = I_16x16;
    pic.qp[0] = 10;
    Recorder rec;
    install_recorder(pic, rec);
    pic.deblock();
    EXPECT_TRUE(calls_of(rec, false).empty()) << "luma thresholds are 0 at QP 10";
    const std::vector<Edge> chroma = calls_of(rec, true);
    ASSERT_EQ(chroma.size(), 4u); // internal vertical and horizontal edge, U and V each
    for (const Edge &E : chroma) {
        EXPECT_EQ(E.alpha, std_tables().alpha[22]);
        EXPECT_EQ(E.beta, std_tables().beta[22]);
    }
}
