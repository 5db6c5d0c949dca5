/*
 * Checks the bit writer by comparing what it leaves in memory with bits or bytes written out by
 * hand. The code and alignment tests go through a helper that sets up a fresh buffer, runs the
 * given writes, flushes and returns the bits as text. The remaining writer tests drive the stream
 * directly, to look at its pointers and at how whole words, pending bits and raw bytes mix.
 * Pending bits reach memory only with a full word or a flush, so a flush comes before the final
 * bytes are compared.
 */
#include "common/bitstream.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

// The first `bits` bits of a buffer as a text of 0 and 1.
static std::string bit_text(const uint8_t *buf, int bits)
{
    std::string s;
    // Bit 0 is the top bit of byte 0, so the first three bits of 0xA0 read "101".
    for (int i = 0; i < bits; i++)
        s += (buf[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
}

static std::string zeros(int n) { return std::string(n, '0'); }
static std::string ones(int n) { return std::string(n, '1'); }

// Writes with `w` into a fresh buffer and returns the written bits.
static std::string written(const std::function<void(ovik_bitstream *)> &w)
{
    alignas(16) uint8_t buf[64];
    memset(buf, 0xEE, sizeof(buf));
    ovik_bitstream bs;
    ovik_bitstream_init(&bs, buf, sizeof(buf));
    w(&bs);
    // The position is taken before the flush because the flush fills up the last byte: after 3
    // bits it is 3, while the pointer then moves on by one whole byte.
    int bits = ovik_bitstream_pos(&bs);
    ovik_bitstream_flush(&bs);
    EXPECT_EQ(bs.p - buf, (bits + 7) / 8);
    return bit_text(buf, bits);
}

TEST(Bitstream, ExpGolombCodes)
{
    struct {
        uint32_t v;
        std::string code;
    } ue[] = {
        {0, "1"},
        {1, "010"},
        {2, "011"},
        {3, "00100"},
        {6, "00111"},
        {7, "0001000"},
        {254, zeros(7) + ones(8)},                        // last code from one table entry
        {255, zeros(8) + "1" + zeros(8)},                 // first code past it
        {65534, zeros(15) + ones(16)},                    // 31 bits
        {65535, zeros(16) + "1" + zeros(16)},             // 33 bits: more than one word
        {0x12345, zeros(16) + "10010001101000110"},       // 0x12346
        {0xFFFFFFFEu, zeros(31) + ones(32)},              // the longest code
    };
    for (auto &c : ue) {
        // The code is v + 1 in binary behind one zero fewer than it has digits: 6 becomes 7, 111,
        // hence "00111". At 65535 the value 65536 has 17 digits, giving 33 bits, and the size
        // function must agree with what was written.
        EXPECT_EQ(written([&](ovik_bitstream *s) { ovik_bitstream_write_ue(s, c.v); }), c.code) << c.v;
        EXPECT_EQ(ovik_bitstream_size_ue(c.v), (int)c.code.size()) << c.v;
    }

    struct {
        int v;
        std::string code;
    } se[] = {
        {0, "1"},
        {1, "010"},
        {-1, "011"},
        {2, "00100"},
        {-2, "00101"},
        {128, zeros(8) + "1" + zeros(8)},     // ue(255)
        {-127, zeros(7) + ones(8)},           // ue(254)
        {INT_MAX, zeros(31) + ones(31) + "0"}, // ue(2^32 - 3)
        {-INT_MAX, zeros(31) + ones(32)},      // ue(2^32 - 2)
    };
    for (auto &c : se) {
        // A positive v maps to the unsigned code 2v - 1, zero and negative ones to -2v: 2 becomes
        // 3 and -2 becomes 4.
        EXPECT_EQ(written([&](ovik_bitstream *s) { ovik_bitstream_write_se(s, c.v); }), c.code) << c.v;
        EXPECT_EQ(ovik_bitstream_size_se(c.v), (int)c.code.size()) << c.v;
    }

    struct {
        int range, v;
        std::string code;
    } te[] = {{1, 0, "1"}, {1, 1, "0"}, {2, 0, "1"}, {2, 1, "010"}, {3, 2, "011"}};
    for (auto &c : te) {
        // With range 1 the code is a single inverted bit; larger ranges use the unsigned code.
        EXPECT_EQ(written([&](ovik_bitstream *s) { ovik_bitstream_write_te(s, c.range, c.v); }), c.code)
            << c.range << " " << c.v;
        EXPECT_EQ(ovik_bitstream_size_te(c.range, c.v), (int)c.code.size());
    }
}

TEST(Bitstream, FixedWidthWritesAndAlignment)
{
    // Only the n low bits of the value are written; none for n = 0.
    EXPECT_EQ(written([](ovik_bitstream *s) { ovik_bitstream_write(s, 3, 0xFD); }), "101");
    // Zero-width writes must neither add a bit nor let bits of their value leak into the
    // neighbours.
    EXPECT_EQ(written([](ovik_bitstream *s) {
                  ovik_bitstream_write(s, 0, 0xFFFFFFFFu);
                  ovik_bitstream_write(s, 2, 1);
                  ovik_bitstream_write(s, 0, 1);
              }),
              "01");
    // The leading bit makes the 32-bit write straddle two words; the three writes add up to
    // exactly 64 bits.
    EXPECT_EQ(written([](ovik_bitstream *s) {
                  ovik_bitstream_write(s, 1, 1);
                  ovik_bitstream_write(s, 32, 0x80000001u);
                  ovik_bitstream_write(s, 31, 0x7FFFFFFFu);
              }),
              "1" "1" + zeros(30) + "1" + ones(31));
    EXPECT_EQ(written([](ovik_bitstream *s) {
                  ovik_bitstream_write1(s, 1);
                  ovik_bitstream_align_zero(s);
                  ovik_bitstream_write1(s, 0);
                  ovik_bitstream_align_one(s);
                  ovik_bitstream_align_zero(s); // already aligned: nothing
                  ovik_bitstream_align_one(s);
              }),
              "10000000" "01111111");
    // The trailing bits are a 1 and then zeros up to the byte boundary. On an aligned stream, as
    // in the next check, that makes a whole extra byte, 0x80.
    EXPECT_EQ(written([](ovik_bitstream *s) {
                  ovik_bitstream_write(s, 5, 0x15);
                  ovik_bitstream_rbsp_trailing(s);
              }),
              "10101" "100");
    EXPECT_EQ(written([](ovik_bitstream *s) {
                  ovik_bitstream_write(s, 8, 0xAB);
                  ovik_bitstream_rbsp_trailing(s);
              }),
              "10101011" "10000000");
}

TEST(Bitstream, BigEndianWords)
{
    alignas(16) uint8_t buf[32];
    memset(buf, 0xEE, sizeof(buf));
    ovik_bitstream bs;
    ovik_bitstream_init(&bs, buf, sizeof(buf));
    EXPECT_EQ(bs.p_start, buf);
    EXPECT_EQ(bs.p_end, buf + 32);
    // i_left counts the free bits of the 32-bit word being filled; it starts at 32 and is 32 again
    // after a flush.
    EXPECT_EQ(bs.i_left, 32);
    ovik_bitstream_write(&bs, 8, 0x12);
    ovik_bitstream_write(&bs, 32, 0x3456789A);
    // One whole word has gone out in stream order, whatever the host's byte order.
    EXPECT_EQ(bs.p, buf + 4);
    const uint8_t first[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(memcmp(buf, first, 4), 0);
    // 8 + 32 bits are counted although only four bytes are stored: 0x9A is still pending.
    EXPECT_EQ(ovik_bitstream_pos(&bs), 40);
    ovik_bitstream_write(&bs, 4, 0xB);
    ovik_bitstream_flush(&bs);
    const uint8_t all[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xB0};
    EXPECT_EQ(memcmp(buf, all, sizeof(all)), 0);
    EXPECT_EQ(bs.p, buf + 6);
    EXPECT_EQ(bs.i_left, 32);
}

TEST(Bitstream, RawBytesLeaveOddAddresses)
{
    alignas(16) uint8_t buf[32];
    memset(buf, 0xEE, sizeof(buf));
    ovik_bitstream bs;
    ovik_bitstream_init(&bs, buf, sizeof(buf));
    ovik_bitstream_write(&bs, 3, 0x5);
    // Without this flush the raw byte below would go into memory ahead of the three pending bits.
    ovik_bitstream_flush(&bs); // byte 0 = 101 00000
    EXPECT_EQ(bs.p, buf + 1);
    *bs.p++ = 0x77; // a raw byte, as I_PCM samples are copied
    EXPECT_EQ(ovik_bitstream_pos(&bs), 16);
    ovik_bitstream_write(&bs, 16, 0xBEEF);
    ovik_bitstream_write(&bs, 24, 0x123456);
    EXPECT_EQ(bs.p, buf + 6); // a whole word stored at the odd address 2
    ovik_bitstream_write_ue(&bs, 2);
    // Six stored bytes make 48 bits, the pending 0x56 adds 8 and the code "011" adds 3. The flush
    // then pads that code to 0x60.
    EXPECT_EQ(ovik_bitstream_pos(&bs), 59);
    ovik_bitstream_flush(&bs);
    const uint8_t want[] = {0xA0, 0x77, 0xBE, 0xEF, 0x12, 0x34, 0x56, 0x60};
    EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);
    EXPECT_EQ(bs.p, buf + 8);
}

TEST(Bitstream, UnalignedStartKeepsTheBytesBefore)
{
    for (int offset = 1; offset <= 3; offset++) {
        alignas(16) uint8_t buf[32];
        memset(buf, 0xEE, sizeof(buf));
        buf[0] = 0xAB;
        buf[1] = 0xCD;
        buf[2] = 0xEF;
        ovik_bitstream bs;
        ovik_bitstream_init(&bs, buf + offset, 16);
        // The start is rounded down to the aligned address, so the position includes the bytes
        // before it: offset 3 begins at 24. The end is still counted from the address passed in.
        EXPECT_EQ(bs.p_start, buf);
        EXPECT_EQ(bs.p_end, buf + offset + 16);
        EXPECT_EQ(ovik_bitstream_pos(&bs), 8 * offset);
        ovik_bitstream_write(&bs, 32, 0x01020304);
        ovik_bitstream_flush(&bs);
        const uint8_t before[] = {0xAB, 0xCD, 0xEF};
        // These bytes belong to whoever wrote them earlier and must survive the stores that
        // follow.
        EXPECT_EQ(memcmp(buf, before, offset), 0) << offset;
        const uint8_t word[] = {1, 2, 3, 4};
        EXPECT_EQ(memcmp(buf + offset, word, 4), 0) << offset;
        EXPECT_EQ(bs.p, buf + offset + 4);
    }
}

TEST(Bitstream, SizeTable)
{
    // The index is the coded value plus one, so entry 1 is the size of the code for 0. The size is
    // twice the binary digits of the index less one: 127 has 7 digits and gives 13, 128 has 8 and
    // gives 15.
    EXPECT_EQ(ovik_ue_size_tab[1], 1);
    EXPECT_EQ(ovik_ue_size_tab[2], 3);
    EXPECT_EQ(ovik_ue_size_tab[3], 3);
    EXPECT_EQ(ovik_ue_size_tab[4], 5);
    EXPECT_EQ(ovik_ue_size_tab[127], 13);
    EXPECT_EQ(ovik_ue_size_tab[128], 15);
    EXPECT_EQ(ovik_ue_size_tab[255], 15);
}
