// Encoder open, reconfiguration, header NAL units and close, in both builds.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "common/cpu.h"
#include "encoder/encoder.h"
#include "encoder/set.h"
#include "encoder_fixture.h"

namespace {

// Intra-only CAVLC settings at the given size, the plainest the encoder codes.
void buildable(ovik_param *p, int width, int height)
{
    // test_param starts from ovik_param_default and rewrites the record, so it has to run first;
    // whatever a test changes must come after buildable, or it is lost.
    test_param(p, width, height);
    p->b_cabac = 0;
    p->analyse.i_subme = 5;
    // With a key-frame interval of 1 each frame is intra. A test that depends on B frames or
    // direct prediction has to raise this itself, as the refusal test does with 250.
    p->i_keyint = 1;
}

TEST(EncoderOpen, DefaultAnalysisOpens)
{
    ovik_param p;
    test_param(&p, 352, 288);
    // These two checks pin the premise of the test: the defaults must ask for inter frames and for
    // a subme of 6 or more. Were the defaults lowered, the open below would still succeed but
    // would prove much less.
    ASSERT_GT(p.i_keyint, 1);
    ASSERT_GE(p.analyse.i_subme, 6);
    ovik_encoder *h = ovik_encoder_open(&p);
    EXPECT_NE(h, nullptr);
    ovik_encoder_close(h);
}

TEST(EncoderOpen, OpensAndClosesWithManyOptions)
{
    const struct {
        const char *name;
        int width, height;
        std::function<void(ovik_param *)> set;
    } cases[] = {
        {"plain", 352, 288, [](ovik_param *) {}},
        {"odd size, 8x8 transform, JVT lists", 98, 66,
         [](ovik_param *p) {
             p->analyse.b_8x8dct = 1;
             p->i_cqm = OVIK_CQM_JVT;
         }},
        {"lossless", 64, 48, [](ovik_param *p) { p->rc.i_qp_constant = 0; }},
        {"four threads", 320, 240, [](ovik_param *p) { p->i_threads = 4; }},
        {"eight threads, more than MB rows", 32, 32, [](ovik_param *p) { p->i_threads = 8; }},
        {"automatic threads", 176, 144, [](ovik_param *p) { p->i_threads = 0; }},
        {"interlaced", 352, 288, [](ovik_param *p) { p->b_interlaced = 1; }},
        {"custom lists, chroma offset, no deblocking, level 3.1", 720, 576,
         [](ovik_param *p) {
             p->i_cqm = OVIK_CQM_CUSTOM;
             for (int i = 0; i < 16; i++)
                 p->cqm4iy[i] = p->cqm4py[i] = p->cqm4ic[i] = p->cqm4pc[i] = (uint8_t)(8 + i);
             p->analyse.i_chroma_qp_offset = -4;
             p->b_deblock = 0;
             p->i_level_idc = 31;
         }},
        {"every VUI field, AUD, id 3", 160, 120,
         [](ovik_param *p) {
             p->vui.i_sar_width = 10;
             p->vui.i_sar_height = 11;
             p->vui.i_overscan = 2;
             p->vui.i_vidformat = 1;
             p->vui.b_fullrange = 1;
             p->vui.i_colorprim = 5;
             p->vui.i_transfer = 5;
             p->vui.i_colmatrix = 5;
             p->vui.i_chromaloc = 1;
             p->b_aud = 1;
             p->i_sps_id = 3;
         }},
        {"fast search settings", 176, 144,
         [](ovik_param *p) {
             p->analyse.i_subme = 1;
             p->analyse.i_me = OVIK_ME_DIA;
             p->analyse.intra = 0;
         }},
    };
    // Each case is the plain record plus its own changes, so a failure points at those changes.
    // The log is attached after buildable because test_param sets the level to OVIK_LOG_NONE,
    // which attach raises to OVIK_LOG_DEBUG.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ovik_param p;
        buildable(&p, c.width, c.height);
        c.set(&p);
        LogCapture log;
        log.attach(&p);
        // The copy is taken after the log is attached, so the callback fields belong to the
        // comparison too. The open has to resolve settings such as the automatic thread count in
        // its own h->param and leave this record alone.
        const ovik_param before = p;
        ovik_encoder *h = ovik_encoder_open(&p);
        ASSERT_NE(h, nullptr) << log.all();
        EXPECT_EQ(0, memcmp(&before, &p, sizeof(p))) << "the caller's record is not touched";
        EXPECT_EQ(log.count(OVIK_LOG_ERROR), 0) << log.all();
        // The count is compared with the product of the SPS dimensions, not with the picture size.
        // The 98x66 case matters here, since neither side is a multiple of 16 and partly covered
        // macroblocks must be included.
        EXPECT_EQ(h->mb.i_mb_count, h->sps->i_mb_width * h->sps->i_mb_height);
        // An i_threads of 0 asks for an automatic choice, and the open must have replaced it by a
        // real number. If it stayed 0 the loop below would check nothing.
        EXPECT_GE(h->param.i_threads, 1);
        for (int i = 0; i < h->param.i_threads; i++) {
            ovik_encoder *t = h->thread[i];
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->thread[0], h);
            EXPECT_NE(t->fdec, nullptr);
            EXPECT_NE(t->output.p_bitstream, nullptr);
            EXPECT_NE(t->rc, nullptr);
            // Each context is compared with the ones before it, so every pair is met once: four
            // threads give 0 + 1 + 2 + 3 = 6 pairs. A shared frame, output buffer or QP array
            // would let one thread overwrite another's work.
            for (int j = 0; j < i; j++) {
                EXPECT_NE(t->fdec, h->thread[j]->fdec);
                EXPECT_NE(t->output.p_bitstream, h->thread[j]->output.p_bitstream);
                EXPECT_NE(t->mb.qp, h->thread[j]->mb.qp);
            }
        }
        // The pointer is moved into the table so that a luma QP indexes it directly. With an
        // offset of -4, entry 30 of h->chroma_qp_table is entry 12 - 4 + 30 = 38 of the base
        // table; the 12 leading entries keep negative offsets inside the array.
        EXPECT_EQ(h->chroma_qp_table, i_chroma_qp_table + 12 + h->pps->i_chroma_qp_index_offset);
        // The floor on the output buffer holds for the 32x32 case as well, so its size cannot
        // simply follow the picture area.
        EXPECT_GE(h->output.i_bitstream, 1000000);
        ovik_encoder_close(h);
    }
}

