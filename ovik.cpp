// The ovik programs: start-up (cli.cpp), then the encode loop: one picture per
// input frame into the encoder, every NAL unit it returns framed into
// `mux_buffer` and handed to the bound writer, the drain of delayed frames
// and the closing summary.
#define _FILE_OFFSET_BITS 64
#include "cli.h"
#include "common/base.h"
#if OVIK_SPE
#include "spe/spe.h"
#endif

#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

static uint8_t *mux_buffer = nullptr;
static int mux_buffer_size = 0;
// Set by a stop request: SIGINT (Ctrl-C), or the SIGTERM or SIGHUP of a job
// manager, `timeout` or a closed terminal.
static volatile sig_atomic_t b_ctrl_c = 0;

#if OVIK_SPE
// Low 32 bits of the processor's time base; elsewhere a monotonic clock
// stands in for it at the Cell's time-base frequency, so the count means
// (and wraps) as on the real machine.
static uint32_t time_base()
{
#if defined(__powerpc__) || defined(__PPC__)
    uint32_t tb;
    __asm__ volatile("mftb %0" : "=r"(tb));
    return tb;
#else
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    constexpr uint64_t hz = 79800000; // 79.8 MHz
    return (uint32_t)((uint64_t)ts.tv_sec * hz + (uint64_t)ts.tv_nsec * (hz / 100000) / 10000);
#endif
}
#endif

// Every stop request ends the encode as Ctrl-C does: no frame is read after
// it, the frames in flight are drained and the output is closed whole.
static void SigIntHandler(int)
{
    b_ctrl_c = 1;
}

// A termination signal the caller set to be ignored (the SIGHUP of nohup)
// stays ignored.
static void catch_stop_request(int sig)
{
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        return;
    signal(sig, SigIntHandler);
}

// One encoder call (no picture: drain) and the writing of its units. Returns
// the number of units written, or -1 after reporting a failure of the encoder
// or of the writer. The bytes written are added to *pi_file.
static int Encode_frame(ovik_encoder *h, hnd_t hout, ovik_picture *pic, int64_t *pi_file)
{
    ovik_nal *nal = nullptr;
    int i_nal = 0;
    ovik_picture pic_out;
    memset(&pic_out, 0, sizeof(pic_out));
    int ret = 0;
    if (ovik_encoder_encode(h, &nal, &i_nal, pic, &pic_out) < 0) {
        fprintf(stderr, "ovik [error]: ovik_encoder_encode failed\n");
        ret = -1;
    }
    // Units the failed call returned are still written: they belong to
    // frames that were coded.
    for (int i = 0; i < i_nal; i++) {
        // The packing writes at most 5 + n + n / 2 bytes for n payload bytes.
        int64_t need = 5 + (int64_t)nal[i].i_payload + nal[i].i_payload / 2;
        if (mux_buffer_size < need) {
            int64_t size = (int64_t)nal[i].i_payload * 2 + 5;
            ovik_free(mux_buffer);
            mux_buffer = size <= INT32_MAX ? (uint8_t *)ovik_malloc((int)size) : nullptr;
            mux_buffer_size = mux_buffer ? (int)size : 0;
            if (!mux_buffer) {
                fprintf(stderr, "ovik [error]: malloc failed\n");
                return -1;
            }
        }
        int i_size = mux_buffer_size;
        ovik_nal_encode(mux_buffer, &i_size, 1, &nal[i]);
        int written = p_write_nalu(hout, mux_buffer, i_size);
        if (written < 0) {
            fprintf(stderr, "ovik [error]: can't write to the output file\n");
            return -1;
        }
        *pi_file += written;
    }
    if (i_nal && p_set_eop(hout, &pic_out) < 0) {
        fprintf(stderr, "ovik [error]: can't write to the output file\n");
        return -1;
    }
    return ret < 0 ? -1 : i_nal;
}

// The target frame count: the input's frames after the seek, or fewer when
// --frames asks so; 0 when the length of the input is unknown; negative when
// nothing is left to encode. In 64 bits: a seek may lie anywhere in the int
// range.
static int64_t frame_target(const ovik_param *param, const cli_options *opt)
{
    const int total = p_get_frame_total(opt->in_handle);
    int64_t n = total ? (int64_t)total - opt->i_seek : 0;
    if (total && n <= 0)
        return -1;
    if (param->i_frame_total > 0 && (n == 0 || param->i_frame_total < n))
        n = param->i_frame_total;
    return n > INT32_MAX ? INT32_MAX : n;
}

// Closes what Encode opened, in the order of its end.
static void close_all(ovik_encoder *h, cli_options *opt)
{
    if (h)
        ovik_encoder_close(h);
    p_close_infile(opt->in_handle);
    if (opt->qpfile)
        fclose(opt->qpfile);
    opt->qpfile = nullptr;
}

