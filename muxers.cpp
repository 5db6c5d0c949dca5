// Readers and writers of the command-line front end.
#define _FILE_OFFSET_BITS 64
#include "muxers.h"

#include "common/base.h"
#include "matroska.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

int (*ovik::p_open_infile)(const char *, hnd_t *, ovik_param *);
int (*ovik::p_get_frame_total)(hnd_t);
int (*ovik::p_read_frame)(ovik_picture *, hnd_t, int);
int (*ovik::p_close_infile)(hnd_t);
int (*ovik::p_open_outfile)(const char *, hnd_t *);
int (*ovik::p_set_outfile_param)(hnd_t, ovik_param *);
int (*ovik::p_write_nalu)(hnd_t, uint8_t *, int);
int (*ovik::p_set_eop)(hnd_t, ovik_picture *);
int (*ovik::p_close_outfile)(hnd_t);

void ovik::bind_reader_yuv()
{
    p_open_infile = open_file_yuv;
    p_get_frame_total = get_frame_total_yuv;
    p_read_frame = read_frame_yuv;
    p_close_infile = close_file_yuv;
}

void ovik::bind_reader_y4m()
{
    p_open_infile = open_file_y4m;
    p_get_frame_total = get_frame_total_y4m;
    p_read_frame = read_frame_y4m;
    p_close_infile = close_file_y4m;
}

void ovik::bind_reader_thread()
{
    p_open_infile = open_file_thread;
    p_get_frame_total = get_frame_total_thread;
    p_read_frame = read_frame_thread;
    p_close_infile = close_file_thread;
}

void ovik::bind_writer_bsf()
{
    p_open_outfile = open_file_bsf;
    p_set_outfile_param = set_param_bsf;
    p_write_nalu = write_nalu_bsf;
    p_set_eop = set_eop_bsf;
    p_close_outfile = close_file_bsf;
}

void ovik::bind_writer_mkv()
{
    p_open_outfile = open_file_mkv;
    p_set_outfile_param = set_param_mkv;
    p_write_nalu = write_nalu_mkv;
    p_set_eop = set_eop_mkv;
    p_close_outfile = close_file_mkv;
}

int ovik::check_frame_size(int64_t w, int64_t h)
{
    if (w <= 0 || h <= 0 || (w & 1) || (h & 1))
        return -1;
    // The picture is one buffer of 3/2 w h bytes with a signed 32-bit count.
    if (w > INT_MAX || h > INT_MAX || w * h > (int64_t)INT_MAX / 3 * 2)
        return -1;
    return 0;
}

namespace {

// Both plain readers start with these fields.
struct yuv_input {
    FILE *file;
    int i_width, i_height;
    int i_next_frame; // the frame the file position stands at
    // The first bytes of a pipe, taken at the open to look for a YUV4MPEG2
    // header: the first frames (more than one when they are tiny) begin with
    // the i_lead - i_lead_used of them not passed on yet.
    uint8_t lead[10];
    int i_lead, i_lead_used;
};

const char y4m_signature[] = "YUV4MPEG2 ";
static_assert(sizeof(y4m_signature) - 1 == sizeof(yuv_input::lead), "the lead holds the signature");

struct y4m_input {
    FILE *file;
    int i_width, i_height;
    int i_next_frame;
    int i_seq_header_len;   // stream header line, newline included
    int i_frame_header_len; // last frame header line read, newline included
};

int64_t frame_bytes(int w, int h)
{
    return (int64_t)w * h * 3 / 2;
}

FILE *open_input(const char *name)
{
    return strcmp(name, "-") ? fopen(name, "rb") : stdin;
}

int clamp_count(uint64_t n)
{
    return n > (uint64_t)INT_MAX ? INT_MAX : (int)n;
}

// A read that came up short: READ_ERROR after a message when the input
// failed (a directory, a device error), else 0 for its end.
int read_failure(FILE *f, int i)
{
    if (!ferror(f))
        return 0;
    fprintf(stderr, "ovik [error]: can't read frame %d of the input: %s\n", i, strerror(errno));
    return READ_ERROR;
}

// A frame out of order needs a seek, which a pipe cannot do (a --seek on
// the standard input, say): said, since nothing else would tell why the
// input stops there.
int seek_failure(int i)
{
    fprintf(stderr, "ovik [error]: can't seek to frame %d of the input: %s\n", i, strerror(errno));
    return READ_ERROR;
}

// Reads the three planes of frame `i`, the `n_lead` bytes at `lead` (taken
// from the input before) first. 0: read; 1: the input ended before the frame
// (nothing read); -1: the input ended inside the frame; READ_ERROR: the input
// failed. A partial frame is never passed on: its missing bytes would be
// those of the previous frame.
int read_planes(FILE *f, ovik_picture *pic, int w, int h, int i, bool started, const uint8_t *lead = nullptr,
                size_t n_lead = 0)
{
    size_t luma = (size_t)w * h;
    size_t sizes[3] = {luma, luma / 4, luma / 4};
    for (int p = 0; p < 3; p++) {
        const size_t have = n_lead < sizes[p] ? n_lead : sizes[p];
        if (have) {
            memcpy(pic->plane[p], lead, have);
            lead += have;
            n_lead -= have;
        }
        size_t n = have + fread(pic->plane[p] + have, 1, sizes[p] - have, f);
        if (n == sizes[p]) {
            started = true;
            continue;
        }
        if (read_failure(f, i))
            return READ_ERROR;
        if (!started && n == 0)
            return 1;
        fprintf(stderr, "ovik [warning]: input ends inside frame %d: the incomplete frame is dropped\n", i);
        return -1;
    }
    return 0;
}

} // namespace

