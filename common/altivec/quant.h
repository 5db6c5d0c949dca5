// AltiVec quantisation and dequantisation kernels.
#pragma once
#include "common/quant.h"

// Stores the vector forms of quant_8x8, quant_4x4, quant_4x4_dc,
// quant_2x2_dc, dequant_4x4 and dequant_8x8; the other slots stay portable.
void ovik_quant_init_altivec(ovik_quant_functions *qf);
