// The CABAC coder against a plain bit-by-bit arithmetic encoder and an
// arithmetic decoder, both written here from the standard's processes with
// their own 64-state tables read from the table files; and the compiled
// tables against those files.
#include "common/cabac.h"
#include "common/common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/rng.h"
#include "support/table_file.h"

namespace {

// The standard's 64-state model: rangeTabLPS, transIdxLPS and transIdxMPS.
struct Model {
    int range_lps[64][4];
    int trans_lps[64], trans_mps[64];
    int init[4][460][2]; // I, then cabac_init_idc 0..2
    Model()
    {
        auto r = load_table_rows("cabac_rangeTabLPS.txt");
        auto t = load_table_rows("cabac_transIdx.txt");
        for (int i = 0; i < 64; i++) {
            for (int q = 0; q < 4; q++)
                range_lps[i][q] = r.at(i).at(q + 1);
            trans_lps[i] = t.at(i).at(1);
            trans_mps[i] = t.at(i).at(2);
        }
        const char *names[4] = {"cabac_init_I.txt", "cabac_init_idc0.txt", "cabac_init_idc1.txt",
                                "cabac_init_idc2.txt"};
        for (int k = 0; k < 4; k++) {
            auto m = load_table_rows(names[k]);
            for (int i = 0; i < 460; i++) {
                init[k][i][0] = m.at(i).at(1);
                init[k][i][1] = m.at(i).at(2);
            }
        }
    }
};

const Model &model()
{
    static Model m;
    return m;
}

int floor_div16(int a)
{
    return a >= 0 ? a / 16 : -((-a + 15) / 16);
}

int pre_ctx_state(int table, int ctx, int qp)
{
    int m = model().init[table][ctx][0], n = model().init[table][ctx][1];
    int s = floor_div16(m * qp) + n;
    return s < 1 ? 1 : s > 126 ? 126 : s;
}

struct Ctx {
    int p_state, val_mps;
};

void init_contexts(Ctx *ctx, int table, int qp)
{
    for (int i = 0; i < 460; i++) {
        int pre = pre_ctx_state(table, i, qp);
        ctx[i] = pre <= 63 ? Ctx{63 - pre, 0} : Ctx{pre - 64, 1};
    }
}

void next_state(Ctx &c, int bin)
{
    if (bin == c.val_mps) {
        c.p_state = model().trans_mps[c.p_state];
    } else {
        if (c.p_state == 0)
            c.val_mps = 1 - c.val_mps;
        c.p_state = model().trans_lps[c.p_state];
    }
}

// Arithmetic encoder bit by bit, with PutBit's suppressed first bit and
// outstanding bits.
struct RefEncoder {
    int low = 0, range = 510, outstanding = 0;
    bool first = true;
    std::vector<int> bits;
    Ctx ctx[460];

    void put_bit(int b)
    {
        if (first)
            first = false;
        else
            bits.push_back(b);
        for (; outstanding > 0; outstanding--)
            bits.push_back(1 - b);
    }
    void renorm()
    {
        while (range < 256) {
            if (low < 256) {
                put_bit(0);
            } else if (low >= 512) {
                low -= 512;
                put_bit(1);
            } else {
                low -= 256;
                outstanding++;
            }
            range <<= 1;
            low <<= 1;
        }
    }
    void decision(int i, int bin)
    {
        Ctx &c = ctx[i];
        int lps = model().range_lps[c.p_state][(range >> 6) & 3];
        range -= lps;
        if (bin != c.val_mps) {
            low += range;
            range = lps;
        }
        next_state(c, bin);
        renorm();
    }
    void bypass(int bin)
    {
        low <<= 1;
        if (bin)
            low += range;
        if (low >= 1024) {
            put_bit(1);
            low -= 1024;
        } else if (low < 512) {
            put_bit(0);
        } else {
            low -= 512;
            outstanding++;
        }
    }
    void terminate(int bin)
    {
        range -= 2;
        if (!bin) {
            renorm();
            return;
        }
        low += range;
        range = 2;
        renorm();
        put_bit((low >> 9) & 1);
        bits.push_back((low >> 8) & 1);
        bits.push_back(1);
        while (bits.size() % 8)
            bits.push_back(0);
    }
    void restart()
    {
        low = 0;
        range = 510;
        outstanding = 0;
        first = true;
    }
    void raw_byte(int v)
    {
        for (int i = 7; i >= 0; i--)
            bits.push_back((v >> i) & 1);
    }
    // Finished code bits so far, counted as the coder counts them.
    int pos() const { return (int)bits.size() + outstanding - (first ? 1 : 0); }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out(bits.size() / 8);
        for (size_t i = 0; i < out.size() * 8; i++)
            out[i / 8] = (uint8_t)(out[i / 8] << 1 | bits[i]);
        return out;
    }
};

