// Smallest services of the library: aligned memory, fractions, processor count
// and the microsecond clock.
#pragma once
#include <cstdint>

// Blocks are 16-byte aligned: the vector primitives ignore the low four address
// bits. `size` is a signed 32-bit byte count; null on failure (nothing logged).
void *ovik_malloc(int size);
void ovik_free(void *p);
// Plain reallocation: keeps the contents but not the alignment.
void *ovik_realloc(void *p, int size);

// Divides both by their greatest common divisor; 0 in either leaves both.
void ovik_reduce_fraction(int *n, int *d);

int ovik_cpu_num_processors();
int64_t ovik_mdate();
inline void ovik_emms() {}
