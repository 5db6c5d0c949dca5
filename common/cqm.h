// Quantisation matrices (scaling lists): the default lists, the reader of the
// matrix file, and the per-QP multiplier, rounding-offset, dequantisation and
// trellis tables built from the six lists of the picture parameter set.
#pragma once
#include <cstdint>

struct ovik_encoder;

// List categories of the per-QP tables: 4x4 lists by encoder list index, and
// the 8x8 ones counted from the first 8x8 list (encoder lists 4 and 5).
enum {
    CQM_4IY = 0, // 4x4 intra luma
    CQM_4PY = 1, // 4x4 inter luma
    CQM_4IC = 2, // 4x4 intra chroma
    CQM_4PC = 3, // 4x4 inter chroma
};
enum {
    CQM_8IY = 0, // 8x8 intra luma (encoder list 4)
    CQM_8PY = 1, // 8x8 inter luma (encoder list 5)
};

// The standard's default lists as matrices; symmetric, so one array serves the
// raster and the transposed layout.
extern const uint8_t ovik_cqm_jvt4i[16];
extern const uint8_t ovik_cqm_jvt4p[16];
extern const uint8_t ovik_cqm_jvt8i[64];
extern const uint8_t ovik_cqm_jvt8p[64];
// All 16; its first 16 bytes serve as the flat 4x4 list.
extern const uint8_t ovik_cqm_flat16[64];
// Default list of each encoder list index: 4i, 4p, 4i, 4p, 8i, 8p.
extern const uint8_t *const ovik_cqm_jvt[6];

// Reads the quantisation-matrix file into the six custom lists of h->param and
// sets its i_cqm to OVIK_CQM_CUSTOM. 0, or -1 after logging why (file
// unreadable, a list with a bad value or too few values).
int ovik_cqm_parse_file(ovik_encoder *h, const char *filename);
// One list of the file text: the values after the first occurrence of
// `name`, `length` (16 or 64) of them, in file order. A missing keyword gives
// a flat list, a first value 0 a copy of `jvt`. 0, or -1 after logging.
int ovik_cqm_parse_jmlist(ovik_encoder *h, const char *buf, const char *name, uint8_t *cqm, const uint8_t *jvt,
                          int length);

// Builds quant_mf, quant_bias, dequant_mf and unquant_mf of h from the six
// lists of h->pps; lists with equal contents share tables. 0, or -1 after
// logging when a multiplier overflows 16 bits at a QP the encoder may use, or
// when memory runs out; a failed call leaves no table allocated.
int ovik_cqm_init(ovik_encoder *h);
// Releases the tables, each shared one once, and clears the pointers.
void ovik_cqm_delete(ovik_encoder *h);