// Arithmetic decoder.
struct RefDecoder {
    const uint8_t *data;
    int size, bitpos = 0;
    int range = 0, offset = 0;
    Ctx ctx[460];

    RefDecoder(const uint8_t *d, int n) : data(d), size(n) {}
    int read_bit()
    {
        EXPECT_LT(bitpos, size * 8) << "decoder ran past the data";
        int b = bitpos < size * 8 ? (data[bitpos / 8] >> (7 - bitpos % 8)) & 1 : 0;
        bitpos++;
        return b;
    }
    void start()
    {
        range = 510;
        offset = 0;
        for (int i = 0; i < 9; i++)
            offset = offset << 1 | read_bit();
    }
    void renorm()
    {
        while (range < 256) {
            range <<= 1;
            offset = offset << 1 | read_bit();
        }
    }
    int decision(int i)
    {
        Ctx &c = ctx[i];
        int lps = model().range_lps[c.p_state][(range >> 6) & 3];
        range -= lps;
        int bin;
        if (offset >= range) {
            bin = 1 - c.val_mps;
            offset -= range;
            range = lps;
        } else {
            bin = c.val_mps;
        }
        next_state(c, bin);
        renorm();
        return bin;
    }
    int bypass()
    {
        offset = offset << 1 | read_bit();
        if (offset >= range) {
            offset -= range;
            return 1;
        }
        return 0;
    }
    int terminate()
    {
        range -= 2;
        if (offset >= range)
            return 1; // the last bit read is the final 1 of the code
        renorm();
        return 0;
    }
    // After a terminate bin 1: zero bits up to the byte boundary.
    void align()
    {
        while (bitpos % 8)
            EXPECT_EQ(read_bit(), 0) << "padding bit set at " << bitpos - 1;
    }
    int raw_byte()
    {
        int v = 0;
        for (int i = 0; i < 8; i++)
            v = v << 1 | read_bit();
        return v;
    }
};

// The standard's k-th order Exp-Golomb binarization.
std::vector<int> eg_bins(int k, int v)
{
    std::vector<int> bins;
    for (;;) {
        if (v >= (1 << k)) {
            bins.push_back(1);
            v -= 1 << k;
            k++;
        } else {
            bins.push_back(0);
            while (k--)
                bins.push_back((v >> k) & 1);
            return bins;
        }
    }
}

// The tests' generator, its small seeds spread over the state first.
struct Rng : test_rng {
    explicit Rng(uint32_t seed) : test_rng(seed * 2654435761u + 0x9E3779B9u) {}
};

enum OpType { DECISION, BYPASS, UE, TERMINAL, PCM, FLUSH };
struct Op {
    OpType type;
    int a, b; // context and bin; bin; order and value; byte count
};