int ovik::open_file_yuv(const char *psz_filename, hnd_t *p_handle, ovik_param *p_param)
{
    if (check_frame_size(p_param->i_width, p_param->i_height) < 0)
        return -1;
    yuv_input *h = (yuv_input *)calloc(1, sizeof(*h));
    if (!h)
        return -1;
    h->i_width = p_param->i_width;
    h->i_height = p_param->i_height;
    h->i_next_frame = 0;
    h->file = open_input(psz_filename);
    if (!h->file) {
        free(h);
        return -1;
    }
    // A YUV4MPEG2 stream read as raw frames would encode its headers as
    // pixels without a word. A file is read again from where it stood; a
    // pipe keeps what was taken for its first frames.
    const off_t at = ftello(h->file);
    h->i_lead = (int)fread(h->lead, 1, sizeof(h->lead), h->file);
    const bool b_signature = h->i_lead == (int)sizeof(h->lead) && !memcmp(h->lead, y4m_signature, sizeof(h->lead));
    if (at >= 0 && fseeko(h->file, at, SEEK_SET) == 0)
        h->i_lead = 0;
    // A failure shows again, and is said, at the first frame.
    clearerr(h->file);
    if (b_signature) {
        const bool b_stdin = !strcmp(psz_filename, "-");
        fprintf(stderr,
                "ovik [error]: %s%s%s begins with a YUV4MPEG2 header, but only a name ending in .y4m is read as "
                "YUV4MPEG2 (a pipe too: mkfifo in.y4m)\n",
                b_stdin ? "the standard input" : "`", b_stdin ? "" : psz_filename, b_stdin ? "" : "'");
        close_file_yuv(h);
        return -1;
    }
    *p_handle = h;
    return 0;
}

int ovik::get_frame_total_yuv(hnd_t handle)
{
    yuv_input *h = (yuv_input *)handle;
    if (fseeko(h->file, 0, SEEK_END) != 0)
        return 0;
    int64_t size = ftello(h->file);
    fseeko(h->file, 0, SEEK_SET);
    if (size <= 0)
        return 0;
    return clamp_count((uint64_t)size / (uint64_t)frame_bytes(h->i_width, h->i_height));
}

int ovik::read_frame_yuv(ovik_picture *p_pic, hnd_t handle, int i_frame)
{
    yuv_input *h = (yuv_input *)handle;
    if (i_frame != h->i_next_frame &&
        fseeko(h->file, (off_t)(i_frame * frame_bytes(h->i_width, h->i_height)), SEEK_SET) != 0)
        return seek_failure(i_frame);
    const uint8_t *lead = h->lead + h->i_lead_used;
    const int64_t n_lead = std::min((int64_t)(h->i_lead - h->i_lead_used), frame_bytes(h->i_width, h->i_height));
    h->i_lead_used += (int)n_lead;
    if (int r = read_planes(h->file, p_pic, h->i_width, h->i_height, i_frame, false, lead, (size_t)n_lead))
        return r == READ_ERROR ? READ_ERROR : READ_END;
    h->i_next_frame = i_frame + 1;
    return 0;
}