TEST(EncoderOpen, LogsProfileAndCapabilities)
{
    ovik_param p;
    buildable(&p, 352, 288);
    // The 8x8 transform belongs to High profile, which is why the line expected below names it;
    // the level 30 is printed as 3.0.
    p.analyse.b_8x8dct = 1;
    p.i_level_idc = 30;
    LogCapture log;
    log.attach(&p);
    ovik_encoder *h = ovik_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(log.has(OVIK_LOG_INFO, "profile High, level 3.0\n")) << log.all();
#if OVIK_SPE
    EXPECT_TRUE(log.has(OVIK_LOG_INFO, "using cpu capabilities: none!\n")) << log.all();
#else
    EXPECT_TRUE(log.has(OVIK_LOG_INFO, (p.cpu & OVIK_CPU_ALTIVEC) ? "using cpu capabilities: Altivec\n"
                                                                  : "using cpu capabilities: none!\n"))
        << log.all();
#endif
    ovik_encoder_close(h);

    // Flags are named once per alias, with the exceptions of the SSE family.
    const struct {
        // Some rows differ by a single bit. 0x78 and 0xf8 show that 0x80 turns SSE2 into SSE2Slow,
        // and 0x278 and 0x27a show that 0x02 brings in both SSE3 and Cache64, so a name can depend
        // on more than one flag.
        uint32_t cpu;
        const char *line;
    } caps[] = {
        {0, "using cpu capabilities: none!\n"},
        {OVIK_CPU_ALTIVEC | OVIK_CPU_CACHE64, "using cpu capabilities: Altivec Cache64\n"},
        {0x18, "using cpu capabilities: MMX2\n"},
        {0x78, "using cpu capabilities: MMX2 SSE2\n"},
        {0xf8, "using cpu capabilities: MMX2 SSE2Slow\n"},
        {0x27a, "using cpu capabilities: MMX2 SSE2 SSE3 Cache64\n"},
        {0x278, "using cpu capabilities: MMX2 SSE2\n"},
        {0x6678, "using cpu capabilities: MMX2 SSE2 SSSE3 SSE4.2\n"},
    };
    for (const auto &c : caps) {
        SCOPED_TRACE(c.line);
        // The record is reset for each row, and a fresh log is used, so a matching line from an
        // earlier open cannot satisfy the check.
        buildable(&p, 64, 64);
        p.cpu = c.cpu;
        LogCapture l2;
        l2.attach(&p);
        h = ovik_encoder_open(&p);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(l2.has(OVIK_LOG_INFO, c.line)) << l2.all();
        ovik_encoder_close(h);
    }
}