// A slice's worth of random operations ending in a flush. Every context gets
// a skew so that states run to both ends.
std::vector<Op> random_ops(Rng &rng, int count)
{
    static const int skew[] = {1, 10, 50, 128, 206, 246, 255};
    int p1[460];
    for (int &p : p1)
        p = skew[rng.below(7)];
    int n_ctx = 1 + rng.below(460);
    std::vector<Op> ops;
    for (int i = 0; i < count; i++) {
        int r = rng.below(100);
        if (r < 60) {
            int c = rng.below(n_ctx);
            ops.push_back({DECISION, c, rng.below(256) < p1[c]});
        } else if (r < 80) {
            ops.push_back({BYPASS, rng.below(2), 0});
        } else if (r < 90) {
            int k = rng.below(2) ? 3 : 0;
            int big = k == 0 ? 65534 : 262135; // largest values whose code fits in 32 bits
            int v = rng.below(4) == 0 ? rng.below(big + 1) : rng.below(20);
            if (rng.below(50) == 0)
                v = big;
            ops.push_back({UE, k, v});
        } else if (r < 99) {
            ops.push_back({TERMINAL, 0, 0});
        } else {
            ops.push_back({PCM, rng.below(6), 0});
        }
    }
    ops.push_back({FLUSH, 0, 0});
    return ops;
}

struct Coverage {
    int carried_runs = 0, plain_runs = 0, flush_ff = 0;
};

// Codes `ops` with the coder and with the bit-by-bit encoder, checks the
// registers after every operation and the bytes at the end, then decodes.
void run_slice(const std::vector<Op> &ops, int table, int qp, Rng &rng, Coverage &cov)
{
    int frame = rng.below(1000);
    SCOPED_TRACE("table " + std::to_string(table) + " qp " + std::to_string(qp) + ", " +
                 std::to_string(ops.size()) + " operations");
    std::vector<uint8_t> buf(16 + ops.size() * 6 + 64);
    const uint8_t guard = 0x5A;
    buf[0] = guard;
    alignas(16) ovik_cabac cb;
    cb.i_bits_q8 = 0;
    ovik_cabac_context_init(&cb, table == 0 ? 2 : table == 1 ? 0 : 1, qp, table == 0 ? 0 : table - 1);
    ovik_cabac_encode_init(&cb, &buf[1], &buf[buf.size() - 1]);
    RefEncoder ref;
    init_contexts(ref.ctx, table, qp);
    for (int i = 0; i < 460; i++) {
        const Ctx &c = ref.ctx[i];
        ASSERT_EQ(cb.state[i], c.val_mps ? 64 + c.p_state : 63 - c.p_state) << "context " << i;
    }

    std::vector<std::vector<uint8_t>> pcm;
    for (const Op &op : ops) {
        int outstanding = cb.i_outstanding;
        switch (op.type) {
        case DECISION:
            ovik_cabac_encode_decision_c(&cb, op.a, op.b);
            ref.decision(op.a, op.b);
            break;
        case BYPASS:
            ovik_cabac_encode_bypass(&cb, op.a);
            ref.bypass(op.a);
            break;
        case UE:
            ovik_cabac_encode_ue_bypass(&cb, op.a, op.b);
            for (int b : eg_bins(op.a, op.b))
                ref.bypass(b);
            break;
        case TERMINAL:
            ovik_cabac_encode_terminal(&cb);
            ref.terminate(0);
            break;
        case PCM: {
            // As the macroblock writer does for I_PCM: flush, raw bytes, restart.
            ovik_cabac_encode_flush_frame(&cb, frame);
            ref.terminate(1);
            ASSERT_EQ(ovik_cabac_pos(&cb), ref.pos());
            std::vector<uint8_t> raw(op.a);
            for (auto &v : raw) {
                v = (uint8_t)rng.next();
                *cb.p++ = v;
                ref.raw_byte(v);
            }
            pcm.push_back(raw);
            ovik_cabac_encode_restart(&cb);
            ref.restart();
            break;
        }
        case FLUSH:
            ovik_cabac_encode_flush_frame(&cb, frame);
            ref.terminate(1);
            if (cb.p > cb.p_start && cb.p[-1] == 0xFF)
                cov.flush_ff++;
            break;
        }
        if (outstanding > 0 && cb.i_outstanding == 0 && (op.type == DECISION || op.type == BYPASS)) {
            // The held-back bytes just before the last byte: 0x00 after a carry.
            (cb.p[-2] == 0x00 ? cov.carried_runs : cov.plain_runs)++;
        }
        if (op.type != FLUSH && op.type != PCM) {
            ASSERT_GE(cb.i_range, 256);
            ASSERT_LE(cb.i_range, 510);
            ASSERT_GE(cb.i_pending, -1);
            ASSERT_LE(cb.i_pending, 7);
        }
        ASSERT_EQ(ovik_cabac_pos(&cb), ref.pos()) << "after operation " << (&op - ops.data());
    }
    ASSERT_EQ(cb.i_outstanding, 0);
    ASSERT_EQ(buf[0], guard) << "a byte before the start was changed";
    ASSERT_EQ(cb.i_bits_q8, 0) << "the coding operations touch only the registers and states";
    std::vector<uint8_t> got(cb.p_start, cb.p);
    ASSERT_EQ(got, ref.bytes());

    RefDecoder dec(got.data(), (int)got.size());
    init_contexts(dec.ctx, table, qp);
    dec.start();
    size_t n_pcm = 0;
    for (const Op &op : ops) {
        switch (op.type) {
        case DECISION:
            ASSERT_EQ(dec.decision(op.a), op.b) << "operation " << (&op - ops.data());
            break;
        case BYPASS:
            ASSERT_EQ(dec.bypass(), op.a) << "operation " << (&op - ops.data());
            break;
        case UE: {
            // Decoded by the standard's prefix and suffix rule.
            int k = op.a, v = 0;
            while (dec.bypass()) {
                v += 1 << k;
                k++;
            }
            while (k--)
                v += dec.bypass() << k;
            ASSERT_EQ(v, op.b) << "operation " << (&op - ops.data());
            break;
        }
        case TERMINAL:
            ASSERT_EQ(dec.terminate(), 0) << "operation " << (&op - ops.data());
            break;
        case PCM:
            ASSERT_EQ(dec.terminate(), 1);
            dec.align();
            for (uint8_t v : pcm[n_pcm])
                ASSERT_EQ(dec.raw_byte(), v);
            n_pcm++;
            dec.start();
            break;
        case FLUSH:
            ASSERT_EQ(dec.terminate(), 1);
            // The decoder has just read the stop bit; only padding follows.
            ASSERT_EQ((got[(dec.bitpos - 1) / 8] >> (7 - (dec.bitpos - 1) % 8)) & 1, 1);
            dec.align();
            ASSERT_EQ(dec.bitpos, (int)got.size() * 8);
            break;
        }
    }
}

} // namespace

