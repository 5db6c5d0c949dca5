// Frame-type decision: gives the queued input frames their types (I or IDR
// at the key-frame interval, P, B) before they are sent to coding.
#pragma once
#include "common/common.h"

// Types the frames of h->frames.next; nothing when the list is empty.
void ovik_slicetype_decide(ovik_encoder *h);