int ovik::close_file_yuv(hnd_t handle)
{
    yuv_input *h = (yuv_input *)handle;
    if (!h)
        return 0;
    if (h->file)
        fclose(h->file);
    free(h);
    return 0;
}

namespace {

// Reads a decimal number of a stream-header tag, saturated to the int64 range
// so that an absurd value is refused by the size check instead of wrapping.
int64_t tag_number(const char *s, const char **end)
{
    char *e;
    long long v = strtoll(s, &e, 10);
    *end = e;
    return v;
}

// "%d:%d" of the F and A tags; false unless both numbers are read.
bool tag_ratio(const char *s, int *n, int *d)
{
    char *e;
    long long a = strtoll(s, &e, 10);
    if (e == s || *e != ':')
        return false;
    const char *s2 = e + 1;
    long long b = strtoll(s2, &e, 10);
    if (e == s2)
        return false;
    *n = a > INT_MAX ? INT_MAX : a < INT_MIN ? INT_MIN : (int)a;
    *d = b > INT_MAX ? INT_MAX : b < INT_MIN ? INT_MIN : (int)b;
    return true;
}

const char *after_blank(const char *p)
{
    while (*p && *p != ' ')
        p++;
    return *p ? p + 1 : p;
}

int y4m_fail(y4m_input *h)
{
    if (h->file && h->file != stdin)
        fclose(h->file);
    free(h);
    return -1;
}

} // namespace

int ovik::open_file_y4m(const char *psz_filename, hnd_t *p_handle, ovik_param *p_param)
{
    y4m_input *h = (y4m_input *)calloc(1, sizeof(*h));
    if (!h)
        return -1;
    h->i_frame_header_len = 6;
    h->file = open_input(psz_filename);
    if (!h->file) {
        free(h);
        return -1;
    }

    // The header line: at most 80 characters with its newline. A blank and a
    // terminator follow it, and the rest of the buffer stays zero, so the tag
    // scan below may look a few characters ahead of the newline.
    char header[96] = {0};
    int n = 0;
    for (;;) {
        int c = getc(h->file);
        if (c == EOF)
            return y4m_fail(h);
        header[n++] = (char)c;
        if (c == '\n')
            break;
        if (n == 80)
            return y4m_fail(h);
    }
    header[n] = ' ';
    if (strncmp(header, "YUV4MPEG2", 9) != 0)
        return y4m_fail(h);
    h->i_seq_header_len = n;

    int64_t width = 0, height = 0;
    const char *p = header + 10;
    const char *line_end = header + n; // one past the newline
    while (p < line_end) {
        if (*p == ' ') {
            p++;
            continue;
        }
        const char *v = p + 1;
        const char *e;
        int a, b;
        switch (*p) {
        case 'W':
            width = tag_number(v, &e);
            p = e + 1;
            break;
        case 'H':
            height = tag_number(v, &e);
            p = e + 1;
            break;
        case 'F':
            if (tag_ratio(v, &a, &b)) {
                if (a > 0 && b > 0) {
                    ovik_reduce_fraction(&a, &b);
                    p_param->i_fps_num = a;
                    p_param->i_fps_den = b;
                } else {
                    fprintf(stderr, "yuv4mpeg: invalid frame rate %d:%d ignored\n", a, b);
                }
            }
            p = after_blank(v);
            break;
        case 'A':
            if (tag_ratio(v, &a, &b) && (a || b) && !p_param->vui.i_sar_width && !p_param->vui.i_sar_height) {
                if (a > 0 && b > 0) {
                    ovik_reduce_fraction(&a, &b);
                    p_param->vui.i_sar_width = a;
                    p_param->vui.i_sar_height = b;
                } else {
                    fprintf(stderr, "yuv4mpeg: invalid aspect ratio %d:%d ignored\n", a, b);
                }
            }
            p = after_blank(v);
            break;
        case 'C':
            // 420p10 and its kin hold two bytes a sample: read as 8-bit
            // frames they would give pictures of noise.
            if (strncmp(v, "420", 3) != 0 || (v[3] == 'p' && isdigit((unsigned char)v[4]))) {
                fprintf(stderr, "Colorspace unhandled\n");
                return y4m_fail(h);
            }
            p = after_blank(v);
            break;
        case 'I':
            if (*v != 'p')
                fprintf(stderr, "Warning, this sequence might be interlaced\n");
            p += 3;
            break;
        case 'X':
            if (!strncmp(v, "YSCSS=", 6) && strncmp(v + 6, "420JPEG", 7) && strncmp(v + 6, "420MPEG2", 8) &&
                strncmp(v + 6, "420PALDV", 8)) {
                fprintf(stderr, "Unsupported extended colorspace\n");
                return y4m_fail(h);
            }
            p = after_blank(v);
            break;
        default:
            p += 2;
            break;
        }
    }

    if (check_frame_size(width, height) < 0) {
        fprintf(stderr, "yuv4mpeg: invalid frame size %lldx%lld\n", (long long)width, (long long)height);
        return y4m_fail(h);
    }
    h->i_width = p_param->i_width = (int)width;
    h->i_height = p_param->i_height = (int)height;
    fprintf(stderr, "yuv4mpeg: %ix%i@%i/%ifps, %i:%i\n", h->i_width, h->i_height, p_param->i_fps_num,
            p_param->i_fps_den, p_param->vui.i_sar_width, p_param->vui.i_sar_height);
    *p_handle = h;
    return 0;
}

