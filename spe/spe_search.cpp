// The hand-off of one motion search from the analysis to an SPE.
#include "common/common.h"
#include "encoder/me.h"
#include "spe/spe.h"

namespace {

// Each frame thread's job block, untouched while its job runs.
alignas(64) thread_local ovik_spe_request spu_param;

} // namespace

void ovik_spe_search_ref(ovik_encoder *h, ovik_me *m, int16_t (*mvc)[2], int i_mvc, int *p_halfpel_thresh)
{
    ovik_spe_request *req = &spu_param;
    req->i_opcode = OVIK_SPE_OP_ME_SEARCH;
    req->p_h = ovik_ea(h);
    req->p_me = ovik_ea(m);
    req->p_mvc = ovik_ea(mvc);
    req->i_mvc = i_mvc;
    req->p_halfpel_thresh = ovik_ea(p_halfpel_thresh);
    req->i_slot = 1;
    req->i_thread_handle = (ovik_ea_t)h->thread_handle;

    // The SPU program reads nine candidates and no more, and searches with
    // the hexagon only: any other method would leave the block at its best
    // predictor, so it runs here (ovik_encoder_open warned about it).
    const int handle = i_mvc <= 9 && h->mb.i_me == OVIK_ME_HEX ? hypervize(&req, 1, 0) : -1;
    if (handle < 0) {
        ovik_me_search_ref(h, m, mvc, i_mvc, p_halfpel_thresh);
        return;
    }
    spu_wait_completion(handle);

    const ovik_mb &mb = h->mb;
    if (mb.i_subme >= 2)
        ovik_me_refine_subpel(h, m, ovik_subpel_iterations[mb.i_subme][2], ovik_subpel_iterations[mb.i_subme][3],
                              p_halfpel_thresh, 0);
    else if (m->mv[1] > mb.mv_max_spel[1])
        m->mv[1] = (int16_t)mb.mv_max_spel[1];
}
