#include "common/nal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/rng.h"

using bytes = std::vector<uint8_t>;

static bytes pack(int b_annexb, int ref_idc, int type, bytes payload, int *ret = nullptr)
{
    ovik_nal nal = {ref_idc, type, (int)payload.size(), payload.data()};
    // Guard bytes after the bound show any write past it.
    int bound = ovik_nal_encode_size_max(nal.i_payload);
    bytes out(bound + 16, 0xAA);
    int size = -12345;
    int n = ovik_nal_encode(out.data(), &size, b_annexb, &nal);
    EXPECT_EQ(n, size);
    EXPECT_LE(n, bound);
    for (size_t i = n; i < out.size(); i++)
        EXPECT_EQ(out[i], 0xAA) << "byte " << i << " written past the unit";
    out.resize(n);
    if (ret)
        *ret = n;
    return out;
}

// Start code, header byte and every escape case, against units packed by hand.
TEST(Nal, HandPackedUnits)
{
    struct Case {
        int annexb, ref_idc, type;
        bytes payload, expected;
    } cases[] = {
        {1, 3, 5, {0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x00, 0x01, 0x65, 0x00, 0x00, 0x03, 0x00, 0x01}},
        {0, 3, 5, {0x00, 0x00, 0x03}, {0x65, 0x00, 0x00, 0x03, 0x03}},
        {0, 3, 5, {0x00, 0x00, 0x02}, {0x65, 0x00, 0x00, 0x03, 0x02}},
        {0, 3, 5, {0x00, 0x00, 0x04}, {0x65, 0x00, 0x00, 0x04}},
        {0, 3, 5, {0x00, 0x00, 0xFF, 0x00, 0x00, 0x01}, {0x65, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x03, 0x01}},
        // The count restarts at 1 after an escaped zero.
        {0, 3, 5, {0x00, 0x00, 0x00, 0x00, 0x00}, {0x65, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}},
        {0, 3, 5, {0x00, 0x01, 0x00, 0x00, 0x02}, {0x65, 0x00, 0x01, 0x00, 0x00, 0x03, 0x02}},
        // ... and at 0 after an escaped non-zero byte.
        {0, 3, 5, {0x00, 0x00, 0x01, 0x00, 0x01}, {0x65, 0x00, 0x00, 0x03, 0x01, 0x00, 0x01}},
        // The header byte does not start a run of zeros.
        {0, 0, 0, {0x00, 0x01}, {0x00, 0x00, 0x01}},
        // Trailing zero bytes get nothing after them.
        {0, 3, 5, {0x12, 0x00, 0x00}, {0x65, 0x12, 0x00, 0x00}},
        {0, 3, 5, {0x12, 0x00, 0x03}, {0x65, 0x12, 0x00, 0x03}},
        {0, 3, 5, {0x12, 0x00, 0x00, 0x03}, {0x65, 0x12, 0x00, 0x00, 0x03, 0x03}},
        // Header bytes.
        {0, 0, 6, {}, {0x06}},
        {0, 3, 7, {0x42}, {0x67, 0x42}},
        {0, 3, 8, {}, {0x68}},
        {1, 0, 9, {}, {0x00, 0x00, 0x00, 0x01, 0x09}},
        {1, 0, 9, {0xF0}, {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0}},
    };
    for (const Case &c : cases) {
        bytes got = pack(c.annexb, c.ref_idc, c.type, c.payload);
        EXPECT_EQ(got, c.expected) << "case of " << c.payload.size() << " payload bytes, first expected byte "
                                   << (int)c.expected[0];
    }
}

// A long run of zeros is the worst case: one escape after the first two
// zeros, then one after every further two; the size bound is reached.
TEST(Nal, ZeroRunsReachTheBound)
{
    for (int n : {1, 2, 3, 4, 5, 6, 7, 100, 101, 4001}) {
        int size = 0;
        bytes got = pack(1, 1, 1, bytes(n, 0x00), &size);
        int exact = 4 + 1 + n + (n - 1) / 2;
        EXPECT_EQ(size, exact) << n;
        EXPECT_LE(exact, ovik_nal_encode_size_max(n));
        for (int i = 5; i + 2 < size; i++) {
            if (got[i] == 0 && got[i + 1] == 0) {
                EXPECT_EQ(got[i + 2], 0x03) << "at " << i << " of " << n;
            }
        }
    }
    // An empty payload gives the start code and the header byte.
    EXPECT_EQ(ovik_nal_encode_size_max(0), 5);
}

// Random payloads rich in small bytes: the unit has no 00 00 0x (x <= 3)
// sequence after the header except the escapes, and removing every 0x03 that
// follows two zeros gives the payload back.
TEST(Nal, RandomPayloadsUnescapeToThemselves)
{
    test_rng rng(0x1234567u);
    for (int iter = 0; iter < 400; iter++) {
        bytes payload(rng.next() % 300);
        for (auto &b : payload)
            b = (rng.next() % 4 == 0) ? (uint8_t)(rng.next() & 0xFF) : (uint8_t)(rng.next() % 4);
        bytes got = pack(0, 2, 1, payload);
        ASSERT_EQ(got[0], 0x41);
        bytes back;
        int zeros = 0;
        for (size_t i = 1; i < got.size(); i++) {
            if (zeros == 2) {
                ASSERT_GE(got[i], 0x03) << "start-code prefix inside the unit, iteration " << iter;
                if (got[i] == 0x03) {
                    zeros = 0;
                    continue;
                }
            }
            back.push_back(got[i]);
            zeros = got[i] == 0 ? zeros + 1 : 0;
        }
        ASSERT_EQ(back, payload) << "iteration " << iter;
    }
}