namespace {

// The length of the first frame header line, newline included, or 0 when the
// file holds no whole one there. Leaves the file position anywhere.
int first_frame_header_len(y4m_input *h)
{
    if (fseeko(h->file, h->i_seq_header_len, SEEK_SET) != 0)
        return 0;
    char magic[5];
    if (fread(magic, 1, 5, h->file) != 5 || memcmp(magic, "FRAME", 5) != 0)
        return 0;
    for (int n = 1; n <= 80; n++) {
        int c = getc(h->file);
        if (c == EOF)
            return 0;
        if (c == '\n')
            return 5 + n;
    }
    return 0;
}

} // namespace

int ovik::get_frame_total_y4m(hnd_t handle)
{
    y4m_input *h = (y4m_input *)handle;
    int64_t pos = ftello(h->file);
    if (pos < 0 || fseeko(h->file, 0, SEEK_END) != 0)
        return 0;
    int64_t size = ftello(h->file);
    // Frames that carry parameters have longer headers than the bare one
    // assumed at open: counted with that one, a long file would seem to hold
    // more frames than it does (and a second pass refuse the first's count).
    // The first header stands for all, for the count and for seeks, when the
    // file is whole frames of its length; otherwise the headers differ, and
    // the bare length never counts too few frames.
    if (h->i_next_frame == 0 && size > h->i_seq_header_len) {
        const int len = first_frame_header_len(h);
        if (len && (size - h->i_seq_header_len) % (frame_bytes(h->i_width, h->i_height) + len) == 0)
            h->i_frame_header_len = len;
    }
    fseeko(h->file, pos, SEEK_SET);
    if (size < h->i_seq_header_len)
        return 0;
    return clamp_count((uint64_t)(size - h->i_seq_header_len) /
                       (uint64_t)(frame_bytes(h->i_width, h->i_height) + h->i_frame_header_len));
}

