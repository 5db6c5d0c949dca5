// CPU flag names and the run-time probe of the vector unit.
#pragma once
#include <cstdint>

#include "ovik.h"

struct ovik_cpu_name {
    char name[16]; // NUL-padded; matched without regard to case
    uint32_t flags;
};
// 16 entries; the last has an empty name and flags 0 and ends every walk.
extern const ovik_cpu_name ovik_cpu_names[16];

// The flags of the running processor: in ovik on PowerPC, OVIK_CPU_ALTIVEC when
// a vector instruction executes, else 0; 0 in ovik-spe and on other processors.
// Changes the process-wide SIGILL disposition while it runs (and restores it),
// so it is called only while one thread runs.
uint32_t ovik_cpu_detect();
