// AltiVec transforms and 4x4 scans.
#pragma once
#include "common/dct.h"
#include "common/zigzag.h"

// Stores the vector forms of the ten residual transforms (the luma DC
// Hadamard pair stays portable).
void ovik_dct_init_altivec(ovik_dct_functions *dctf);
// Stores the vector 4x4 scan of the field order when b_interlaced is
// non-zero, else of the frame order; the other scans stay portable.
void ovik_zigzag_init_altivec(ovik_zigzag_functions *pf, int b_interlaced);
