// Motion search: predictors, the integer-pel methods and the subpel and
// bidirectional refinements, all on one ovik_me record.
#include "encoder/me.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/common.h"
#include "encoder/analyse.h"
#include "encoder/hex_pattern.h"
#include "encoder/rdo.h"

// Chooses motion vectors for partitions by minimising distortion plus the cost of coding the
// vector relative to its predictor mvp. ovik_me_search_ref scores the predictors, runs one
// full-pel method on an fpel_search and, from i_subme 2 up, hands the result to
// ovik_me_refine_subpel. The methods share the running best in bmx, bmy and bcost, and a later
// step starts where the earlier one stopped. The remaining entry points polish a finished result,
// so mv, and for some of them cost, must already be set in ovik_me. The RD variants also write
// trial vectors into the macroblock cache, because the partition is encoded from there.
const int32_t ovik_subpel_iterations[10][4] = {
    {0, 0, 0, 0}, {1, 1, 0, 0}, {0, 1, 1, 0}, {0, 2, 1, 0}, {0, 2, 1, 1},
    {0, 2, 1, 2}, {0, 0, 2, 2}, {0, 0, 2, 2}, {0, 0, 4, 10}, {0, 0, 4, 10},
};

// Right shift that scales a threshold stated for 16x16 down to the area of a smaller partition. An
// 8x8 block has a quarter of the area and shift 2, so umh compares it with 500 where 16x16 uses
// 2000.
const int32_t ovik_pixel_size_shift[7] = {0, 1, 1, 2, 3, 3, 4};

namespace {

using offset = ovik::me_offset;
using ovik::hex2;
using ovik::hex_mod6m1;
using ovik::hex_square;

// The sixteen points of a big hexagon of radius 4, scaled per ring.
constexpr offset hex4[16] = {{-4, 2}, {-4, 1}, {-4, 0}, {-4, -1}, {-4, -2}, {4, -2}, {4, -1}, {4, 0},
                             {4, 1},  {4, 2},  {2, 3},  {0, 4},   {-2, 3},  {-2, -3}, {0, -4}, {2, -3}};
// Range scale in quarters, by how far the candidates disagree (row) and how
// high the cost still is (column).
constexpr int range_mul[4][4] = {{3, 3, 4, 4}, {3, 4, 4, 4}, {4, 4, 4, 5}, {4, 4, 5, 6}};
// A zero block of 8 rows, 16 apart: its SAD against a block is the block's sum.
alignas(16) const uint8_t zero[8 * FENC_STRIDE] = {};

// The running state of one full-pel search.
struct fpel_search {
    ovik_encoder *h;
    ovik_me *m;
    const ovik_pixel_functions *pf;
    const uint8_t *fenc;
    const uint8_t *ref; // full-pel plane at the block
    int stride;
    // Both tables are shifted by the predictor, so an absolute vector component indexes the price
    // of its difference from mvp. With mvp[0] at 5, full-pel x = 2 reads costx[8], which is entry
    // 3 of p_cost_mv.
    const int16_t *costx, *costy; // vector costs by quarter-pel component
    int xmin, xmax, ymin, ymax; // full-pel bounds, inclusive
    // bcost includes the vector cost, with two exceptions: the rounded predictor starts without it
    // when i_subme is below 3, and exhaustive takes the vertical part out while it works on a row.
    int bmx, bmy, bcost; // best so far

    bool inside(int x, int y) const { return x >= xmin && x <= xmax && y >= ymin && y <= ymax; }
    int mvcost(int x, int y) const { return costx[4 * x] + costy[4 * y]; }
    const uint8_t *at(int x, int y) const { return ref + x + y * stride; }

    // The comparison is strict, so on a tie the earlier candidate stays. The order in which
    // candidates are listed is therefore part of the result.
    void take(int cost, int x, int y)
    {
        if (cost < bcost) {
            bcost = cost;
            bmx = x;
            bmy = y;
        }
    }
    int score(int x, int y) const
    {
        return pf->fullpel_cmp[m->i_pixel](fenc, FENC_STRIDE, at(x, y), stride) + mvcost(x, y);
    }
    void check(int x, int y) { take(score(x, y), x, y); }
    // Three or four candidates around (ox, oy) in one metric call, compared in order.
    void check3(int ox, int oy, const offset d[3])
    {
        int c[3];
        pf->fullpel_cmp_x3[m->i_pixel](fenc, at(ox + d[0].x, oy + d[0].y), at(ox + d[1].x, oy + d[1].y),
                                       at(ox + d[2].x, oy + d[2].y), stride, c);
        for (int k = 0; k < 3; k++)
            take(c[k] + mvcost(ox + d[k].x, oy + d[k].y), ox + d[k].x, oy + d[k].y);
    }
    // Neither this nor check tests the window. A method that reaches far, such as cross or the
    // rings of umh, must compare its distances with the bounds first.
    void check4(int ox, int oy, const offset d[4])
    {
        int c[4];
        pf->fullpel_cmp_x4[m->i_pixel](fenc, at(ox + d[0].x, oy + d[0].y), at(ox + d[1].x, oy + d[1].y),
                                       at(ox + d[2].x, oy + d[2].y), at(ox + d[3].x, oy + d[3].y), stride, c);
        for (int k = 0; k < 4; k++)
            take(c[k] + mvcost(ox + d[k].x, oy + d[k].y), ox + d[k].x, oy + d[k].y);
    }
    void check4(int ox, int oy, offset a, offset b, offset c, offset d)
    {
        const offset o[4] = {a, b, c, d};
        check4(ox, oy, o);
    }
    void diamond(int ox, int oy) { check4(ox, oy, {0, -1}, {0, 1}, {-1, 0}, {1, 0}); }

