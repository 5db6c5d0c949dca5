// ovik_spu: the full-pel motion search of one job.
//
// It gives the vector and cost of the main program's search with SAD (the
// predictors, the zero vector and the hexagon with its square), scored in
// the same order with the same ties, so an offloaded search never changes
// the stream; only the hexagon method is carried over.
#include <cstdio>

#include "spe/spu/spu.h"

#include "encoder/analyse.h"
#include "encoder/hex_pattern.h"

namespace ovik::spu {

namespace {

constexpr uint32_t TAG = 0;
constexpr uint32_t DMA_MAX = 16384;

void wait_tag()
{
    spu_mfc_write_tag_mask(1u << TAG);
    spu_mfc_read_tag_status_all();
}

// The context in one list transfer of 16384-byte pieces.
void fetch_context(uint8_t *h, ovik_ea_t p_h)
{
    const uint32_t size = sizeof(ovik_encoder);
    const uint32_t n = (size + DMA_MAX - 1) / DMA_MAX;
    // The elements carry only the low address word.
    ovik_assert((p_h + size - 1) - (ovik_ea_t)(uint32_t)(p_h + size - 1) == p_h - (ovik_ea_t)(uint32_t)p_h);
    ovik_mfc_list_element *list = static_cast<ovik_mfc_list_element *>(spu::ovik_malloc(n * 8));
    for (uint32_t i = 0; i < n; i++) {
        list[i].i_size = i + 1 < n ? DMA_MAX : size - i * DMA_MAX;
        list[i].i_eal = (uint32_t)(p_h + (ovik_ea_t)i * DMA_MAX);
    }
    spu_mfc_getl(h, p_h, list, n * 8, TAG);
    wait_tag();
    spu::ovik_free(list);
}

struct search {
    const ovik_me *m;
    ovik_ea_t fenc, ref;
    int stride;
    ovik_ea_t cost_mv; // entry 0 of the vector-cost table
    int xmin, xmax, ymin, ymax; // full-pel bounds, inclusive
    int bmx, bmy, bcost; // best so far

