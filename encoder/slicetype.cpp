// Frame-type decision. The look-ahead that places B frames and finds scene
// cuts on half-resolution frames is not built yet: every frame takes the
// type its picture asked for, completed by the key-frame interval and the
// B-frame limit below.
#include "encoder/slicetype.h"

void ovik_slicetype_decide(ovik_encoder *h)
{
    ovik_frame **next = h->frames.next;
    if (!next[0])
        return;

    // Walk the queue up to the frame that closes the run of B frames in front
    // of it; frames after that one wait for the next decision.
    int n = 0; // B frames so far
    for (;;) {
        ovik_frame *f = next[n];
        const bool b_last = !next[n + 1];

        if (f->i_frame - h->frames.i_last_idr >= h->param.i_keyint) {
            if (f->i_type == OVIK_TYPE_AUTO)
                f->i_type = OVIK_TYPE_IDR;
            if (f->i_type != OVIK_TYPE_IDR)
                ovik_log(h, OVIK_LOG_WARNING, "specified frame type (%d) is not compatible with keyframe interval\n",
                         f->i_type);
        }
        if (f->i_type == OVIK_TYPE_IDR) {
            // A run of B frames cannot reach across an IDR frame: its last
            // frame closes it as P, and the IDR frame waits.
            if (n > 0) {
                n--;
                next[n]->i_type = OVIK_TYPE_P;
            } else {
                h->i_frame_num = 0;
            }
        }
        if (n == h->param.i_bframes || b_last) {
            if (OVIK_IS_TYPE_B(f->i_type))
                ovik_log(h, OVIK_LOG_WARNING, "specified frame type is not compatible with max B-frames\n");
            if (f->i_type == OVIK_TYPE_AUTO || OVIK_IS_TYPE_B(f->i_type))
                f->i_type = OVIK_TYPE_P;
            break;
        }
        if (f->i_type != OVIK_TYPE_AUTO && !OVIK_IS_TYPE_B(f->i_type))
            break;
        // A frame forced to be a reference B is coded as a plain B here.
        f->i_type = OVIK_TYPE_B;
        n++;
    }
}