    void dia(int range);
    void hex(int range);
    void cross(int ox, int oy, int start, int xr, int yr);
    void umh(int16_t (*mvc)[2], int i_mvc, int px, int py);
    void exhaustive(int b_tesa);
};

// Moves to the best of four neighbours until none is cheaper or range steps are done. The window
// is tested after the move, so the search can end one sample outside it, but it takes no further
// step from there.
void fpel_search::dia(int range)
{
    int i = 0;
    do {
        const int ox = bmx, oy = bmy;
        diamond(ox, oy);
        if ((bmx == ox && bmy == oy) || !inside(bmx, bmy))
            break;
    } while (++i < range);
}

void fpel_search::hex(int range)
{
    // A step of the hexagon moves its centre to the best point; each later
    // step scores only the three points the moved hexagon adds.
    const int c0 = bcost;
    const int ox = bmx, oy = bmy;
    // dir + 1 is the index in hex2 of the point last moved to, and -2 means no move. The value -1
    // cannot serve as that marker, because k - 1 + j below yields it when k and j are both 0.
    int dir = -2;
    {
        const offset *a = hex2 + 1, *b = hex2 + 4;
        int c[6];
        pf->fullpel_cmp_x3[m->i_pixel](fenc, at(ox + a[0].x, oy + a[0].y), at(ox + a[1].x, oy + a[1].y),
                                       at(ox + a[2].x, oy + a[2].y), stride, c);
        pf->fullpel_cmp_x3[m->i_pixel](fenc, at(ox + b[0].x, oy + b[0].y), at(ox + b[1].x, oy + b[1].y),
                                       at(ox + b[2].x, oy + b[2].y), stride, c + 3);
        int best = c0;
        for (int j = 0; j < 6; j++) {
            const offset d = j < 3 ? a[j] : b[j - 3];
            const int cost = c[j] + mvcost(ox + d.x, oy + d.y);
            if (cost < best) {
                best = cost;
                dir = j;
            }
        }
        if (dir != -2) {
            bcost = best;
            bmx = ox + hex2[dir + 1].x;
            bmy = oy + hex2[dir + 1].y;
        }
    }
    if (dir != -2) {
        // The first hexagon counts as one step, so a range of 16 allows seven more here. Leaving
        // the window ends the loop before another three points are read around an outside centre.
        for (int i = 1; i < range / 2 && inside(bmx, bmy); i++) {
            const int k = hex_mod6m1[dir + 1];
            const int cx = bmx, cy = bmy;
            int c[3];
            pf->fullpel_cmp_x3[m->i_pixel](fenc, at(cx + hex2[k].x, cy + hex2[k].y),
                                           at(cx + hex2[k + 1].x, cy + hex2[k + 1].y),
                                           at(cx + hex2[k + 2].x, cy + hex2[k + 2].y), stride, c);
            // dir is cleared only after k was taken from it. If none of the three new points wins
            // it stays -2, which ends the walk with the centre unchanged.
            dir = -2;
            int best = bcost;
            for (int j = 0; j < 3; j++) {
                const int cost = c[j] + mvcost(cx + hex2[k + j].x, cy + hex2[k + j].y);
                if (cost < best) {
                    best = cost;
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
    // Square refinement around the point reached, both rings from the same centre.
    const int sx = bmx, sy = bmy;
    check4(sx, sy, hex_square);
    check4(sx, sy, hex_square + 4);
}

// Scores points at distances start, start + 2 and so on, below xr to both sides and below yr up
// and down, around a centre that stays fixed even when the best point moves. With start 3 and xr 9
// the horizontal distances are 3, 5 and 7.
void fpel_search::cross(int ox, int oy, int start, int xr, int yr)
{
    int i = start;
    // When the whole arm fits on both sides, four points go into one call without bounds tests.
    // The limit xr - 2 keeps i + 2 below xr; what is left over, or the full arm near an edge, goes
    // through the tested loop below, which continues from the same i.
    if (xr <= std::min(xmax - ox, ox - xmin))
        for (; i < xr - 2; i += 4)
            check4(ox, oy, {i, 0}, {-i, 0}, {i + 2, 0}, {-i - 2, 0});
    for (; i < xr; i += 2) {
        if (ox + i <= xmax)
            check(ox + i, oy);
        if (ox - i >= xmin)
            check(ox - i, oy);
    }
    i = start;
    if (yr <= std::min(ymax - oy, oy - ymin))
        for (; i < yr - 2; i += 4)
            check4(ox, oy, {0, i}, {0, -i}, {0, i + 2}, {0, -i - 2});
    for (; i < yr; i += 2) {
        if (oy + i <= ymax)
            check(ox, oy + i);
        if (oy - i >= ymin)
            check(ox, oy - i);
    }
}

// Starts with small diamonds, gives up early where nothing improves and the cost is low, then
// widens to a cross and rings and ends with the hexagon. c1 and c2 are snapshots of bcost:
// comparing with them later tells whether a stage has found anything, since bcost changes only by
// falling.
void fpel_search::umh(int16_t (*mvc)[2], int i_mvc, int px, int py)
{
    const int s = ovik_pixel_size_shift[m->i_pixel];
    auto below = [&](int v) { return bcost < (v >> s); };
    int range = h->param.analyse.i_me_range;

    const int c1 = bcost;
    diamond(px, py);
    // With a zero predictor this diamond would score the same four points again.
    if (px || py)
        diamond(0, 0);
    if (m->i_pixel == PIXEL_4x4) {
        hex(range);
        return;
    }
    const int c2 = bcost;
    if ((bmx || bmy) && (bmx != px || bmy != py))
        diamond(bmx, bmy);

    const int ox = bmx, oy = bmy;
    // If bcost still equals c2, the neighbours at distance 1 of the current best have been scored
    // by one of the diamonds, so the cross can start at 3. If the last diamond moved the best
    // point, its new neighbours are not all known and the cross starts at 1.
    int s0 = bcost == c2 ? 3 : 1;
    if (bcost == c2 && below(2000)) {
        // These two calls cover the eight points whose horizontal and vertical distances add up to
        // 2.
        check4(ox, oy, {0, -2}, {-1, -1}, {1, -1}, {-2, 0});
        check4(ox, oy, {2, 0}, {-1, 1}, {1, 1}, {0, 2});
        if (bcost == c1 && below(500))
            return;
        if (bcost == c2) {
            // The lowest bit is set so that r is odd like the distances 3, 5, 7 of the cross. A
            // range of 16 gives 8 and then 9.
            const int r = (range >> 1) | 1;
            cross(ox, oy, 3, r, r);
            check4(ox, oy, {-1, -2}, {1, -2}, {-2, -1}, {2, -1});
            check4(ox, oy, {-2, 1}, {2, 1}, {-1, 2}, {1, 2});
            if (bcost == c2)
                return;
            // The wide cross has the same centre as the short one, so it starts further out
            // instead of repeating it: at 11 after a short cross with r = 9, which scored 3, 5 and
            // 7.
            s0 = r + 2;
        }
    }

    // Wider when the candidates disagree and the cost is still high.
    if (i_mvc > 0) {
        auto dist = [](const int16_t a[2], const int16_t b[2]) { return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]); };
        // mvd sums the distances between consecutive candidates, and below 16x16 also the one from
        // mvp to the first candidate; denom is the number of distances summed. A single candidate
        // for 16x16 offers no distance to measure, so the fixed 25 selects row 2 of range_mul.
        int mvd, denom;
        if (i_mvc == 1) {
            denom = 1;
            mvd = m->i_pixel == PIXEL_16x16 ? 25 : dist(m->mvp, mvc[0]);
        } else {
            denom = i_mvc - 1;
            mvd = 0;
            if (m->i_pixel != PIXEL_16x16) {
                mvd = dist(m->mvp, mvc[0]);
                denom = i_mvc;
            }
            for (int i = 0; i < i_mvc - 1; i++)
                mvd += dist(mvc[i], mvc[i + 1]);
        }
        const int cost_ctx = below(1000) ? 0 : below(2000) ? 1 : below(4000) ? 2 : 3;
        // Multiplying the limits by denom compares the average distance without a division. Three
        // distances of 12, 20 and 28 sum to 60, which is not below 20 * 3 but is below 40 * 3, so
        // the row is 2.
        const int mv_ctx = mvd < 10 * denom ? 0 : mvd < 20 * denom ? 1 : mvd < 40 * denom ? 2 : 3;
        // A range of 16 shrinks to 12 with row 0 and column 0, and grows to 24 with row 3 and
        // column 3. From here on range is the adapted value, for the cross, the rings and the
        // closing hexagon alike.
        range = range * range_mul[mv_ctx][cost_ctx] / 4;
    }

    // The vertical arm is half as long as the horizontal one: with a range of 16, distances stay
    // below 16 across and below 8 up and down.
    cross(ox, oy, s0, range, range / 2);
    check4(ox, oy, {-2, -2}, {-2, 2}, {2, -2}, {2, 2});

    // Rings of big hexagons around the best point.
    const int hx = bmx, hy = bmy;
    for (int i = 1; i <= range / 4; i++) {
        // No component in hex4 exceeds 4, so ring i reaches at most 4 * i from the centre along
        // either axis. If that fits on all sides the ring needs no tests per point; otherwise
        // points outside the window are dropped one by one.
        if (4 * i > std::min({xmax - hx, hx - xmin, ymax - hy, hy - ymin})) {
            for (int j = 0; j < 16; j++) {
                const int x = hx + i * hex4[j].x, y = hy + i * hex4[j].y;
                if (inside(x, y))
                    check(x, y);
            }
        } else {
            for (int j = 0; j < 16; j += 4) {
                const offset d[4] = {{i * hex4[j].x, i * hex4[j].y},
                                     {i * hex4[j + 1].x, i * hex4[j + 1].y},
                                     {i * hex4[j + 2].x, i * hex4[j + 2].y},
                                     {i * hex4[j + 3].x, i * hex4[j + 3].y}};
                check4(hx, hy, d);
            }
        }
    }
    // The small fixed patterns above are not clipped, so the best point can lie below the window.
    // The hexagon is then left out, since its first step reads around the centre without a bounds
    // test.
    if (bmy <= ymax)
        hex(range);
}

// Exhaustive search of the window around the best point. Box sums of the
// reference give a lower bound of each position's SAD; only positions whose
// bound plus vector cost can still beat the best get the metric.
void fpel_search::exhaustive(int b_tesa)
{
    const int range = h->param.analyse.i_me_range;
    const int min_x = std::max(bmx - range, xmin), max_x = std::min(bmx + range, xmax);
    const int min_y = std::max(bmy - range, ymin), max_y = std::min(bmy + range, ymax);
    // The width passed on is a multiple of four: columns 10 to 42 give 32 + 3, masked to 32. A
    // window of one column gives 3, masked to 0, and returns with the best found so far.
    const int width = (max_x - min_x + 3) & ~3;
    if (width <= 0 || max_y < min_y)
        return;
    const int i_pixel = m->i_pixel;

    // Sums are taken over 8x8 blocks for partitions of 8x8 and larger, and over 4x4 blocks for the
    // smaller ones.
    const int sub = i_pixel <= PIXEL_8x8 ? PIXEL_8x8 : PIXEL_4x4;
    int delta = ovik_pixel_size[sub].w;
    int dc[4];
    // dc receives the source sums of the blocks at top left, top right, bottom left and bottom
    // right, in that order. A partition smaller than two blocks in some direction has no use for
    // the entries beyond its edge.
    pf->sad_x4[sub](zero, fenc, fenc + delta, fenc + FENC_STRIDE * delta, fenc + FENC_STRIDE * delta + delta,
                    FENC_STRIDE, dc);
    const uint16_t *sums = m->integral;
    // The sums over 4x4 blocks lie behind those over 8x8 blocks in the same buffer, i_lines[0] +
    // 64 rows further on.
    if (delta == 4)
        sums += (ptrdiff_t)stride * (h->fenc->i_lines[0] + 64);
    // delta is the distance within the sums from one block to the next. For these shapes it has to
    // point at the block below, so it becomes that many rows; for 16x8 and 8x4 it stays the step
    // to the right.
    if (i_pixel == PIXEL_16x16 || i_pixel == PIXEL_8x16 || i_pixel == PIXEL_4x8)
        delta *= stride;
    // The second block of these tall shapes is the one below, whose source sum is in dc[2]. It
    // must move to dc[1] to pair with the vertical delta.
    if (i_pixel == PIXEL_8x16 || i_pixel == PIXEL_4x8)
        dc[1] = dc[2];

    // A table holds the costs of every fourth vector difference for one quarter-pel phase. With
    // mvp[0] at 5 the phase is -5 & 3 = 3 and the shift -5 >> 2 = -2, so hcost[x] stands for 4 *
    // (x - 2) + 3, which is 4 * x - 5.
    const int16_t *fpel = ovik_cost_mv_fpel_table(h, h->mb.i_qp, (-m->mvp[0]) & 3);
    if (!fpel)
        return;
    // hcost[x] prices the horizontal full-pel component x.
    const uint16_t *hcost = reinterpret_cast<const uint16_t *>(fpel + ((-m->mvp[0]) >> 2));

    // Receives the columns of a row that survive the bound, counted from min_x. Both this array
    // and the allocated one leave at least 15 entries beyond width.
    int16_t xs_local[64 + 16];
    int16_t *xs = xs_local;
    if (width > 64) {
        xs = static_cast<int16_t *>(ovik_malloc((width + 15) * 2));
        if (!xs)
            return; // the predictors' result stands
    }

    if (!b_tesa) {
        for (int my = min_y; my <= max_y; my++) {
            // The vertical cost is the same for a whole row. If it alone reaches bcost, no
            // position in the row can win, because a metric value is not negative.
            const int ycost = costy[4 * my];
            if (bcost <= ycost)
                continue;
            // With the row's share removed, the bound and the three-way comparisons need only the
            // horizontal cost. A best of 900 and a row cost of 40 leave 860 to beat.
            bcost -= ycost;
            const int n = pf->ads[i_pixel](dc, sums + min_x + my * stride, delta, hcost + min_x, xs, width, bcost);
            int i = 0;
            for (; i < n - 2; i += 3) {
                int c[3];
                const int x0 = min_x + xs[i], x1 = min_x + xs[i + 1], x2 = min_x + xs[i + 2];
                pf->fullpel_cmp_x3[i_pixel](fenc, at(x0, my), at(x1, my), at(x2, my), stride, c);
                take(c[0] + costx[4 * x0], x0, my);
                take(c[1] + costx[4 * x1], x1, my);
                take(c[2] + costx[4 * x2], x2, my);
            }
            // Must come before the leftover positions, since check adds the full vector cost.
            bcost += ycost;
            for (; i < n; i++)
                check(min_x + xs[i], my);
        }
    } else {
        // Prune by SAD, keep the best few, decide by the full-pel metric.
        struct record {
            int32_t sad;
            int16_t x, y;
        };
        // Tolerance in eighths for keeping a SAD near the best: 10/8 up to a range of 16, 11/8 up
        // to 24 and 12/8 above.
        const int t8 = range <= 16 ? 10 : range <= 24 ? 11 : 12;
        // Room for every position of the window, as a position is recorded at most once. If the
        // allocation fails the search is skipped and the best point so far remains.
        record *recs = static_cast<record *>(ovik_malloc(width * (max_y - min_y + 1) * (int)sizeof(record)));
        if (recs) {
            int nrec = 0;
            // bcost may come from a metric other than SAD, so pruning needs a best value of its
            // own.
            int sbest = pf->sad[i_pixel](fenc, FENC_STRIDE, at(bmx, bmy), stride) + mvcost(bmx, bmy);
            // sad arrives with the horizontal cost, and sbest has the row's vertical cost removed
            // at this point. The record gets ycost added back so that entries of different rows
            // can be compared. With sbest 800 and t8 10, anything below 1000 is recorded.
            auto consider = [&](int sad, int x, int y, int ycost) {
                if (sad < ((sbest * t8) >> 3)) {
                    if (sad < sbest)
                        sbest = sad;
                    recs[nrec++] = {sad + ycost, (int16_t)x, (int16_t)y};
                }
            };
            for (int my = min_y; my <= max_y; my++) {
                const int ycost = costy[4 * my];
                if (sbest <= ycost)
                    continue;
                sbest -= ycost;
                // The bound may exceed the best SAD by a sixteenth, because a position slightly
                // worse in SAD can still win by the full-pel metric.
                const int n = pf->ads[i_pixel](dc, sums + min_x + my * stride, delta, hcost + min_x, xs, width,
                                               sbest * 17 / 16);
                int i = 0;
                for (; i < n - 2; i += 3) {
                    int c[3];
                    const int x0 = min_x + xs[i], x1 = min_x + xs[i + 1], x2 = min_x + xs[i + 2];
                    pf->sad_x3[i_pixel](fenc, at(x0, my), at(x1, my), at(x2, my), stride, c);
                    consider(c[0] + hcost[x0], x0, my, ycost);
                    consider(c[1] + hcost[x1], x1, my, ycost);
                    consider(c[2] + hcost[x2], x2, my, ycost);
                }
                for (; i < n; i++) {
                    const int x = min_x + xs[i];
                    consider(pf->sad[i_pixel](fenc, FENC_STRIDE, at(x, my), stride) + hcost[x], x, my, ycost);
                }
                sbest += ycost;
            }
            const int limit = range / 2;
            if (nrec > 2 * limit) {
                // Halves the tolerance now that sbest is final: t8 of 10 gives 18/16, down from
                // 20/16. Records accepted early, against a higher sbest, drop out here. The copy
                // works in place because k does not overtake i.
                sbest = (sbest * (t8 + 8)) >> 4;
                int k = 0;
                for (int i = 0; i < nrec; i++)
                    if (recs[i].sad <= sbest)
                        recs[k++] = recs[i];
                nrec = k;
            }
            if (nrec > limit) {
                // Selection sort that stops after limit entries, as only the lowest ones are kept;
                // with a range of 16 that is eight.
                for (int i = 0; i < limit; i++) {
                    int best = i;
                    for (int j = i + 1; j < nrec; j++)
                        if (recs[j].sad < recs[best].sad)
                            best = j;
                    std::swap(recs[i], recs[best]);
                }
                nrec = limit;
            }
            // Here the full-pel metric decides against bcost, which has been in that metric all
            // along.
            for (int i = 0; i < nrec; i++)
                check(recs[i].x, recs[i].y);
            ovik_free(recs);
        }
    }
    if (xs != xs_local)
        ovik_free(xs);
}

// Metric of a quarter-pel vector against the source, through a 16x16 scratch.
int qpel_metric(ovik_encoder *h, const ovik_me *m, const ovik_pixel_cmp_t *cmp, int mx, int my)
{
    alignas(16) uint8_t pix[16 * 16];
    // Goes in as the stride of the scratch block and is passed by pointer, because the source
    // returned may have a different one. The comparison has to use the value after the call.
    int stride = 16;
    const ovik_pixel_dim d = ovik_pixel_size[m->i_pixel];
    const uint8_t *src = h->mc_ops.get_ref(pix, &stride, m->p_fref, m->i_stride[0], mx, my, d.w, d.h);
    return cmp[m->i_pixel](m->p_fenc[0], FENC_STRIDE, src, stride);
}

} // namespace

// Needs the predictor, source, reference and cost table set in m, and for the exhaustive methods
// the sums too; writes mv, cost and cost_mv. The candidates in mvc are quarter-pel vectors, and
// p_halfpel_thresh is merely passed on to the subpel step.
void ovik_me_search_ref(ovik_encoder *h, ovik_me *m, int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh)
{
    ovik_mb &mb = h->mb;
    fpel_search s;
    s.h = h;
    s.m = m;
    s.pf = &h->pixel_ops;
    s.fenc = m->p_fenc[0];
    s.ref = m->p_fref[0];
    s.stride = m->i_stride[0];
    s.costx = m->p_cost_mv - m->mvp[0];
    s.costy = m->p_cost_mv - m->mvp[1];
    s.xmin = mb.mv_min_fpel[0];
    s.ymin = mb.mv_min_fpel[1];
    s.xmax = mb.mv_max_fpel[0];
    s.ymax = mb.mv_max_fpel[1];

    // Clipping before rounding keeps the rounded point in the window: 4 * xmax + 2 shifted right
    // by 2 is xmax again. A component of 7 rounds to 2.
    const int qx = clip3(m->mvp[0], 4 * s.xmin, 4 * s.xmax);
    const int qy = clip3(m->mvp[1], 4 * s.ymin, 4 * s.ymax);
    const int px = (qx + 2) >> 2, py = (qy + 2) >> 2;

    // Best quarter-pel predictor.
    int qbest_x = 0, qbest_y = 0, qbest_cost = COST_UNTRIED;

    // From this level up the predictors compete at quarter-pel precision. The winner is remembered
    // in qbest while its rounded position seeds the full-pel search, so both results can be
    // compared at the end.
    if (mb.i_subme >= 3) {
        qbest_x = qx;
        qbest_y = qy;
        qbest_cost = qpel_metric(h, m, s.pf->fullpel_cmp, qx, qy) + s.costx[qx] + s.costy[qy];
        for (int i = 0; i < i_mvc; i++) {
            int x = mvc[i][0], y = mvc[i][1];
            // Zero is scored below for all levels, and a candidate equal to the clipped predictor
            // would repeat the score just taken.
            if ((x == 0 && y == 0) || (x == qx && y == qy))
                continue;
            x = clip3(x, 4 * s.xmin, 4 * s.xmax);
            y = clip3(y, 4 * s.ymin, 4 * s.ymax);
            const int cost = qpel_metric(h, m, s.pf->fullpel_cmp, x, y) + s.costx[x] + s.costy[y];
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
        // Other candidates are scored with their vector cost, so this favours the predictor.
        // Should it survive the search, the cost is added back before the result is stored.
        s.bcost = s.score(px, py) - s.mvcost(px, py);
        for (int i = 0; i < i_mvc; i++) {
            int mx = (mvc[i][0] + 2) >> 2, my = (mvc[i][1] + 2) >> 2;
            if ((mx == 0 && my == 0) || (mx == s.bmx && my == s.bmy))
                continue;
            mx = clip3(mx, s.xmin, s.xmax);
            my = clip3(my, s.ymin, s.ymax);
            s.check(mx, my);
        }
    }
    // Makes up for the candidate loops, which pass over zero vectors.
    s.check(0, 0);

    switch (mb.i_me) {
    case OVIK_ME_DIA:
        s.dia(h->param.analyse.i_me_range);
        break;
    case OVIK_ME_HEX:
        s.hex(h->param.analyse.i_me_range);
        break;
    case OVIK_ME_UMH:
        s.umh(mvc, i_mvc, px, py);
        break;
    case OVIK_ME_ESA:
    case OVIK_ME_TESA:
        s.exhaustive(mb.i_me == OVIK_ME_TESA);
        break;
    default:
        break;
    }

    // Both costs use the full-pel metric plus vector cost, so they compare directly, and a tie
    // goes to the full-pel point. Below i_subme 3, qbest_cost is still the untried value and the
    // full-pel branch is taken.
    if (qbest_cost < s.bcost) {
        m->mv[0] = (int16_t)qbest_x;
        m->mv[1] = (int16_t)qbest_y;
        m->cost = qbest_cost;
    } else {
        m->mv[0] = (int16_t)(4 * s.bmx);
        m->mv[1] = (int16_t)(4 * s.bmy);
        m->cost = s.bcost;
    }
    m->cost_mv = s.costx[m->mv[0]] + s.costy[m->mv[1]];
    // Give back the vector cost the rounded predictor was scored without.
    if (s.bmx == px && s.bmy == py && mb.i_subme < 3)
        m->cost += m->cost_mv;

    // Columns 2 and 3 of the iteration table belong to this first refinement: i_subme 5 gets one
    // half-pel and two quarter-pel passes. Without it, the vertical component just needs limiting
    // to the subpel range.
    if (mb.i_subme >= 2)
        ovik_me_refine_subpel(h, m, ovik_subpel_iterations[mb.i_subme][2], ovik_subpel_iterations[mb.i_subme][3],
                              p_halfpel_thresh, 0);
    else if (m->mv[1] > mb.mv_max_spel[1])
        m->mv[1] = (int16_t)mb.mv_max_spel[1];
}

// Runs up to hcount half-pel and then qcount quarter-pel diamonds from m->mv. With qflag 0 the
// start is measured afresh between the two stages; with qflag 1 the running cost is carried on, so
// m->cost must be comparable with the scores taken here.
void ovik_me_refine_subpel(ovik_encoder *h, ovik_me *m, int hcount, int qcount, int *p_halfpel_thresh, int qflag)
{
    const ovik_mb &mb = h->mb;
    const ovik_pixel_functions &pf = h->pixel_ops;
    const int i_pixel = m->i_pixel;
    const int bw = ovik_pixel_size[i_pixel].w, bh = ovik_pixel_size[i_pixel].h;
    const int16_t *costx = m->p_cost_mv - m->mvp[0];
    const int16_t *costy = m->p_cost_mv - m->mvp[1];
    const bool b_chroma = mb.b_chroma_me && i_pixel <= PIXEL_8x8;
    int bmx = m->mv[0], bmy = m->mv[1], bcost = m->cost;
    int dlast = -1;

    // The subpel metric of a quarter-pel vector plus its cost; chroma joins
    // only while the candidate can still win.
    auto qpel_check = [&](int mx, int my, int dir) {
        int cost = qpel_metric(h, m, pf.subpel_cmp, mx, my) + costx[mx] + costy[my];
        if (b_chroma && cost < bcost) {
            alignas(16) uint8_t pix[8 * 8];
            for (int k = 1; k < 3 && cost < bcost; k++) {
                h->mc_ops.mc_chroma(pix, 8, m->p_fref[3 + k], m->i_stride[1], mx, my, bw / 2, bh / 2);
                // Chroma blocks have half the width and height, which is three sizes further on in
                // the pixel enumeration: 16x16 becomes 8x8 and 8x8 becomes 4x4. This is why
                // b_chroma ends at 8x8.
                cost += pf.mbcmp[i_pixel + 3](m->p_fenc[k], FENC_STRIDE, pix, 8);
            }
        }
        if (cost < bcost) {
            bcost = cost;
            bmx = mx;
            bmy = my;
            if (dir >= 0)
                dlast = dir;
        }
    };

    // At these levels the search has tried the predictor only rounded to full-pel, so its exact
    // quarter-pel position gets a chance here.
    if (hcount > 0 && mb.i_subme < 3) {
        const int mx = clip3(m->mvp[0], mb.mv_min_spel[0], mb.mv_max_spel[0]);
        const int my = clip3(m->mvp[1], mb.mv_min_spel[1], mb.mv_max_spel[1]);
        if (mx != bmx || my != bmy) {
            const int cost = qpel_metric(h, m, pf.fullpel_cmp, mx, my) + costx[mx] + costy[my];
            if (cost < bcost) {
                bcost = cost;
                bmx = mx;
                bmy = my;
            }
        }
    }

    // Half-pel diamond. The four candidates share the quarter-pel phase of
    // the centre, so two fetches (one row taller, four columns wider) give
    // all of them, and both return the same kind of source with one stride.
    for (int i = 0; i < hcount; i++) {
        alignas(16) uint8_t buf0[32 * 18];
        alignas(16) uint8_t buf2[32 * 16];
        const int ox = bmx, oy = bmy;
        int stride = 32;
        // The block starts two quarter-pels up and has one row more, so the same data read one row
        // later is the candidate two quarter-pels down. src2 and src2 + 1 give left and right in
        // the same way.
        const uint8_t *src0 = h->mc_ops.get_ref(buf0, &stride, m->p_fref, m->i_stride[0], ox, oy - 2, bw, bh + 1);
        const uint8_t *src2 = h->mc_ops.get_ref(buf2, &stride, m->p_fref, m->i_stride[0], ox - 2, oy, bw + 4, bh);
        int c[4];
        pf.fullpel_cmp_x4[i_pixel](m->p_fenc[0], src0, src0 + stride, src2, src2 + 1, stride, c);
        // Must list the candidates in the order of the four pointers above: up, down, left, right.
        const offset d[4] = {{0, -2}, {0, 2}, {-2, 0}, {2, 0}};
        for (int k = 0; k < 4; k++) {
            const int x = ox + d[k].x, y = oy + d[k].y;
            const int cost = c[k] + costx[x] + costy[y];
            if (cost < bcost) {
                bcost = cost;
                bmx = x;
                bmy = y;
            }
        }
        if (bmx == ox && bmy == oy)
            break;
    }

    // Measure the half-pel result again with the subpel metric and chroma.
    if (!qflag) {
        // The range limit comes first so that the cost measured next belongs to the vector kept.
        // Resetting bcost then makes qpel_check accept that vector and include chroma in full.
        bmy = std::min(bmy, mb.mv_max_spel[1]);
        bcost = COST_UNTRIED;
        qpel_check(bmx, bmy, -1);
    }

    if (p_halfpel_thresh) {
        // Gives up when even seven eighths of the cost exceed the threshold. With a threshold of
        // 800, a cost of 915 goes on and 916 stops. A cost below the threshold lowers it for the
        // caller's next search.
        if ((bcost * 7) >> 3 > *p_halfpel_thresh) {
            m->cost = bcost;
            m->mv[0] = (int16_t)bmx;
            m->mv[1] = (int16_t)bmy;
            return;
        }
        if (bcost < *p_halfpel_thresh)
            *p_halfpel_thresh = bcost;
    }

    // Quarter-pel diamond; without qflag it does not go back where it came from.
    for (int i = 0; i < qcount; i++) {
        // Copied before the pass because qpel_check overwrites dlast as soon as a candidate wins.
        const int dprev = dlast;
        const int ox = bmx, oy = bmy;
        // Opposite directions are neighbours in this list, so dir ^ 1 turns up into down and left
        // into right. The skip below depends on that pairing; a dprev of -1 matches none of them.
        const offset d[4] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
        for (int dir = 0; dir < 4; dir++) {
            if (!qflag && (dir ^ 1) == dprev)
                continue;
            qpel_check(ox + d[dir].x, oy + d[dir].y, dir);
        }
        if (bmx == ox && bmy == oy)
            break;
    }

    // A quarter-pel step can pass the vertical limit. The cost then belongs to another position,
    // so the limited vector is measured again.
    if (bmy > mb.mv_max_spel[1]) {
        bmy = mb.mv_max_spel[1];
        bcost = COST_UNTRIED;
        qpel_check(bmx, bmy, -1);
    }

    m->cost = bcost;
    m->mv[0] = (int16_t)bmx;
    m->mv[1] = (int16_t)bmy;
    m->cost_mv = costx[bmx] + costy[bmy];
}

// Second refinement of an earlier result, with the pass counts from columns 0 and 1. For P slices
// the reference cost is taken out of m->cost first, because the candidates compared with it carry
// metric and vector cost alone; it is not added back here.
void ovik_me_refine_qpel(ovik_encoder *h, ovik_me *m)
{
    const int hpel = ovik_subpel_iterations[h->mb.i_subme][0];
    const int qpel = ovik_subpel_iterations[h->mb.i_subme][1];
    if (m->i_pixel <= PIXEL_8x8 && h->sh.i_type == SLICE_TYPE_P)
        m->cost -= m->i_ref_cost;
    ovik_me_refine_subpel(h, m, hpel, qpel, nullptr, 1);
}

namespace {

// Offsets (list-0 x, y, list-1 x, y) tried around the centre pair on each
// pass: the rotations of (0,0,0,1) and of (0,0,1,1), (0,1,0,1), (1,0,1,0),
// the rotations of (0,0,-1,1), (0,-1,0,1) and (-1,0,1,0), each followed by
// its negation.
constexpr int8_t bidir_offsets[32][4] = {
    {0, 0, 0, 1},  {0, 0, 0, -1}, {0, 0, 1, 0},  {0, 0, -1, 0}, {0, 1, 0, 0},  {0, -1, 0, 0}, {1, 0, 0, 0},
    {-1, 0, 0, 0}, {0, 0, 1, 1},  {0, 0, -1, -1}, {0, 1, 1, 0}, {0, -1, -1, 0}, {1, 1, 0, 0}, {-1, -1, 0, 0},
    {1, 0, 0, 1},  {-1, 0, 0, -1}, {0, 1, 0, 1}, {0, -1, 0, -1}, {1, 0, 1, 0}, {-1, 0, -1, 0}, {0, 0, -1, 1},
    {0, 0, 1, -1}, {0, -1, 1, 0}, {0, 1, -1, 0}, {-1, 1, 0, 0}, {1, -1, 0, 0}, {1, 0, 0, -1}, {-1, 0, 0, 1},
    {0, -1, 0, 1}, {0, 1, 0, -1}, {-1, 0, 1, 0}, {1, 0, -1, 0},
};

} // namespace

namespace {

// Distance in int16 units from a partition's first vector entry in the
// macroblock cache to the entry of its second 8x8 (or 4x4) block: the RD
// scorers write a candidate into these two entries only, which is all the
// partition's encode reads. Bidirectional partitions are 16x16 .. 8x8.
constexpr int pixel_mv_offs_bidir[4] = {0, 4, 32, 0};
// A cache row has 8 entries of two int16, so 4 is two entries to the right, 32 two rows down, 2
// one entry to the right and 16 one row down. With 0 the second write repeats the first.
constexpr int pixel_mv_offs[7] = {0, 4, 32, 0, 2, 16, 0};
static_assert(OVIK_CACHE_SIZE == 48, "the offsets count rows of 8 entries");

// The eight neighbours of the RD refinement's last step.
constexpr offset square1[8] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {1, 1}, {-1, 1}, {1, -1}};

inline void store_mv(int16_t *e, int x, int y)
{
    e[0] = (int16_t)x;
    e[1] = (int16_t)y;
}

// Joint refinement of a bi-predicted pair, scored by mbcmp of the average
// (b_rd 0) or, for the pairs within 17/16 of the best metric score, by the
// RD cost of partition i8 with both vectors in the cache (b_rd 1).
template <bool b_rd>
void refine_bidir(ovik_encoder *h, ovik_me *m0, ovik_me *m1, int i_weight, int i8, int i_lambda2)
{
    ovik_mb &mb = h->mb;
    const int i_pixel = m0->i_pixel;
    const int bw = ovik_pixel_size[i_pixel].w, bh = ovik_pixel_size[i_pixel].h;
    const int16_t *cost0x = m0->p_cost_mv - clip3(m0->mvp[0], mb.mv_min_spel[0], mb.mv_max_spel[0]);
    const int16_t *cost0y = m0->p_cost_mv - clip3(m0->mvp[1], mb.mv_min_spel[1], mb.mv_max_spel[1]);
    const int16_t *cost1x = m1->p_cost_mv - clip3(m1->mvp[0], mb.mv_min_spel[0], mb.mv_max_spel[0]);
    const int16_t *cost1y = m1->p_cost_mv - clip3(m1->mvp[1], mb.mv_min_spel[1], mb.mv_max_spel[1]);

    // A pass changes a component by at most 1 and there are at most 8 passes, so a start 8 below
    // the limit cannot lead past it.
    if (m0->mv[1] > mb.mv_max_spel[1] - 8 || m1->mv[1] > mb.mv_max_spel[1] - 8)
        return;

    // One bit per candidate quadruple, by the low three bits of each component.
    alignas(16) uint8_t visited[512];
    // Vectors (5, 2) and (9, -1) map to byte 5 * 64 + 2 * 8 + 1 = 337, bit 7. The bits must start
    // clear, or fresh pairs would be skipped.
    h->mc_ops.memzero_aligned(visited, sizeof(visited));

    int o[4] = {m0->mv[0], m0->mv[1], m1->mv[0], m1->mv[1]};
    int b[4] = {o[0], o[1], o[2], o[3]};
    int cbest = COST_UNTRIED;
    uint64_t rdbest = COST_UNTRIED64;
    int16_t *e0 = nullptr, *e1 = nullptr;
    if (b_rd) {
        e0 = mb.cache.mv[0][ovik_scan8[4 * i8]];
        e1 = mb.cache.mv[1][ovik_scan8[4 * i8]];
    }

    // Per list the predictions of the centre and its eight neighbours, slot
    // 4 + 3 dx + dy.
    alignas(16) uint8_t cache[2][9][16 * 16];
    const uint8_t *src[2][9];
    int stride[2][9];
    ovik_me *const ms[2] = {m0, m1};
    auto fetch = [&](int l, int dx, int dy) {
        // The offset (-1, -1) gives slot 0 and (1, 1) gives slot 8. The position comes from o at
        // the time of the call, so predictions go stale once the centre moves.
        const int i = 4 + 3 * dx + dy;
        stride[l][i] = bw;
        src[l][i] = h->mc_ops.get_ref(cache[l][i], &stride[l][i], ms[l]->p_fref, ms[l]->i_stride[0],
                                      o[2 * l] + dx, o[2 * l + 1] + dy, bw, bh);
    };

    alignas(16) uint8_t pix[16 * 16];
    auto check = [&](int pass, int d0x, int d0y, int d1x, int d1y) {
        const int v0x = o[0] + d0x, v0y = o[1] + d0y, v1x = o[2] + d1x, v1y = o[3] + d1y;
        uint8_t &byte = visited[(v0x & 7) * 64 + (v0y & 7) * 8 + (v1x & 7)];
        const uint8_t bit = (uint8_t)(1 << (v1y & 7));
        // Pass 0 needs no lookup, since the start and its offsets all differ from each other.
        // Later passes overlap the previous neighbourhood and skip what was scored there.
        if (pass > 0 && (byte & bit))
            return;
        byte |= bit;
        const int i0 = 4 + 3 * d0x + d0y, i1 = 4 + 3 * d1x + d1y;
        h->mc_ops.avg[i_pixel](pix, bw, src[0][i0], stride[0][i0], src[1][i1], stride[1][i1], i_weight);
        const int cost = h->pixel_ops.mbcmp[i_pixel](m0->p_fenc[0], FENC_STRIDE, pix, bw) + cost0x[v0x] +
                         cost0y[v0y] + cost1x[v1x] + cost1y[v1y];
        if (!b_rd) {
            if (cost < cbest) {
                cbest = cost;
                b[0] = v0x, b[1] = v0y, b[2] = v1x, b[3] = v1y;
            }
            return;
        }
        // The starting pair always qualifies.
        if (cbest != COST_UNTRIED && (int64_t)cost >= (int64_t)cbest * 17 / 16)
            return;
        // The metric best falls even if the pair then loses on RD cost, which tightens the 17/16
        // gate for the pairs after it. At 1600 a pair needs less than 1700 to be encoded.
        if (cost < cbest)
            cbest = cost;
        // The encode reads its vectors from the cache. The last pair tried stays there afterwards,
        // while the winner is held in b.
        store_mv(e0, v0x, v0y);
        store_mv(e0 + pixel_mv_offs_bidir[i_pixel], v0x, v0y);
        store_mv(e1, v1x, v1y);
        store_mv(e1 + pixel_mv_offs_bidir[i_pixel], v1x, v1y);
        const uint64_t costrd = ovik_rd_cost_part(h, i_lambda2, 4 * i8, i_pixel);
        if (costrd < rdbest) {
            rdbest = costrd;
            b[0] = v0x, b[1] = v0y, b[2] = v1x, b[3] = v1y;
        }
    };

    fetch(0, 0, 0);
    fetch(1, 0, 0);
    check(0, 0, 0, 0, 0);
    static constexpr offset neighbours[8] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
    for (int pass = 0; pass < 8; pass++) {
        for (const offset &n : neighbours) {
            fetch(0, n.x, n.y);
            fetch(1, n.x, n.y);
        }
        for (const auto &d : bidir_offsets)
            check(pass, d[0], d[1], d[2], d[3]);
        if (b[0] == o[0] && b[1] == o[1] && b[2] == o[2] && b[3] == o[3])
            break;
        // Moves the centre, after which its two predictions are fetched again; the neighbour slots
        // are refilled at the top of the next pass.
        std::memcpy(o, b, sizeof(o));
        fetch(0, 0, 0);
        fetch(1, 0, 0);
    }

    // Only the vectors are written back; the cost fields of both records keep their former values.
    m0->mv[0] = (int16_t)b[0];
    m0->mv[1] = (int16_t)b[1];
    m1->mv[0] = (int16_t)b[2];
    m1->mv[1] = (int16_t)b[3];
}

} // namespace

void ovik_me_refine_bidir_satd(ovik_encoder *h, ovik_me *m0, ovik_me *m1, int i_weight)
{
    refine_bidir<false>(h, m0, m1, i_weight, 0, 0);
}

void ovik_me_refine_bidir_rd(ovik_encoder *h, ovik_me *m0, ovik_me *m1, int i_weight, int i8, int i_lambda2)
{
    refine_bidir<true>(h, m0, m1, i_weight, i8, i_lambda2);
}

// The metric selects which vectors are worth encoding and the RD cost picks the winner, through
// start, predictor, hexagon and square in turn. The result goes to m and to the vectors and
// differences cached for the partition, so later partitions predict from it.
void ovik_me_refine_qpel_rd(ovik_encoder *h, ovik_me *m, int i_lambda2, int i4, int i_list)
{
    ovik_mb &mb = h->mb;
    const int i_pixel = m->i_pixel;
    const int bw4 = ovik_pixel_size[i_pixel].w / 4, bh4 = ovik_pixel_size[i_pixel].h / 4;
    int16_t *e1 = mb.cache.mv[i_list][ovik_scan8[i4]];
    int16_t *e2 = e1 + pixel_mv_offs[i_pixel];

    // A 16x16 result arrives with its RD cost; smaller partitions are priced
    // here on a scale of their own.
    uint64_t cbest = i_pixel == PIXEL_16x16 ? (uint64_t)(int64_t)m->cost : COST_UNTRIED64;
    int bmx = m->mv[0], bmy = m->mv[1];
    // The neighbouring partitions' vectors may have changed since the search.
    if (i_pixel != PIXEL_16x16 && i4 != 0)
        ovik_mb_predict_mv(h, i_list, i4, bw4, m->mvp);
    // Read after the prediction above, because the cost tables and the difference stored at the
    // end must refer to the same predictor.
    const int pmx = m->mvp[0], pmy = m->mvp[1];
    const int16_t *costx = m->p_cost_mv - pmx;
    const int16_t *costy = m->p_cost_mv - pmy;
    // The point the hexagon and square steps do not score again.
    int avx = pmx, avy = pmy;

    // Lowest metric score so far, lowered by satd and read by the gate in rd. The first call of
    // satd on the start gives it a real value before rd is used.
    int sbest = COST_UNTRIED;
    auto satd = [&](int mx, int my) {
        const int c = qpel_metric(h, m, h->pixel_ops.subpel_cmp, mx, my) + costx[mx] + costy[my];
        sbest = std::min(sbest, c);
        return c;
    };
    auto satd_avoiding = [&](int mx, int my) { return mx == avx && my == avy ? COST_UNTRIED : satd(mx, my); };
    // Encodes the partition with (mx, my) when its metric score lies within
    // 17/16 of the best one of its step; 1 when it became the best.
    auto rd = [&](int s, int mx, int my) {
        // With a best score of 1600 the limit is 1700. A point that was avoided carries the
        // untried cost and is turned away here.
        if (s > (sbest * 17) >> 4)
            return false;
        store_mv(e1, mx, my);
        store_mv(e2, mx, my);
        const uint64_t cost = ovik_rd_cost_part(h, i_lambda2, i4, i_pixel);
        if (cost >= cbest)
            return false;
        cbest = cost;
        bmx = mx;
        bmy = my;
        return true;
    };

    // The start: a 16x16 one arrives with its RD cost, which encoding it
    // again would only repeat.
    satd(bmx, bmy);
    if (i_pixel != PIXEL_16x16) {
        store_mv(e1, bmx, bmy);
        store_mv(e2, bmx, bmy);
        cbest = std::min(cbest, ovik_rd_cost_part(h, i_lambda2, i4, i_pixel));
    }

    if ((bmx != pmx || bmy != pmy) && pmx >= mb.mv_min_spel[0] && pmx <= mb.mv_max_spel[0] &&
        pmy >= mb.mv_min_spel[1] && pmy <= mb.mv_max_spel[1]) {
        const int s = satd(pmx, pmy);
        rd(s, pmx, pmy);
        // If the predictor has won, the steps now circle around it and could meet the old start
        // again, so that becomes the point to avoid.
        if (bmx == pmx && bmy == pmy) {
            avx = m->mv[0];
            avy = m->mv[1];
        }
    }

    // Hexagon, then its steps in the direction it moved.
    int dir = -2;
    {
        const int ox = bmx, oy = bmy;
        int s[6];
        for (int j = 0; j < 6; j++)
            s[j] = satd_avoiding(ox + hex2[j + 1].x, oy + hex2[j + 1].y);
        // Encoding waits until all six are scored, so the gate works with the lowest score of the
        // group and fewer points are encoded. A success lowers cbest, so the last one leaves dir
        // at the best point.
        for (int j = 0; j < 6; j++)
            if (rd(s[j], ox + hex2[j + 1].x, oy + hex2[j + 1].y))
                dir = j;
    }
    if (dir != -2) {
        for (int i = 1; i < 10; i++) {
            const int k = hex_mod6m1[dir + 1];
            if (bmy > mb.mv_max_spel[1] - 2 || bmy < mb.mv_min_spel[1] - 2)
                break;
            dir = -2;
            const int ox = bmx, oy = bmy;
            int s[3];
            for (int j = 0; j < 3; j++)
                s[j] = satd_avoiding(ox + hex2[k + j].x, oy + hex2[k + j].y);
            for (int j = 0; j < 3; j++)
                if (rd(s[j], ox + hex2[k + j].x, oy + hex2[k + j].y))
                    dir = k - 1 + j;
            if (dir == -2)
                break;
        }
    }

    {
        // The centre is copied because rd moves bmx and bmy as soon as a neighbour wins.
        const int ox = bmx, oy = bmy;
        int s[8];
        for (int j = 0; j < 8; j++)
            s[j] = satd_avoiding(ox + square1[j].x, oy + square1[j].y);
        for (int j = 0; j < 8; j++)
            rd(s[j], ox + square1[j].x, oy + square1[j].y);
    }

    bmy = clip3(bmy, mb.mv_min_spel[1], mb.mv_max_spel[1]);
    m->cost = (int32_t)(uint32_t)cbest;
    m->mv[0] = (int16_t)bmx;
    m->mv[1] = (int16_t)bmy;

    const int x = block_idx_x[i4], y = block_idx_y[i4];
    // Taken after the vertical clip, so the stored difference matches the stored vector.
    const int16_t mvd[2] = {(int16_t)(bmx - pmx), (int16_t)(bmy - pmy)};
    for (int r = 0; r < bh4; r++)
        for (int c = 0; c < bw4; c++) {
            // Trials wrote just two entries and left the last candidate in them, so the winner is
            // written to all entries of the partition. An 8x8 block at x = 2, y = 2 fills entries
            // 30, 31, 38 and 39.
            const int e = 12 + x + c + 8 * (y + r);
            store_mv(mb.cache.mv[i_list][e], bmx, bmy);
            std::memcpy(mb.cache.mvd[i_list][e], mvd, sizeof(mvd));
        }
}