TEST(EncoderOpen, SampleAspectRatio)
{
    const struct {
        int w, h;
        // 32:22 loses its common factor 2 and gives 16:11. 100000:3 is too wide for the 16-bit
        // fields of the VUI, and halving both terms gives 50000:1, so the ratio kept is only
        // close. 200000:6 ends at the same pair.
        int want_w, want_h;
        const char *message;
    } cases[] = {
        {32, 22, 16, 11, "using SAR=16/11\n"},
        {100000, 3, 50000, 1, "using SAR=50000/1\n"},
        {200000, 6, 50000, 1, "using SAR=50000/1\n"},
        // 140000:1 halves to 68359:0 on the way below 65536: refused.
        {140000, 1, 0, 0, "cannot create valid sample aspect ratio\n"},
        // One term missing: left as it is, and not signalled.
        {0, 5, 0, 5, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + ":" + std::to_string(c.h));
        ovik_param p;
        buildable(&p, 64, 64);
        p.vui.i_sar_width = c.w;
        p.vui.i_sar_height = c.h;
        LogCapture log;
        log.attach(&p);
        ovik_encoder *h = ovik_encoder_open(&p);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->param.vui.i_sar_width, c.want_w);
        EXPECT_EQ(h->param.vui.i_sar_height, c.want_h);
        // The flag needs both terms positive. The 0:5 case keeps its 5 in the parameters yet
        // signals nothing, and the refused ratio has both terms set to 0.
        EXPECT_EQ(h->sps->vui.b_aspect_ratio_info_present, c.want_w > 0 && c.want_h > 0);
        if (c.message) {
            // The expected level is read off the first letter: "using" is information, "cannot" a
            // warning. A new row whose message begins differently will be looked for among the
            // warnings.
            EXPECT_TRUE(log.has(c.message[0] == 'u' ? OVIK_LOG_INFO : OVIK_LOG_WARNING, c.message)) << log.all();
        }
        ovik_encoder_close(h);
    }
}

