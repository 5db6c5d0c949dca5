// AltiVec luma loop-filter kernels for edge strengths 1 to 3.
#pragma once
#include "common/deblock.h"

// Stores the vector kernels into deblock_v_luma and deblock_h_luma; the
// chroma and strength-4 slots stay portable.
void ovik_deblock_init_altivec(ovik_deblock_functions *df);