    bool inside(int x, int y) const { return x >= xmin && x <= xmax && y >= ymin && y <= ymax; }
    // Vector costs of quarter-pel components, read from the main program's table.
    int costx(int qx) const { return get_int16_from_ppu(cost_mv + (ovik_ea_t)(intptr_t)(2 * (qx - m->mvp[0]))); }
    int costy(int qy) const { return get_int16_from_ppu(cost_mv + (ovik_ea_t)(intptr_t)(2 * (qy - m->mvp[1]))); }
    int mvcost(int x, int y) const { return costx(4 * x) + costy(4 * y); }
    int score(int x, int y) const
    {
        const ovik_ea_t at = ref + (ovik_ea_t)(intptr_t)(x + y * stride);
        return sad[m->i_pixel](fenc, 16, at, stride) + mvcost(x, y);
    }
    int qscore(int x, int y) const
    {
        const ovik_ea_t fref[4] = {ovik_ea(m->p_fref[0]), ovik_ea(m->p_fref[1]), ovik_ea(m->p_fref[2]),
                                   ovik_ea(m->p_fref[3])};
        return qpel_sad(m->i_pixel, fenc, fref, stride, x, y) + costx(x) + costy(y);
    }
    void check(int x, int y)
    {
        const int c = score(x, y);
        if (c < bcost) {
            bcost = c;
            bmx = x;
            bmy = y;
        }
    }
    void hex(int range);
};

void search::hex(int range)
{
    // The first hexagon always runs; each later step scores the three points
    // the moved hexagon adds, at most range / 2 steps in all.
    const int ox = bmx, oy = bmy;
    int dir = -2;
    int best = bcost;
    for (int j = 0; j < 6; j++) {
        const int c = score(ox + hex2[j + 1].x, oy + hex2[j + 1].y);
        if (c < best) {
            best = c;
            dir = j;
        }
    }
    if (dir != -2) {
        bcost = best;
        bmx = ox + hex2[dir + 1].x;
        bmy = oy + hex2[dir + 1].y;
        for (int i = 1; i < range / 2 && inside(bmx, bmy); i++) {
            const int k = hex_mod6m1[dir + 1];
            const int cx = bmx, cy = bmy;
            dir = -2;
            for (int j = 0; j < 3; j++) {
                const int c = score(cx + hex2[k + j].x, cy + hex2[k + j].y);
                if (c < best) {
                    best = c;
                    dir = k - 1 + j;
                }
            }
            if (dir == -2)
                break;
            bcost = best;
            bmx = cx + hex2[dir + 1].x;
            bmy = cy + hex2[dir + 1].y;
        }
    }
    // Square around the point reached, both rings from the same centre.
    const int sx = bmx, sy = bmy;
    for (const me_offset d : hex_square)
        check(sx + d.x, sy + d.y);
}

} // namespace

void ovik_me_search_ref(ovik_ea_t p_h, ovik_ea_t p_me, ovik_ea_t p_mvc, int i_mvc, ovik_ea_t, int)
{
    image_data &st = statics();
    fetch_context(st.h, p_h);
    dma_transfer(&st.m, p_me, sizeof(ovik_me), TAG);
    dma_transfer(st.mvc, p_mvc, sizeof(st.mvc), TAG);
    const ovik_encoder *h = reinterpret_cast<const ovik_encoder *>(st.h);
    ovik_me *m = &st.m;
    const ovik_mb &mb = h->mb;
    i_mvc = clip3(i_mvc, 0, 9);

    search s;
    s.m = m;
    s.fenc = ovik_ea(m->p_fenc[0]);
    s.ref = ovik_ea(m->p_fref[0]);
    s.stride = m->i_stride[0];
    s.cost_mv = ovik_ea(m->p_cost_mv);
    s.xmin = mb.mv_min_fpel[0];
    s.ymin = mb.mv_min_fpel[1];
    s.xmax = mb.mv_max_fpel[0];
    s.ymax = mb.mv_max_fpel[1];

    const int qx = clip3(m->mvp[0], 4 * s.xmin, 4 * s.xmax);
    const int qy = clip3(m->mvp[1], 4 * s.ymin, 4 * s.ymax);
    const int px = (qx + 2) >> 2, py = (qy + 2) >> 2;
    int qbest_x = 0, qbest_y = 0, qbest_cost = COST_UNTRIED;

    if (mb.i_subme >= 3) {
        qbest_x = qx;
        qbest_y = qy;
        qbest_cost = s.qscore(qx, qy);
        for (int i = 0; i < i_mvc; i++) {
            int x = st.mvc[i][0], y = st.mvc[i][1];
            if ((x == 0 && y == 0) || (x == qx && y == qy))
                continue;
            x = clip3(x, 4 * s.xmin, 4 * s.xmax);
            y = clip3(y, 4 * s.ymin, 4 * s.ymax);
            const int cost = s.qscore(x, y);
            if (cost < qbest_cost) {
                qbest_cost = cost;
                qbest_x = x;
                qbest_y = y;
            }
        }
        s.bmx = (qbest_x + 2) >> 2;
        s.bmy = (qbest_y + 2) >> 2;
        s.bcost = s.score(s.bmx, s.bmy);
    } else {
        // The rounded predictor competes on its metric alone.
        s.bmx = px;
        s.bmy = py;
        s.bcost = s.score(px, py) - s.mvcost(px, py);
        for (int i = 0; i < i_mvc; i++) {
            int mx = (st.mvc[i][0] + 2) >> 2, my = (st.mvc[i][1] + 2) >> 2;
            if ((mx == 0 && my == 0) || (mx == s.bmx && my == s.bmy))
                continue;
            s.check(clip3(mx, s.xmin, s.xmax), clip3(my, s.ymin, s.ymax));
        }
    }
    s.check(0, 0);

    switch (mb.i_me) {
    case OVIK_ME_HEX:
        s.hex(h->param.analyse.i_me_range);
        break;
    case OVIK_ME_DIA:
        spu_puts("Unsupported search mode OVIK_ME_DIA in me_search_ref()");
        break;
    case OVIK_ME_UMH:
        spu_puts("Unsupported search mode OVIK_ME_UMH in me_search_ref()");
        break;
    case OVIK_ME_ESA:
    case OVIK_ME_TESA:
        spu_puts("Unsupported search mode OVIK_ME_ESA or OVIK_ME_TESA in me_search_ref()");
        break;
    default:
        spu_puts("Unsupported search mode in me_search_ref()");
        break;
    }

    if (qbest_cost < s.bcost) {
        m->mv[0] = (int16_t)qbest_x;
        m->mv[1] = (int16_t)qbest_y;
        m->cost = qbest_cost;
    } else {
        m->mv[0] = (int16_t)(4 * s.bmx);
        m->mv[1] = (int16_t)(4 * s.bmy);
        m->cost = s.bcost;
    }
    m->cost_mv = s.costx(m->mv[0]) + s.costy(m->mv[1]);
    // Give back the vector cost the rounded predictor was scored without.
    if (s.bmx == px && s.bmy == py && mb.i_subme <= 2)
        m->cost += m->cost_mv;

    spu_mfc_put(m, p_me, sizeof(ovik_me), TAG);
    wait_tag();
}

} // namespace ovik::spu