TEST(EncoderOpen, FailuresFreeEverything)
{
    // Run under the sanitizers, a leak or a double free in any unwinding fails.
    const struct {
        const char *name;
        std::function<void(ovik_param *)> set;
        // A null message accepts any error text, as long as at least one error is logged. The
        // dump-file message names only the last part of the path, and the zone 10,5 fails because
        // its first frame lies after its last.
        const char *message;
    } cases[] = {
        {"bad size", [](ovik_param *p) { p->i_width = 0; }, "invalid width x height (0x288)\n"},
        {"unreadable matrix file", [](ovik_param *p) { p->psz_cqmfile = const_cast<char *>("/nonexistent/m.cfg"); },
         nullptr},
        {"dump file in a missing directory, four threads",
         [](ovik_param *p) {
             p->psz_dump_yuv = const_cast<char *>("/nonexistent/dir/fdec.yuv");
             p->i_threads = 4;
         },
         "can't write to fdec.yuv\n"},
        {"zones that do not parse", [](ovik_param *p) { p->rc.psz_zones = const_cast<char *>("10,5,q=20"); },
         "failed to parse zones\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ovik_param p;
        buildable(&p, 352, 288);
        c.set(&p);
        LogCapture log;
        log.attach(&p);
        // There is no handle to close after a failure, so the open itself has to release whatever
        // it had built. The four-thread case makes it unwind several contexts.
        EXPECT_EQ(ovik_encoder_open(&p), nullptr);
        EXPECT_GE(log.count(OVIK_LOG_ERROR), 1) << log.all();
        if (c.message) {
            EXPECT_TRUE(log.has(OVIK_LOG_ERROR, c.message)) << log.all();
        }
    }
}

TEST(EncoderOpen, DumpFileIsEmptied)
{
    // mkstemp replaces the X characters in place, so the name has to be a writable array and not a
    // string literal.
    char name[] = "/tmp/ovik_dump_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "stale", 5), 5);
    close(fd);
    ovik_param p;
    buildable(&p, 64, 64);
    p.psz_dump_yuv = name;
    ovik_encoder *h = ovik_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    struct stat st;
    // The size is read while the encoder is still open and before any frame is coded, which shows
    // that the open empties the file and not the close.
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    ovik_encoder_close(h);
    unlink(name);
}

TEST(EncoderHeaders, SeiSpsPpsBeforeTheFirstFrame)
{
    ovik_param p;
    buildable(&p, 352, 288);
    ovik_encoder *h = ovik_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    ovik_nal *nal = nullptr;
    // Starting from -1 makes a call that leaves the count alone fail, where 0 could pass for an
    // answer.
    int count = -1;
    EXPECT_EQ(ovik_encoder_headers(h, &nal, &count), 0);
    ASSERT_EQ(count, 3);
    // The encoder's own NAL count is back to 0 once the units are handed out, so the next call
    // starts a new list instead of adding to this one.
    EXPECT_EQ(h->output.i_nal, 0);
    const int types[3] = {OVIK_NAL_SEI, OVIK_NAL_SPS, OVIK_NAL_PPS};
    const int refs[3] = {0, 3, 3};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(nal[i].i_type, types[i]);
        EXPECT_EQ(nal[i].i_ref_idc, refs[i]);
        EXPECT_GT(nal[i].i_payload, 0);
        // One after the other in the output buffer, each ending with its stop bit.
        if (i > 0) {
            EXPECT_EQ(nal[i].p_payload, nal[i - 1].p_payload + nal[i - 1].i_payload);
        }
        EXPECT_NE(nal[i].p_payload[nal[i].i_payload - 1], 0);
    }
    EXPECT_EQ(nal[0].p_payload, h->output.p_bitstream);
    {
        // Type 5, the size in bytes of 255 and a last one, then the UUID.
        EXPECT_EQ(nal[0].p_payload[0], 5);
        // Each 0xff byte adds 255 to the size and the first other byte ends it, so a size of 600
        // would be ff ff 5a. The loop stops on that last byte, hence the + 1 to reach the UUID.
        int at = 1;
        while (nal[0].p_payload[at] == 0xff)
            at++;
        EXPECT_EQ(0, memcmp(nal[0].p_payload + at + 1, ovik_sei_version_uuid, 16));
    }

    // The SPS is the one the open built; so is the PPS.
    std::vector<uint8_t> sps(4096), pps(4096);
    ovik_bitstream bs;
    // Writing the same sets again into scratch buffers must give the same bytes, so the units
    // depend only on h->sps and h->pps. The position is in bits, hence the division by 8.
    ovik_bitstream_init(&bs, sps.data(), (int)sps.size());
    ovik_sps_write(&bs, h->sps);
    ASSERT_EQ(ovik_bitstream_pos(&bs) / 8, nal[1].i_payload);
    EXPECT_EQ(0, memcmp(sps.data(), nal[1].p_payload, nal[1].i_payload));
    ovik_bitstream_init(&bs, pps.data(), (int)pps.size());
    ovik_pps_write(&bs, h->pps);
    ASSERT_EQ(ovik_bitstream_pos(&bs) / 8, nal[2].i_payload);
    EXPECT_EQ(0, memcmp(pps.data(), nal[2].p_payload, nal[2].i_payload));

    // Asking again gives the same; after the first frame nothing.
    EXPECT_EQ(ovik_encoder_headers(h, &nal, &count), 0);
    EXPECT_EQ(count, 3);
    // The frame counter is set by hand to avoid coding a frame. A late request is not an error:
    // the call returns 0 and reports no units.
    h->i_frame = 1;
    EXPECT_EQ(ovik_encoder_headers(h, &nal, &count), 0);
    EXPECT_EQ(count, 0);
    ovik_encoder_close(h);
}