TEST(Cabac, CompiledTablesMatchTheTableFiles)
{
    const Model &m = model();
    for (int s = 0; s < 128; s++) {
        int mps = s >> 6, p = mps ? s - 64 : 63 - s;
        for (int q = 0; q < 4; q++)
            EXPECT_EQ(ovik_cabac_range_lps[s][q], m.range_lps[p][q]) << "state " << s;
        for (int b = 0; b < 2; b++) {
            Ctx c{p, mps};
            next_state(c, b);
            EXPECT_EQ(ovik_cabac_transition[s][b], c.val_mps ? 64 + c.p_state : 63 - c.p_state)
                << "state " << s << " bin " << b;
        }
    }
    for (int i = 0; i < 460; i++) {
        for (int j = 0; j < 2; j++) {
            EXPECT_EQ(ovik_cabac_context_init_I[i][j], m.init[0][i][j]) << "I ctxIdx " << i;
            for (int t = 0; t < 3; t++)
                EXPECT_EQ(ovik_cabac_context_init_PB[t][i][j], m.init[t + 1][i][j])
                    << "cabac_init_idc " << t << " ctxIdx " << i;
        }
    }
    for (int t = 0; t < 3; t++)
        EXPECT_TRUE(ovik_cabac_context_init_PB[t][276][0] == 0 && ovik_cabac_context_init_PB[t][276][1] == 0);
    EXPECT_TRUE(ovik_cabac_context_init_I[276][0] == 0 && ovik_cabac_context_init_I[276][1] == 0);
}