int ovik::read_frame_y4m(ovik_picture *p_pic, hnd_t handle, int i_frame)
{
    y4m_input *h = (y4m_input *)handle;
    if (i_frame != h->i_next_frame) {
        int64_t off = i_frame * (frame_bytes(h->i_width, h->i_height) + h->i_frame_header_len) + h->i_seq_header_len;
        if (fseeko(h->file, (off_t)off, SEEK_SET) != 0)
            return seek_failure(i_frame);
    }

    uint8_t magic[5];
    size_t got = fread(magic, 1, 5, h->file);
    if (got < 5) {
        if (read_failure(h->file, i_frame))
            return READ_ERROR;
        if (got > 0)
            fprintf(stderr, "ovik [warning]: input ends inside frame %d: the incomplete frame is dropped\n", i_frame);
        return -1;
    }
    if (memcmp(magic, "FRAME", 5) != 0) {
        // The bytes come from the file: only printable characters reach the terminal.
        char text[6];
        for (int i = 0; i < 5; i++)
            text[i] = magic[i] >= 0x20 && magic[i] < 0x7F ? (char)magic[i] : '.';
        text[5] = 0;
        uint32_t word = (uint32_t)magic[0] << 24 | (uint32_t)magic[1] << 16 | (uint32_t)magic[2] << 8 | magic[3];
        fprintf(stderr, "Bad header magic (%08X <=> %s)\n", word, text);
        return -1;
    }

    int n = 0;
    for (;;) {
        int c = getc(h->file);
        if (c == EOF) {
            if (read_failure(h->file, i_frame))
                return READ_ERROR;
            fprintf(stderr, "ovik [warning]: input ends inside frame %d: the incomplete frame is dropped\n", i_frame);
            return -1;
        }
        n++;
        if (c == '\n')
            break;
        if (n == 80) {
            fprintf(stderr, "Bad frame header!\n");
            return -1;
        }
    }
    h->i_frame_header_len = 5 + n;

    if (int r = read_planes(h->file, p_pic, h->i_width, h->i_height, i_frame, true))
        return r == READ_ERROR ? READ_ERROR : READ_END;
    h->i_next_frame = i_frame + 1;
    return 0;
}

int ovik::close_file_y4m(hnd_t handle)
{
    return close_file_yuv(handle);
}

namespace {

struct thread_input;

struct thread_read_args {
    thread_input *h;
    ovik_picture *pic;
    int i_frame;
    int status;
};

struct thread_input {
    int (*wrapped_read_frame)(ovik_picture *, hnd_t, int);
    int (*wrapped_close)(hnd_t);
    hnd_t wrapped_handle;
    ovik_picture pic;      // the read-ahead picture
    pthread_t tid;
    int i_next_frame;      // frame being read ahead, -1 when none
    int i_frame_total;
    int b_in_progress;     // a worker was started and not yet joined
    thread_read_args *next_args;
};

void *read_frame_thread_int(void *arg)
{
    thread_read_args *a = (thread_read_args *)arg;
    a->status = a->h->wrapped_read_frame(a->pic, a->h->wrapped_handle, a->i_frame);
    return nullptr;
}

} // namespace

int ovik::open_file_thread(const char *, hnd_t *p_handle, ovik_param *p_param)
{
    thread_input *h = (thread_input *)calloc(1, sizeof(*h));
    if (!h)
        return -1;
    if (ovik_picture_alloc(&h->pic, OVIK_CSP_I420, p_param->i_width, p_param->i_height) < 0) {
        free(h);
        return -1;
    }
    h->next_args = (thread_read_args *)calloc(1, sizeof(*h->next_args));
    if (!h->next_args) {
        ovik_picture_clean(&h->pic);
        free(h);
        return -1;
    }
    h->next_args->h = h;
    h->next_args->status = 0;
    h->b_in_progress = 0;
    h->wrapped_read_frame = p_read_frame;
    h->wrapped_close = p_close_infile;
    h->wrapped_handle = *p_handle;
    h->i_next_frame = -1;
    h->i_frame_total = p_get_frame_total(*p_handle);
    *p_handle = h;
    return 0;
}

int ovik::get_frame_total_thread(hnd_t handle)
{
    return ((thread_input *)handle)->i_frame_total;
}

int ovik::read_frame_thread(ovik_picture *p_pic, hnd_t handle, int i_frame)
{
    thread_input *h = (thread_input *)handle;
    int status = 0;
    if (h->b_in_progress) {
        pthread_join(h->tid, nullptr);
        h->b_in_progress = 0;
    }
    if (h->i_next_frame >= 0)
        status = h->next_args->status;
    if (h->i_next_frame == i_frame) {
        // The plane buffers change owners; each record frees its own at the end.
        ovik_picture tmp = *p_pic;
        *p_pic = h->pic;
        h->pic = tmp;
    } else {
        status = h->wrapped_read_frame(p_pic, h->wrapped_handle, i_frame);
    }

    h->i_next_frame = -1;
    // After the end of the input or a failed read the run ends: reading on
    // would only repeat the reader's message for the next frame, or, past
    // the end of a pipe, fail the seek to a frame it never reached.
    if (status == 0 && (h->i_frame_total == 0 || i_frame + 1 < h->i_frame_total)) {
        h->next_args->i_frame = i_frame + 1;
        h->next_args->pic = &h->pic;
        h->next_args->status = 0;
        if (pthread_create(&h->tid, nullptr, read_frame_thread_int, h->next_args) == 0) {
            h->i_next_frame = i_frame + 1;
            h->b_in_progress = 1;
        }
    }
    return status;
}

