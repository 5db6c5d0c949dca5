// AltiVec intra prediction: the 16x16 plane predictor.
#pragma once
#include <cstdint>

#include "common/predict.h"

// Stores the vector plane predictor into slot 3 of the 16x16 predictor table.
void ovik_predict_16x16_init_altivec(ovik_predict_t pf[7]);

// The 16x16 plane prediction of the reconstruction block at src (rows 32
// bytes apart, src 16-byte aligned: each row is one aligned store).
void ovik_predict_16x16_p_altivec(uint8_t *src);