static int Encode(cli_state *s)
{
    ovik_param *param = &s->param;
    cli_options *opt = &s->opt;
    const int64_t target = frame_target(param, opt);
    // A negative seek names no frame of the input.
    const bool b_nothing = target < 0 || opt->i_seek < 0;
    const int i_frame_total = b_nothing ? 0 : (int)target;
    param->i_frame_total = i_frame_total;
    int i_update_interval = i_frame_total ? i_frame_total / 1000 : 10;
    if (i_update_interval < 1)
        i_update_interval = 1;
    if (i_update_interval > 10)
        i_update_interval = 10;

    ovik_encoder *h = ovik_encoder_open(param);
    if (!h) {
        fprintf(stderr, "ovik [error]: ovik_encoder_open failed\n");
        close_all(nullptr, opt);
        return -1;
    }

    ovik_picture pic;
    memset(&pic, 0, sizeof(pic));
    if (ovik_picture_alloc(&pic, OVIK_CSP_I420, param->i_width, param->i_height) < 0) {
        fprintf(stderr, "ovik [error]: malloc failed\n");
        close_all(h, opt);
        return -1;
    }

    int b_failed = 0;
    int b_input_failed = 0; // what was read is still encoded and written
    int i_frame = 0;
    int64_t i_file = 0;
    int64_t i_time_start = ovik_mdate();
#if OVIK_SPE
    uint32_t i_tb_start = time_base();
#endif
    while (!b_nothing && !b_ctrl_c && (i_frame < i_frame_total || i_frame_total == 0)) {
        // Input frame numbers stay below INT32_MAX, whatever the seek: the
        // readers number the frame after this one too.
        const int64_t i_input = (int64_t)opt->i_seek + i_frame;
        if (i_input >= INT32_MAX)
            break;
        if (int r = p_read_frame(&pic, opt->in_handle, (int)i_input)) {
            b_input_failed = r == READ_ERROR;
            break;
        }
        // The output is opened at the first frame: a run refused before it
        // leaves an existing file as it was.
        if (!opt->out_handle) {
            if (cli_open_output(s) < 0 || p_set_outfile_param(opt->out_handle, param)) {
                if (opt->out_handle)
                    fprintf(stderr, "ovik [error]: can't set outfile param\n");
                b_failed = 1;
                break;
            }
        }
        pic.i_pts = (int64_t)i_frame * param->i_fps_den;
        if (opt->qpfile) {
            parse_qpfile(&opt->qpfile, &pic, (int)i_input);
        } else {
            pic.i_type = OVIK_TYPE_AUTO;
            pic.i_qpplus1 = 0;
        }
        i_frame++;
        if (Encode_frame(h, opt->out_handle, &pic, &i_file) < 0) {
            b_failed = 1;
            break;
        }
        if (opt->b_progress && i_frame % i_update_interval == 0) {
            char buf[200];
            format_progress(buf, sizeof(buf), ovik_mdate() - i_time_start, i_frame, i_frame_total, i_file,
                            param->i_fps_num, param->i_fps_den);
            fprintf(stderr, "%s  \r", buf + 5);
            fflush(stderr);
        }
    }
    // Delayed frames: the encoder returns nothing only when none is in flight.
    while (!b_failed && opt->out_handle) {
        int n = Encode_frame(h, opt->out_handle, nullptr, &i_file);
        if (n < 0)
            b_failed = 1;
        if (n <= 0)
            break;
    }

#if OVIK_SPE
    uint32_t i_tb_end = time_base();
#endif
    int64_t i_time_end = ovik_mdate();
    ovik_picture_clean(&pic);
    if (opt->b_progress)
        fprintf(stderr, "%79s\r", "");
    ovik_free(mux_buffer);
    mux_buffer = nullptr;
    mux_buffer_size = 0;

    // Buffered output reaches the file at the close: a full disk shows here.
    if (opt->out_handle && p_close_outfile(opt->out_handle) && !b_failed) {
        fprintf(stderr, "ovik [error]: can't write to the output file\n");
        b_failed = 1;
    }
    opt->out_handle = nullptr;
    // Only a stream that was read and written whole, to the end of the input
    // or to Ctrl-C, replaces the statistics of an earlier first pass; a
    // statistics file or dump that could not be written fails the run too.
    const bool b_complete = !b_failed && !b_input_failed;
    if (ovik_encoder_finish(h, b_complete) < 0)
        b_failed = 1;
    close_all(h, opt);
    fprintf(stderr, "\n");
    if (b_ctrl_c)
        fprintf(stderr, "aborted at input frame %" PRId64 "\n", (int64_t)opt->i_seek + i_frame);

    if (i_frame > 0) {
        double elapsed = (double)(i_time_end - i_time_start);
        fprintf(stderr, "encoded %d frames, %.2f fps, %.2f kb/s\n", i_frame,
                elapsed > 0 ? (double)i_frame * 1000000 / elapsed : 0.0,
                (double)i_file * 8 * param->i_fps_num / ((double)i_frame * param->i_fps_den * 1000));
#if OVIK_SPE
        // A signed 32-bit difference: it wraps on long encodes.
        fprintf(stderr, "Elapsed cycles (__mftb): %ld\n", (long)(int32_t)(i_tb_end - i_tb_start));
#endif
    } else if (!b_failed && !b_ctrl_c) {
        // An empty output would pass for a finished encode.
        fprintf(stderr, "ovik [error]: no frames to encode\n");
        b_failed = 1;
    }
    // A read error is no end of the input: the output misses the rest.
    if (b_failed || b_input_failed)
        return -1;
    // A stop request ends a good encode of the frames read until then.
    return 0;
}

int main(int argc, char **argv)
{
    static cli_state s;
    int r = cli_parse_options(argc, argv, &s);
    if (r)
        return r > 0 ? 0 : -1;
    if (cli_open_files(&s) < 0)
        return -1;
    signal(SIGINT, SigIntHandler);
    catch_stop_request(SIGTERM);
    catch_stop_request(SIGHUP);
#if OVIK_SPE
    // Eight SPEs running ovik_spu for the whole encode; stopped at every
    // exit after this point.
    ovik_spe_pool_start(spe_image_open("ovik_spu"));
    int ret = Encode(&s);
    ovik_spe_pool_stop();
    return ret;
#else
    return Encode(&s);
#endif
}
