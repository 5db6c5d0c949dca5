// Frame-type decision and the look-ahead costs it rests on.
//
// Every queued input frame gets its type before it is sent to coding: I or
// IDR at the key-frame interval and at scene cuts, P, or B, each run of B
// frames closed by a non-B frame. Where B frames are adaptive (or scene cuts
// are looked for before coding) the decision estimates, on the
// half-resolution planes, what each frame would cost coded as intra, as P or
// as B, and places B frames where they pay. The same estimator gives one-pass
// rate control the cost of the frame about to be coded.
//
// Costs are sums of the 8x8 macroblock compare over the half-resolution
// blocks (one block per macroblock) at QP 12, cached in the frames: each
// arrangement of a frame and its references is estimated once, as are each
// frame's intra costs and its vectors per list and distance.
#pragma once
#include "common/common.h"
#include "encoder/analyse.h"

// Most frames one analysis looks at: the anchor and the queue.
constexpr int OVIK_LOOKAHEAD_MAX = 67;

// Types the frames of h->frames.next; nothing when the list is empty.
void ovik_slicetype_decide(ovik_encoder *h);

// The decision's costs ahead of its turn. A decision is made when a call
// finds no decided frame left, and with frame threads that call has the
// others coding while it decides: one context stays idle meanwhile. So the
// call that takes the last decided frame, once its frame is coding, already
// takes the costs the next decision will take first, in the same order, while
// it would otherwise wait for the oldest frame; the decision then finds them
// cached. Only those it will surely take: the queue may grow by a frame
// before it decides, and the costs it takes after reading that frame, or
// whether a cut is found, are left to it. The path search reads the whole
// queue and takes no costs ahead; neither does a second pass.
//
// Takes, on h, the costs the next decision over h->frames.next (anchor
// h->frames.last_nonb) takes before it could read a frame queued later.
void ovik_slicetype_costs_ahead(ovik_encoder *h);
// With frame threads, after h set up its frame: whether the next call
// decides, so that its costs are to be taken ahead.
bool ovik_slicetype_ahead_wanted(const ovik_encoder *h);
// Once the slice thread of h runs: the costs on ahead, a copy of h made
// before it started, the anchor made what the next call will make it.
void ovik_slicetype_ahead_run(ovik_encoder *h, ovik_encoder *ahead);

// Look-ahead cost of the frame about to be coded (h->fenc, with the slice type
// and reference lists of h set), for one-pass rate control. Also records it as
// the cost the reconstruction h->fdec was coded with, and hands the per-row
// costs of that arrangement to the reconstruction, where later frames find
// them through their references.
int ovik_rc_analyse_slice(ovik_encoder *h);

// Copies the look-ahead vectors of the source frame into its reconstruction,
// which becomes a reference: the cost of a B frame starts from the vectors of
// its future reference. The source may still be coded by another frame
// thread meanwhile, which only reads them.
void ovik_lowres_keep_vectors(ovik_encoder *h, ovik_frame *fdec, const ovik_frame *fenc);

// ---- The estimator, for the decision, rate control and tests ----
// frames[] is indexed by display distance from frames[0]; only the entries
// p0, p1 and b are read. (p0, p1, b) = (0, 0, 0): intra; p1 == b: P from p0;
// p0 < b < p1: B. Both distances must lie within 1 + the B-frame limit.

// Sets up a for the look-ahead (QP 12, lambda 1, the vector costs of QP 12);
// 0, or -1 after logging when a cost table cannot be allocated.
int ovik_lowres_context_init(ovik_encoder *h, ovik_analysis *a);

// Cost of frames[b] in the given arrangement, cached in it; with
// b_intra_penalty, raised by one eighth per block that chose intra.
int ovik_slicetype_frame_cost(ovik_encoder *h, ovik_analysis *a, ovik_frame **frames, int p0, int p1, int b,
                              int b_intra_penalty);
