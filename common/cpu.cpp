#include "common/cpu.h"

#include <csetjmp>
#include <csignal>

const ovik_cpu_name ovik_cpu_names[16] = {
    {"Altivec", OVIK_CPU_ALTIVEC},
    {"MMX2", 0x18},
    {"MMXEXT", 0x18},
    {"SSE2Slow", 0xF8},
    {"SSE2", 0x78},
    {"SSE2Fast", 0x178},
    {"SSE3", 0x278},
    {"SSSE3", 0x678},
    {"PHADD", 0xE78},
    {"SSE4.1", 0x2678},
    {"SSE4.2", 0x6678},
    {"Cache32", OVIK_CPU_CACHE32},
    {"Cache64", OVIK_CPU_CACHE64},
    {"SSEMisalign", 0x8000},
    {"Slow_mod4_stack", 0x1000},
    {"", 0},
};

#if HAVE_ALTIVEC
// Probe state: process-wide, touched only by the probe and its handler.
static struct sigaction ovik_cpu_probe_old_action;
static sigjmp_buf ovik_cpu_probe_env;
static volatile sig_atomic_t ovik_cpu_probe_armed;

static void ovik_cpu_probe_handler(int sig)
{
    if (!ovik_cpu_probe_armed) {
        // Not the probe's fault: die of it as without the probe.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    ovik_cpu_probe_armed = 0;
    // The saved mask unblocks SIGILL again, so a later probe can trap too.
    siglongjmp(ovik_cpu_probe_env, 1);
}

uint32_t ovik_cpu_detect()
{
    struct sigaction probe = {};
    probe.sa_handler = ovik_cpu_probe_handler;
    sigemptyset(&probe.sa_mask);
    sigaction(SIGILL, &probe, &ovik_cpu_probe_old_action);
    if (sigsetjmp(ovik_cpu_probe_env, 1)) {
        sigaction(SIGILL, &ovik_cpu_probe_old_action, nullptr);
        return 0;
    }
    ovik_cpu_probe_armed = 1;
    // Both instructions trap on a processor without the vector unit, the
    // VRSAVE write too, so both run armed. This file is built without vector
    // code generation: the vector AND (vand 0,0,0) is issued as its word.
    __asm__ volatile("li 0,-1\n\t"
                     "mtspr 256,0\n\t"
                     ".long 0x10000404"
                     :
                     :
                     : "r0", "memory");
    ovik_cpu_probe_armed = 0;
    sigaction(SIGILL, &ovik_cpu_probe_old_action, nullptr);
    return OVIK_CPU_ALTIVEC;
}
#else
uint32_t ovik_cpu_detect()
{
    return 0;
}
#endif