TEST(Cabac, RenormShiftBringsEveryRangeBackTo9Bits)
{
    EXPECT_EQ(ovik_cabac_renorm_shift[0], 6);
    for (int r = 8; r < 512; r++) {
        int shifted = r << ovik_cabac_renorm_shift[r >> 3];
        EXPECT_TRUE(shifted >= 256 && shifted < 512) << r;
    }
    for (int i = 32; i < 64; i++)
        EXPECT_EQ(ovik_cabac_renorm_shift[i], 0);
}

// 256 x -log2 of the bin's probability under the state model, rounded; the
// LPS of pStateIdx 2 (rows 61 and 66, exactly 294.497) holds 295.
TEST(Cabac, EntropyTableFollowsTheStateModel)
{
    double a = std::pow(0.01875 / 0.5, 1.0 / 63);
    for (int s = 0; s < 128; s++) {
        int mps = s >> 6, p = mps ? s - 64 : 63 - s;
        double plps = 0.5 * std::pow(a, p);
        for (int b = 0; b < 2; b++) {
            double cost = -std::log2(b == mps ? 1 - plps : plps) * 256;
            int expected = (int)std::floor(cost + 0.5);
            if (p == 2 && b != mps)
                expected = 295;
            EXPECT_EQ(ovik_cabac_entropy[s][b], expected) << "state " << s << " bin " << b << ", exact " << cost;
        }
    }
    EXPECT_EQ(ovik_cabac_entropy[61][1], 295);
    EXPECT_EQ(ovik_cabac_entropy[66][0], 295);
    EXPECT_EQ(ovik_cabac_entropy[63][0] + ovik_cabac_entropy[64][1], 512);
    EXPECT_TRUE(ovik_cabac_entropy[0][0] == 7 && ovik_cabac_entropy[0][1] == 1469);
}

TEST(Cabac, ContextInitAtEveryQp)
{
    alignas(16) ovik_cabac cb;
    // Slice type, cabac_init_idc and the table they select.
    struct { int type, idc, table; } sets[] = {{2, 0, 0}, {2, 2, 0}, {0, 0, 1}, {1, 1, 2}, {0, 2, 3}};
    for (auto set : sets) {
        for (int qp = 0; qp <= 51; qp++) {
            ovik_cabac_context_init(&cb, set.type, qp, set.idc);
            for (int i = 0; i < 460; i++) {
                ASSERT_EQ(cb.state[i], pre_ctx_state(set.table, i, qp))
                    << "slice type " << set.type << " idc " << set.idc << " qp " << qp << " ctxIdx " << i;
                ASSERT_TRUE(cb.state[i] >= 1 && cb.state[i] <= 126);
            }
            EXPECT_EQ(cb.state[276], 1);
        }
    }
    // A negative product floors: m = -28 at QP 1 gives -2, not -1.
    int found = 0;
    for (int i = 0; i < 460; i++) {
        if (model().init[1][i][0] == -28) {
            ovik_cabac_context_init(&cb, 0, 1, 0);
            int n = model().init[1][i][1];
            EXPECT_EQ(cb.state[i], std::min(126, std::max(1, n - 2))) << "ctxIdx " << i;
            found++;
        }
    }
    EXPECT_GT(found, 0);
}