TEST(EncoderReconfig, TakesTheChangeableFieldsAndKeepsTheRest)
{
    ovik_param p;
    buildable(&p, 352, 288);
    p.analyse.b_8x8dct = 1;
    p.analyse.i_me = OVIK_ME_HEX;
    ovik_encoder *h = ovik_encoder_open(&p);
    ASSERT_NE(h, nullptr);
    const int chroma = h->pps->i_chroma_qp_index_offset;

    // The copy comes from h->param, the record the open has already adjusted, so only the fields
    // changed below differ from what the encoder runs with.
    ovik_param z = h->param;
    z.i_ref_frames = 3;
    z.analyse.i_subme = 1;
    z.analyse.i_me = OVIK_ME_ESA; // no switch to an exhaustive search
    z.analyse.i_me_range = 24;
    z.b_deblock = 0;
    z.analyse.i_chroma_qp_offset = 9; // not changeable
    z.i_keyint = 1; // not changeable either
    EXPECT_EQ(ovik_encoder_reconfig(h, &z), 0);
    EXPECT_EQ(h->param.i_ref_frames, 3);
    EXPECT_EQ(h->param.analyse.i_subme, 1);
    EXPECT_EQ(h->param.analyse.i_me, OVIK_ME_HEX);
    EXPECT_EQ(h->param.analyse.i_me_range, 16); // clipped again for hex
    EXPECT_EQ(h->param.b_deblock, 0);
    EXPECT_EQ(h->param.analyse.i_chroma_qp_offset, chroma);
    EXPECT_EQ(h->param.analyse.b_8x8dct, 1);
    // subme 1: the compare slots are SAD again.
    EXPECT_EQ(h->pixel_ops.mbcmp[PIXEL_16x16], h->pixel_ops.mbcmp_sad[PIXEL_16x16]);

    // Into RD mode decision with psy-RD: the psy drop of the chroma offset
    // lowers the parameter, never the PPS.
    z = h->param;
    z.analyse.i_subme = 7;
    // A strength of 1.0 is expected as 256 in i_psy_rd, that is with 8 fractional bits.
    z.analyse.f_psy_rd = 1.0f;
    EXPECT_EQ(ovik_encoder_reconfig(h, &z), 0);
    EXPECT_EQ(h->param.analyse.i_subme, 7);
    EXPECT_EQ(h->mb.i_psy_rd, 256);
    // The PPS offset is what a decoder gets from the headers. Changing it in the middle of a
    // stream would make the two sides use different chroma QPs.
    EXPECT_EQ(h->pps->i_chroma_qp_index_offset, chroma);
    ovik_encoder_close(h);
}

TEST(EncoderReconfig, RefusedChangesLeaveEveryContextAsItWas)
{
    // Opened without subpel refinement, the frames have no half-pel planes:
    // a direct mode outside the four (predicted temporally, which reads
    // them) is refused, as is a psy strength that is no number, and no
    // context takes anything of either, with frame threads too.
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        ovik_param p;
        buildable(&p, 64, 48);
        p.analyse.i_subme = 0;
        p.i_bframes = 2;
        p.i_keyint = 250;
        p.i_threads = threads;
        ovik_encoder *h = ovik_encoder_open(&p);
        ASSERT_NE(h, nullptr);
        std::vector<ovik_param> before;
        for (int i = 0; i < threads; i++)
            before.push_back(h->thread[i]->param);
        for (int direct : {-2, -1, OVIK_DIRECT_PRED_AUTO + 1}) {
            ovik_param z = h->param;
            z.analyse.i_direct = direct;
            // A change that would be accepted on its own travels with the refused one. If the call
            // applied fields before it had validated all of them, the comparison of the records
            // below would show the 2.
            z.i_ref_frames = 2;
            EXPECT_EQ(ovik_encoder_reconfig(h, &z), -1) << direct;
        }
        ovik_param z = h->param;
        // Ordered comparisons with NAN are false, so a plain test for "too small or too large"
        // lets it through; it needs a refusal of its own.
        z.analyse.f_psy_rd = NAN;
        z.i_ref_frames = 2;
        EXPECT_EQ(ovik_encoder_reconfig(h, &z), -1);
        for (int i = 0; i < threads; i++)
            EXPECT_EQ(memcmp(&h->thread[i]->param, &before[i], sizeof(ovik_param)), 0) << "context " << i;
        ovik_encoder_close(h);
    }
}

