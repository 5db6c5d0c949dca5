// ovik_spu: service loop, DMA layer and block metrics (see spu.h).
#include "spe/spu/spu.h"

#include <cstdlib>

// The image size given to the runtime is that of image_data, so the heap begins above the static
// data and no allocation can overlap it. A new static item must go into that struct to be counted.
const ovik_spe_program ovik_spu = {"ovik_spu", spu::main, sizeof(spu::image_data)};

namespace ovik::spu {

namespace {

constexpr uint32_t TAG = 0;

// A get only starts a transfer, so bytes must not be read, nor their buffer freed, before this
// returns. The mask has to be written first because the status read waits on whatever mask was set
// last.
void wait_tag(uint32_t tag)
{
    spu_mfc_write_tag_mask(1u << tag);
    spu_mfc_read_tag_status_all();
}

// Widths and heights by partition size index.
constexpr int block_w[7] = {16, 16, 8, 8, 8, 4, 4};
constexpr int block_h[7] = {16, 8, 16, 8, 4, 8, 4};

// Going through intptr_t sign-extends a negative offset, so a vector pointing up or left steps
// back correctly where addresses are wider than int.
ovik_ea_t ea_add(ovik_ea_t ea, int offset) { return ea + (ovik_ea_t)(intptr_t)offset; }

// Source rows lie 16 apart in main memory, so one transfer brings the whole block (64 bytes for
// 8x4). Reference rows are a stride apart and come one by one. Both land in the shared scratch,
// overwriting the previous score's data.
template <int W, int H>
int pixel_sad(ovik_ea_t src, int, ovik_ea_t ref, int ref_stride)
{
    image_data &s = statics();
    dma_transfer(s.fenc, src, 16 * H, TAG);
    int sum = 0;
    for (int r = 0; r < H; r++) {
        dma_transfer(s.row[0], ea_add(ref, r * ref_stride), W, TAG);
        for (int k = 0; k < W; k++)
            sum += std::abs(s.fenc[16 * r + k] - s.row[0][k]);
    }
    return sum;
}

} // namespace

// Half-pel plane (0 full, 1 H, 2 V, 3 centre) of each quarter-pel phase
// 4 * (y & 3) + (x & 3), and the second plane averaged with it where the
// phase has one (phases with bit 0 or bit 2 set).
const int32_t hpel_ref0[16] = {0, 1, 1, 1, 0, 1, 1, 1, 2, 3, 3, 3, 0, 1, 1, 1};
const int32_t hpel_ref1[16] = {0, 0, 0, 0, 2, 2, 3, 2, 2, 2, 3, 2, 2, 2, 3, 2};

image_data &statics() { return *reinterpret_cast<image_data *>(spu_ls_base()); }

void spu_idle() { spu_write_out_intr_mbox(OVIK_SPE_MBOX_IDLE); }

// Idle is posted before each mailbox read, so the word after a job also tells that the job is
// over. An unknown opcode is dropped and simply leads to the next idle word.
int main(ovik_ea_t, ovik_ea_t)
{
    image_data &s = statics();
    for (;;) {
        spu_idle();
        const ovik_ea_t job = spu_read_in_mbox();
        if (job == OVIK_SPE_MBOX_STOP)
            return 0;
        spu_mfc_get(&s.opcode, job, 4, TAG);
        wait_tag(TAG);
        if (s.opcode != OVIK_SPE_OP_ME_SEARCH)
            continue;
        spu_mfc_get(&s.param_spu, job, sizeof(ovik_spe_request), TAG);
        wait_tag(TAG);
        const ovik_spe_request &p = s.param_spu;
        // The result is in main memory when the search returns.
        ovik_me_search_ref(p.p_h, p.p_me, p.p_mvc, p.i_mvc, p.p_halfpel_thresh, p.i_slot);
    }
}

// The 23 extra bytes are 8 for the two header words and up to 15 of padding. With a 16-byte
// aligned raw block, a request for 32 takes 55 and returns raw + 16.
void *ovik_malloc(uint32_t size)
{
    uint8_t *raw = static_cast<uint8_t *>(spu_malloc(size + 23));
    if (!raw)
        return nullptr;
    uint8_t *p = raw + 8 + ((16 - (ovik_ea(raw + 8) & 15)) & 15);
    const uint32_t off = (uint32_t)(raw - spu_ls_base());
    spu_memcpy(p - 4, &off, 4);
    spu_memcpy(p - 8, &size, 4);
    return p;
}

void ovik_free(void *p)
{
    if (!p)
        return;
    uint32_t off;
    spu_memcpy(&off, static_cast<uint8_t *>(p) - 4, 4);
    spu_free(spu_ls_base() + off);
}

// For ea 0x1006 and size 16, the base is 0x1000, the span 22 and the transfer 32 bytes, and the
// copy starts at bounce + 6. A span of 5 is rounded up to 8.
void dma_transfer(void *ls, ovik_ea_t ea, uint32_t size, uint32_t tag)
{
    // The controller moves 1, 2, 4, 8 or a multiple of 16 bytes between
    // addresses that agree in their low four bits: fetch the enclosing
    // aligned span and copy the wanted bytes out of it.
    const ovik_ea_t base = ea & ~(ovik_ea_t)15;
    const uint32_t span = (uint32_t)(ea - base) + size;
    uint32_t t;
    if (span <= 1) {
        t = 1;
    } else if (span <= 16) {
        t = 2;
        while (t < span)
            t <<= 1;
    } else {
        t = (span + 15) & ~15u;
    }
    uint8_t *bounce = static_cast<uint8_t *>(spu::ovik_malloc(t));
    spu_mfc_get(bounce, base, t, tag);
    wait_tag(tag);
    spu_memcpy(ls, bounce + (ea - base), size);
    spu::ovik_free(bounce);
}

int get_int16_from_ppu(ovik_ea_t ea)
{
    image_data &s = statics();
    dma_transfer(&s.word, ea, 2, TAG);
    return s.word;
}

int ovik_pixel_sad_16x16(ovik_ea_t a, int sa, ovik_ea_t b, int sb) { return pixel_sad<16, 16>(a, sa, b, sb); }
int ovik_pixel_sad_16x8(ovik_ea_t a, int sa, ovik_ea_t b, int sb) { return pixel_sad<16, 8>(a, sa, b, sb); }
int ovik_pixel_sad_8x16(ovik_ea_t a, int sa, ovik_ea_t b, int sb) { return pixel_sad<8, 16>(a, sa, b, sb); }
int ovik_pixel_sad_8x8(ovik_ea_t a, int sa, ovik_ea_t b, int sb) { return pixel_sad<8, 8>(a, sa, b, sb); }
int ovik_pixel_sad_8x4(ovik_ea_t a, int sa, ovik_ea_t b, int sb) { return pixel_sad<8, 4>(a, sa, b, sb); }
int ovik_pixel_sad_4x8(ovik_ea_t a, int sa, ovik_ea_t b, int sb) { return pixel_sad<4, 8>(a, sa, b, sb); }
int ovik_pixel_sad_4x4(ovik_ea_t a, int sa, ovik_ea_t b, int sb) { return pixel_sad<4, 4>(a, sa, b, sb); }

const sad_fn sad[7] = {ovik_pixel_sad_16x16, ovik_pixel_sad_16x8, ovik_pixel_sad_8x16, ovik_pixel_sad_8x8,
                       ovik_pixel_sad_8x4,   ovik_pixel_sad_4x8,  ovik_pixel_sad_4x4};

// For mvx 5 and mvy -1 the phase is 13 and the offset is one row up and one column right. Plane H
// is read one row further down because the vertical phase is 3, plane V at the offset itself, and
// the two are averaged.
int qpel_sad(int i_pixel, ovik_ea_t src, const ovik_ea_t fref[4], int stride, int mvx, int mvy)
{
    image_data &s = statics();
    const int w = block_w[i_pixel], h = block_h[i_pixel];
    const int idx = ((mvy & 3) << 2) + (mvx & 3);
    const int offset = (mvy >> 2) * stride + (mvx >> 2);
    const ovik_ea_t src1 = ea_add(fref[hpel_ref0[idx]], offset + ((mvy & 3) == 3) * stride);
    const bool two = idx & 5;
    const ovik_ea_t src2 = ea_add(fref[hpel_ref1[idx]], offset + ((mvx & 3) == 3));
    dma_transfer(s.fenc, src, 16 * h, TAG);
    int sum = 0;
    for (int r = 0; r < h; r++) {
        dma_transfer(s.row[0], ea_add(src1, r * stride), w, TAG);
        if (two)
            dma_transfer(s.row[1], ea_add(src2, r * stride), w, TAG);
        for (int k = 0; k < w; k++) {
            const int p = two ? (s.row[0][k] + s.row[1][k] + 1) >> 1 : s.row[0][k];
            sum += std::abs(s.fenc[16 * r + k] - p);
        }
    }
    return sum;
}

} // namespace ovik::spu