TEST(Cabac, FreshCoderFlushesToTwoBytes)
{
    uint8_t buf[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
    alignas(16) ovik_cabac cb;
    ovik_cabac_encode_init(&cb, buf + 1, buf + 8);
    int start = ovik_cabac_pos(&cb);
    // Through the encoder context, which supplies the frame counter.
    ovik_encoder *h = (ovik_encoder *)ovik_malloc(sizeof(ovik_encoder));
    ASSERT_NE(h, nullptr);
    memset((void *)h, 0, sizeof(ovik_encoder));
    h->i_frame = 31;
    ovik_cabac_encode_flush(h, &cb);
    ovik_free(h);
    EXPECT_EQ(ovik_cabac_pos(&cb) - start, 17);
    EXPECT_TRUE(buf[1] == 0xFE && buf[2] == 0x80);
    // The final byte's last bit is padding: it stays 0 for every frame.
    for (int frame = 0; frame < 64; frame++) {
        ovik_cabac_encode_init(&cb, buf + 1, buf + 8);
        ovik_cabac_encode_flush_frame(&cb, frame);
        ASSERT_EQ(cb.p - cb.p_start, 2);
        EXPECT_EQ(buf[1], 0xFE);
        EXPECT_EQ(buf[2], 0x80) << "frame " << frame;
        EXPECT_EQ(buf[0], 0x5A);
        EXPECT_EQ(buf[3], 0x5A);
        EXPECT_EQ(cb.i_outstanding, 0);
    }
}

// The most probable symbol changes when an LPS is coded in pStateIdx 0.
TEST(Cabac, MostProbableSymbolFlipsBetween63And64)
{
    uint8_t buf[16];
    alignas(16) ovik_cabac cb;
    struct { int from, bin, to; } cases[] = {{63, 1, 64}, {64, 0, 63}, {63, 0, 62}, {64, 1, 65}, {1, 1, 25}, {126, 0, 102}};
    for (auto c : cases) {
        ovik_cabac_encode_init(&cb, buf, buf + 16);
        cb.state[7] = (uint8_t)c.from;
        ovik_cabac_encode_decision_c(&cb, 7, c.bin);
        EXPECT_EQ(cb.state[7], c.to) << c.from << " with bin " << c.bin;
    }
}

// Held-back 0xFF bytes become 0x00 when a carry arrives, and the byte before
// them grows by one; without a carry they come out unchanged.
TEST(Cabac, CarryRunsThroughHeldBackBytes)
{
    for (int carry = 0; carry < 2; carry++) {
        uint8_t buf[16] = {0};
        alignas(16) ovik_cabac cb;
        ovik_cabac_encode_init(&cb, buf, buf + 16);
        *cb.p++ = 0x12;
        cb.i_outstanding = 3;
        cb.i_pending = 7;
        // Bits 17 (carry) and 9..16 (0x34), one bypass 0 away from a byte.
        cb.i_low = (carry << 17) | (0x34 << 9);
        ovik_cabac_encode_bypass(&cb, 0);
        std::vector<uint8_t> got(cb.p_start, cb.p);
        std::vector<uint8_t> expected = carry ? std::vector<uint8_t>{0x13, 0x00, 0x00, 0x00, 0x34}
                                              : std::vector<uint8_t>{0x12, 0xFF, 0xFF, 0xFF, 0x34};
        EXPECT_EQ(got, expected) << "carry " << carry;
        EXPECT_EQ(cb.i_outstanding, 0);
        EXPECT_EQ(cb.i_pending, 0);
        EXPECT_EQ(cb.i_low, 0);
    }
}

// The Exp-Golomb bypass code gives exactly the bytes of its bins coded one
// by one.
TEST(Cabac, ExpGolombBypassEqualsSingleBins)
{
    EXPECT_EQ(eg_bins(0, 0), (std::vector<int>{0}));
    EXPECT_EQ(eg_bins(3, 5), (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(eg_bins(3, 7), (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(eg_bins(3, 8), (std::vector<int>{1, 0, 0, 0, 0, 0}));

    Rng rng(7);
    std::vector<int> values = {0, 1, 2, 3, 7, 8, 9, 15, 16, 255, 256, 1000, 65534, 262135};
    for (int i = 0; i < 200; i++)
        values.push_back(rng.below(i < 100 ? 64 : 65535));
    for (int k : {0, 1, 3}) {
        for (int v : values) {
            if (k == 0 && v > 65534)
                continue;
            if (k == 1 && v > 131069)
                continue;
            uint8_t a[64], b[64];
            alignas(16) ovik_cabac ca, cb;
            ovik_cabac_encode_init(&ca, a, a + 64);
            ovik_cabac_encode_init(&cb, b, b + 64);
            // A random prefix puts the registers anywhere.
            int prefix = rng.below(40);
            for (int j = 0; j < prefix; j++) {
                int bit = rng.below(2);
                ovik_cabac_encode_bypass(&ca, bit);
                ovik_cabac_encode_bypass(&cb, bit);
            }
            ovik_cabac_encode_ue_bypass(&ca, k, v);
            std::vector<int> bins = eg_bins(k, v);
            ASSERT_LE(bins.size(), 32u);
            EXPECT_EQ(ovik_cabac_ue_bypass_bins(k, v), (int)bins.size());
            for (int bin : bins)
                ovik_cabac_encode_bypass(&cb, bin);
            SCOPED_TRACE("order " + std::to_string(k) + " value " + std::to_string(v));
            // A carry may sit in i_low with single bins where the chunked code
            // has already added it to the last byte: compare once flushed.
            ASSERT_EQ(ovik_cabac_pos(&ca), ovik_cabac_pos(&cb));
            ovik_cabac_encode_flush_frame(&ca, 0);
            ovik_cabac_encode_flush_frame(&cb, 0);
            ASSERT_EQ(std::vector<uint8_t>(a, ca.p), std::vector<uint8_t>(b, cb.p));
        }
    }
}

// Long random slices: decisions over all context sets and QPs, bypass bins,
// Exp-Golomb values, terminate bins and I_PCM breaks give the bit-by-bit
// encoder's bytes and decode back unchanged.
TEST(Cabac, RandomSlicesMatchTheReferenceAndDecode)
{
    Coverage cov;
    for (int seed = 0; seed < 24; seed++) {
        Rng rng(seed);
        int table = seed % 4;
        int qp = seed < 4 ? (seed % 2 ? 51 : 0) : rng.below(52);
        run_slice(random_ops(rng, 6000), table, qp, rng, cov);
        if (testing::Test::HasFatalFailure())
            return;
    }
    // The random slices went through both kinds of held-back runs.
    EXPECT_GT(cov.carried_runs, 0);
    EXPECT_GT(cov.plain_runs, 0);
}

// Many short slices reach the rare endings, among them a final byte of 0xFF.
TEST(Cabac, ShortSlicesMatchTheReferenceAndDecode)
{
    Coverage cov;
    Rng rng(99);
    for (int i = 0; i < 3000; i++) {
        run_slice(random_ops(rng, rng.below(12)), i % 4, rng.below(52), rng, cov);
        if (testing::Test::HasFatalFailure())
            return;
    }
    EXPECT_GT(cov.flush_ff, 0);
}

// The counting mode moves the states as coding does, and its cost stays
// close to the size coding produces.
TEST(Cabac, CountingModeTracksTheCodedSize)
{
    Rng rng(3);
    std::vector<Op> ops = random_ops(rng, 20000);
    std::vector<uint8_t> buf(200000);
    alignas(16) ovik_cabac real, count;
    ovik_cabac_context_init(&real, 0, 26, 1);
    ovik_cabac_encode_init(&real, buf.data(), buf.data() + buf.size());
    count = real;
    count.i_bits_q8 = 0;
    int start = ovik_cabac_pos(&real);
    for (const Op &op : ops) {
        switch (op.type) {
        case DECISION:
            ovik_cabac_encode_decision_c(&real, op.a, op.b);
            ovik_cabac_size_decision(&count, op.a, op.b);
            break;
        case BYPASS:
            ovik_cabac_encode_bypass(&real, op.a);
            ovik_cabac_size_bypass(&count);
            break;
        case UE:
            ovik_cabac_encode_ue_bypass(&real, op.a, op.b);
            ovik_cabac_size_ue_bypass(&count, op.a, op.b);
            break;
        default:
            break;
        }
    }
    for (int i = 0; i < 460; i++)
        ASSERT_EQ(count.state[i], real.state[i]) << "ctxIdx " << i;
    double coded = ovik_cabac_pos(&real) - start;
    double counted = count.i_bits_q8 / 256.0;
    EXPECT_NEAR(counted, coded, coded * 0.01 + 16) << "coded " << coded << " bits";
}