int ovik::close_file_thread(hnd_t handle)
{
    thread_input *h = (thread_input *)handle;
    if (h->b_in_progress)
        pthread_join(h->tid, nullptr);
    h->wrapped_close(h->wrapped_handle);
    ovik_picture_clean(&h->pic);
    free(h->next_args);
    free(h);
    return 0;
}

int ovik::open_file_bsf(const char *psz_filename, hnd_t *p_handle)
{
    FILE *f = fopen(psz_filename, "w+b");
    if (!f)
        return -1;
    *p_handle = f;
    return 0;
}

int ovik::set_param_bsf(hnd_t, ovik_param *)
{
    return 0;
}

int ovik::write_nalu_bsf(hnd_t handle, uint8_t *p_nal, int i_size)
{
    if (i_size > 0 && fwrite(p_nal, i_size, 1, (FILE *)handle) != 1)
        return -1;
    return i_size;
}

int ovik::set_eop_bsf(hnd_t, ovik_picture *)
{
    return 0;
}

int ovik::close_file_bsf(hnd_t handle)
{
    FILE *f = (FILE *)handle;
    if (!f)
        return 0;
    // Buffered bytes reach the file only here: a full disk shows up now.
    if (f == stdout)
        return fflush(f) != 0 || ferror(f) ? -1 : 0;
    return fclose(f) != 0 ? -1 : 0;
}

