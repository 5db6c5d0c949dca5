#include "common/cpu.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

TEST(Cpu, NameTable)
{
    struct {
        const char *name;
        uint32_t flags;
    } expected[16] = {
        {"Altivec", 0x4},     {"MMX2", 0x18},     {"MMXEXT", 0x18},      {"SSE2Slow", 0xF8},
        {"SSE2", 0x78},       {"SSE2Fast", 0x178}, {"SSE3", 0x278},       {"SSSE3", 0x678},
        {"PHADD", 0xE78},     {"SSE4.1", 0x2678}, {"SSE4.2", 0x6678},    {"Cache32", 0x1},
        {"Cache64", 0x2},     {"SSEMisalign", 0x8000}, {"Slow_mod4_stack", 0x1000}, {"", 0},
    };
    static_assert(sizeof(ovik_cpu_names[0].name) == 16, "names are 16 bytes");
    for (int i = 0; i < 16; i++) {
        EXPECT_STREQ(ovik_cpu_names[i].name, expected[i].name) << i;
        EXPECT_EQ(ovik_cpu_names[i].flags, expected[i].flags) << i;
        // NUL-padded to the full 16 bytes.
        for (size_t k = strlen(ovik_cpu_names[i].name); k < 16; k++)
            EXPECT_EQ(ovik_cpu_names[i].name[k], '\0') << i;
    }
}

// What the probe must find on this processor. Under qemu-ppc the model comes
// from QEMU_CPU (the default model, a 750, has no vector unit).
static uint32_t expected_flags()
{
#if HAVE_ALTIVEC
    const char *model = getenv("QEMU_CPU");
    std::string m = model ? model : "750";
    for (const char *vector_model : {"7400", "g4", "G4", "7410", "7450", "7455", "7447a", "7448", "e600"})
        if (m == vector_model)
            return OVIK_CPU_ALTIVEC;
    return 0;
#else
    return 0; // ovik-spe and processors without the vector unit
#endif
}

static void other_handler(int) {}

TEST(Cpu, ProbeFindsTheVectorUnitAndRestoresTheHandler)
{
    // Twice: the second probe must still trap after the first one's jump.
    struct sigaction before = {}, after = {}, mine = {};
    mine.sa_handler = other_handler;
    sigemptyset(&mine.sa_mask);
    mine.sa_flags = SA_RESTART;
    sigaction(SIGILL, &mine, &before);
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(ovik_cpu_detect(), expected_flags()) << "round " << round;
        sigaction(SIGILL, nullptr, &after);
        EXPECT_EQ(after.sa_handler, other_handler);
        EXPECT_EQ(after.sa_flags & SA_RESTART, SA_RESTART);
    }
    sigaction(SIGILL, &before, nullptr);

    // With the default disposition too, and SIGILL left unblocked.
    EXPECT_EQ(ovik_cpu_detect(), expected_flags());
    sigaction(SIGILL, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGILL));
}