TEST(EncoderOpen, CompareSlots)
{
    const struct {
        int subme, me, lossless;
        // satd stands for the decision and subpel slots, satd_fullpel for the full-pel search.
        // SATD starts at subme 2, reaches the full-pel search only with OVIK_ME_TESA, and lossless
        // coding goes back to SAD in all of them.
        bool satd, satd_fullpel;
    } cases[] = {
        {1, OVIK_ME_HEX, 0, false, false},
        {2, OVIK_ME_HEX, 0, true, false},
        {5, OVIK_ME_TESA, 0, true, true},
        {5, OVIK_ME_TESA, 1, false, false},
    };
    for (const auto &c : cases) {
        ovik_param p;
        buildable(&p, 64, 64);
        p.analyse.i_subme = c.subme;
        p.analyse.i_me = c.me;
        if (c.lossless)
            p.rc.i_qp_constant = 0;
        ovik_encoder *h = ovik_encoder_open(&p);
        ASSERT_NE(h, nullptr);
        const ovik_pixel_functions &f = h->pixel_ops;
        for (int i = 0; i < 7; i++) {
            // The decision slot falls back to mbcmp_sad and the subpel slot to sad. These are
            // separate tables, so the two expectations are not interchangeable.
            EXPECT_EQ(f.mbcmp[i], c.satd ? f.satd[i] : f.mbcmp_sad[i]);
            EXPECT_EQ(f.subpel_cmp[i], c.satd ? f.satd[i] : f.sad[i]);
            EXPECT_EQ(f.fullpel_cmp[i], c.satd_fullpel ? f.satd[i] : f.sad[i]);
            EXPECT_EQ(f.fullpel_cmp_x4[i], c.satd_fullpel ? f.satd_x4[i] : f.sad_x4[i]);
        }
        ovik_encoder_close(h);
    }
}

} // namespace

namespace {

// A zone raising subme into the RD decision is applied and coded; a zone
// whose options cannot be applied fails the frame's call, leaves the
// parameters as they were, and the handle still closes. (The refusal here is
// made by breaking a field that only the validation reads: every later
// refusal of a changeable option takes the same path.)
TEST(EncoderReconfig, AZoneThatCannotBeAppliedFailsTheEncode)
{
    for (const bool b_refuse : {false, true}) {
        SCOPED_TRACE(b_refuse ? "refused" : "applied");
        ovik_param p;
        test_param(&p, 64, 48);
        p.analyse.i_subme = 5;
        p.i_keyint = 12;
        // Without B frames and with one thread no picture waits for later ones, so the call that
        // fails is the one for frame i itself.
        p.i_bframes = 0;
        p.i_threads = 1;
        // The zone covers frames 2 and 3, the last two of the four coded, so frames 0 and 1 run
        // with the normal subme of 5.
        p.rc.psz_zones = const_cast<char *>("2,3,subme=7");
        LogCapture log;
        log.attach(&p);
        ovik_encoder *h = ovik_encoder_open(&p);
        ASSERT_NE(h, nullptr) << log.all();
        ovik_picture pic;
        ASSERT_EQ(ovik_picture_alloc(&pic, OVIK_CSP_I420, 64, 48), 0);
        int failed_at = -1, max_subme = 0;
        for (int i = 0; i < 4 && failed_at < 0; i++) {
            // A 64x48 I420 picture has 48 luma and 24 chroma rows. The largest fill is 16 * 3 + 40
            // * 2 = 128, so the values stay within a byte.
            for (int k = 0; k < 3; k++)
                memset(pic.plane[k], 16 * i + 40 * k, (size_t)pic.i_stride[k] * (k ? 24 : 48));
            pic.i_pts = i;
            // The field is broken just before the first frame of the zone. Earlier would do no
            // more, since the frames before it apply no options.
            if (b_refuse && i == 2)
                h->param.i_csp = 0;
            ovik_nal *nal;
            int i_nal;
            ovik_picture out{};
            if (ovik_encoder_encode(h, &nal, &i_nal, &pic, &out) < 0)
                failed_at = i;
            // The maximum is kept over the calls, so the check does not depend on which subme is
            // left standing after the last frame.
            max_subme = std::max(max_subme, h->param.analyse.i_subme);
        }
        if (b_refuse) {
            EXPECT_EQ(failed_at, 2);
            EXPECT_EQ(h->param.analyse.i_subme, 5);
            EXPECT_TRUE(log.has(OVIK_LOG_ERROR, "cannot apply the options of the zone at frames 2-3\n")) << log.all();
        } else {
            EXPECT_EQ(failed_at, -1);
            EXPECT_EQ(max_subme, 7);
            EXPECT_EQ(log.count(OVIK_LOG_ERROR), 0) << log.all();
        }
        ovik_picture_clean(&pic);
        ovik_encoder_close(h);
    }
}

} // namespace