namespace {

struct mkv_output {
    matroska_writer *w;
    uint8_t *sps, *pps;     // first SPS and PPS: header byte and escaped payload
    int sps_len, pps_len;
    int width, height;
    int d_width, d_height;  // display size, reduced
    int64_t frame_duration; // ns, 0 when unknown
    int fps_num;
    int b_header_written;   // written, or its writing was attempted
    int b_header_failed;
    int b_data;             // a slice or SEI arrived
    uint8_t b_writing_frame;
};

int64_t gcd64(int64_t a, int64_t b)
{
    while (b) {
        int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

int write_header_mkv(mkv_output *p)
{
    if (!p->width || !p->height || !p->d_width || !p->d_height)
        return -1;
    p->b_header_written = 1;
    // The record holds the profile bytes of the SPS and 16-bit lengths.
    if (p->sps_len < 4 || p->sps_len > 0xFFFF || p->pps_len > 0xFFFF) {
        p->b_header_failed = 1;
        return -1;
    }
    int size = 11 + p->sps_len + p->pps_len;
    uint8_t *avcc = (uint8_t *)malloc(size);
    if (!avcc) {
        p->b_header_failed = 1;
        return -1;
    }
    avcc[0] = 1;
    memcpy(avcc + 1, p->sps + 1, 3);
    avcc[4] = 0xFF;
    avcc[5] = 0xE1;
    avcc[6] = (uint8_t)(p->sps_len >> 8);
    avcc[7] = (uint8_t)p->sps_len;
    memcpy(avcc + 8, p->sps, p->sps_len);
    uint8_t *q = avcc + 8 + p->sps_len;
    q[0] = 1;
    q[1] = (uint8_t)(p->pps_len >> 8);
    q[2] = (uint8_t)p->pps_len;
    memcpy(q + 3, p->pps, p->pps_len);
    int ret = mk_writeHeader(p->w, "ovik", "V_MPEG4/ISO/AVC", avcc, size, p->frame_duration, 50000, p->width,
                             p->height, p->d_width, p->d_height);
    free(avcc);
    if (ret < 0) {
        p->b_header_failed = 1;
        return -1;
    }
    return 0;
}

} // namespace

int ovik::open_file_mkv(const char *psz_filename, hnd_t *p_handle)
{
    *p_handle = nullptr;
    mkv_output *p = (mkv_output *)calloc(1, sizeof(*p));
    if (!p)
        return -1;
    p->w = mk_createWriter(psz_filename);
    if (!p->w) {
        free(p);
        return -1;
    }
    *p_handle = p;
    return 0;
}

int ovik::set_param_mkv(hnd_t handle, ovik_param *p_param)
{
    mkv_output *p = (mkv_output *)handle;
    if (p_param->i_fps_num > 0 && p_param->i_fps_den > 0) {
        p->frame_duration = (int64_t)p_param->i_fps_den * 1000000000 / p_param->i_fps_num;
        p->fps_num = p_param->i_fps_num;
    } else {
        p->frame_duration = 0;
        p->fps_num = 1;
    }
    p->width = p_param->i_width;
    p->height = p_param->i_height;
    int64_t dw = p_param->i_width, dh = p_param->i_height;
    if (p_param->vui.i_sar_width > 0 && p_param->vui.i_sar_height > 0) {
        dw *= p_param->vui.i_sar_width;
        dh *= p_param->vui.i_sar_height;
    }
    if (dw > 0 && dh > 0) {
        int64_t g = gcd64(dw, dh);
        dw /= g;
        dh /= g;
        // Display sizes are stored in 32 bits: keep the ratio, lose precision.
        while (dw > INT_MAX || dh > INT_MAX) {
            dw = (dw + 1) >> 1;
            dh = (dh + 1) >> 1;
        }
    }
    p->d_width = (int)(dw > 0 ? dw : 0);
    p->d_height = (int)(dh > 0 ? dh : 0);
    return 0;
}

int ovik::write_nalu_mkv(hnd_t handle, uint8_t *p_nal, int i_size)
{
    mkv_output *p = (mkv_output *)handle;
    if (i_size < 5)
        return i_size;
    uint8_t *nal = p_nal + 4;
    int len = i_size - 4;
    switch (nal[0] & 0x1F) {
    case OVIK_NAL_SPS:
    case OVIK_NAL_PPS: {
        uint8_t **copy = (nal[0] & 0x1F) == OVIK_NAL_SPS ? &p->sps : &p->pps;
        int *copy_len = copy == &p->sps ? &p->sps_len : &p->pps_len;
        if (!*copy) {
            *copy = (uint8_t *)malloc(len);
            if (!*copy)
                return -1;
            memcpy(*copy, nal, len);
            *copy_len = len;
        }
        break;
    }
    case OVIK_NAL_SLICE:
    case OVIK_NAL_SLICE_IDR:
    case OVIK_NAL_SEI: {
        p->b_data = 1;
        if (!p->b_writing_frame) {
            if (mk_startFrame(p->w) < 0)
                return -1;
            p->b_writing_frame = 1;
        }
        uint8_t be[4] = {(uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8), (uint8_t)len};
        if (mk_addFrameData(p->w, be, 4) < 0 || mk_addFrameData(p->w, nal, len) < 0)
            return -1;
        break;
    }
    default:
        break;
    }
    if (!p->b_header_written && p->sps && p->pps && write_header_mkv(p) < 0)
        return -1;
    // Without a header the file would hold bare clusters: every unit fails.
    if (p->b_header_failed)
        return -1;
    return i_size;
}

int ovik::set_eop_mkv(hnd_t handle, ovik_picture *p_picture)
{
    mkv_output *p = (mkv_output *)handle;
    p->b_writing_frame = 0;
    // Frame times are nanoseconds in 64 bits, and the frame's end must fit
    // too: at frame rates like 1/2147483647 a few frames leave the range.
    const double ns = (double)p_picture->i_pts * 1e9 / p->fps_num;
    if (!(std::fabs(ns) + (double)p->frame_duration < 0x1p63)) {
        fprintf(stderr, "ovik [error]: frame time %" PRId64 "/%d s is beyond what Matroska can store\n",
                p_picture->i_pts, p->fps_num);
        return -1;
    }
    return mk_setFrameFlags(p->w, (int64_t)ns, p_picture->i_type == OVIK_TYPE_IDR);
}

int ovik::close_file_mkv(hnd_t handle)
{
    mkv_output *p = (mkv_output *)handle;
    if (!p)
        return 0;
    free(p->sps);
    free(p->pps);
    int ret = mk_close(p->w);
    // Frames without a header make no Matroska file.
    if (p->b_data && (!p->b_header_written || p->b_header_failed))
        ret = -1;
    free(p);
    return ret;
}
