// 64-bit file offsets on 32-bit PowerPC too, for the file reader's size check.
#define _FILE_OFFSET_BITS 64
#include "common/base.h"

#include <errno.h>
#include <sched.h>
#include <sys/time.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void *ovik_malloc(int size)
{
    if (size < 0)
        return nullptr;
    void *p = nullptr;
    // Size 0 still gets a distinct block, as malloc(0) callers expect.
    if (posix_memalign(&p, 16, size ? (size_t)size : 16) != 0)
        return nullptr;
    return p;
}

void ovik_free(void *p)
{
    free(p);
}

void *ovik_realloc(void *p, int size)
{
    if (size < 0)
        return nullptr;
    return realloc(p, size ? (size_t)size : 1);
}

void ovik_reduce_fraction(int *n, int *d)
{
    int a = *n, b = *d;
    if (!a || !b)
        return;
    // Euclid with the truncating remainder; a divisor of -1 ends the loop
    // without the remainder that overflows for INT_MIN.
    int c = (b == -1) ? 0 : a % b;
    while (c) {
        a = b;
        b = c;
        c = (b == -1) ? 0 : a % b;
    }
    if (b == -1 && (*n == INT_MIN || *d == INT_MIN))
        return;
    *n /= b;
    *d /= b;
}

const char *ovik_log_level_name(int i_level)
{
    switch (i_level) {
    case OVIK_LOG_ERROR:
        return "error";
    case OVIK_LOG_WARNING:
        return "warning";
    case OVIK_LOG_INFO:
        return "info";
    case OVIK_LOG_DEBUG:
        return "debug";
    default:
        return "unknown";
    }
}

void ovik_log_default(void *p_private, int i_level, const char *psz_fmt, va_list args)
{
    fprintf(stderr, "ovik [%s]: ", ovik_log_level_name(i_level));
    vfprintf(stderr, psz_fmt, args);
}

static void log_va(const ovik_param *param, int i_level, const char *psz_fmt, va_list args)
{
    if (i_level <= param->i_log_level && param->pf_log)
        param->pf_log(param->p_log_private, i_level, psz_fmt, args);
}

void ovik_log(ovik_encoder *h, int i_level, const char *psz_fmt, ...)
{
    va_list args;
    va_start(args, psz_fmt);
    log_va(reinterpret_cast<const ovik_param *>(h), i_level, psz_fmt, args);
    va_end(args);
}

void ovik_log_param(const ovik_param *param, int i_level, const char *psz_fmt, ...)
{
    va_list args;
    va_start(args, psz_fmt);
    log_va(param, i_level, psz_fmt, args);
    va_end(args);
}

int ovik_picture_alloc(ovik_picture *pic, int i_csp, int i_width, int i_height)
{
    // Byte counts in 64 bits: a size whose buffer does not fit the allocator's
    // signed 32-bit count is refused instead of wrapping.
    if (!pic)
        return -1;
    int64_t luma = 0;
    void *buf = nullptr;
    if (i_width > 0 && i_height > 0) {
        luma = (int64_t)i_width * i_height;
        // luma * 3 / 2 <= INT_MAX, without the product leaving 64 bits.
        if (luma <= ((int64_t)INT_MAX * 2 + 1) / 3)
            buf = ovik_malloc((int)(luma * 3 / 2));
    }
    if (!buf) {
        for (int i = 0; i < 3; i++) {
            pic->plane[i] = nullptr;
            pic->i_stride[i] = 0;
        }
        pic->i_plane = 0;
        return -1;
    }
    pic->i_csp = i_csp;
    pic->i_type = 0;
    pic->i_qpplus1 = 0;
    pic->i_plane = 3;
    pic->plane[0] = (uint8_t *)buf;
    pic->plane[1] = pic->plane[0] + luma;
    pic->plane[2] = pic->plane[1] + luma / 4;
    pic->i_stride[0] = i_width;
    pic->i_stride[1] = pic->i_stride[2] = i_width / 2;
    return 0;
}

void ovik_picture_clean(ovik_picture *pic)
{
    if (!pic)
        return;
    ovik_free(pic->plane[0]);
    memset(pic, 0, sizeof(*pic));
}

char *ovik_slurp_file(const char *filename)
{
    FILE *fh = fopen(filename, "rb");
    if (!fh)
        return nullptr;
    char *buf = nullptr;
    off_t size = -1;
    if (fseeko(fh, 0, SEEK_END) == 0)
        size = ftello(fh);
    // Room for the size plus a newline and the NUL must fit one block.
    if (size > 0 && size <= INT_MAX - 2 && fseeko(fh, 0, SEEK_SET) == 0)
        buf = (char *)ovik_malloc((int)size + 2);
    if (buf) {
        size_t got = fread(buf, 1, (size_t)size, fh);
        if (got != (size_t)size) {
            ovik_free(buf);
            buf = nullptr;
        } else if (buf[size - 1] != '\n') {
            buf[size] = '\n';
            buf[size + 1] = '\0';
        } else {
            buf[size] = '\0';
        }
    }
    fclose(fh);
    return buf;
}

int ovik_cpu_num_processors()
{
    cpu_set_t set;
    memset(&set, 0, sizeof(set));
    sched_getaffinity(0, sizeof(set), &set);
    return CPU_COUNT(&set);
}

int64_t ovik_mdate()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + (int64_t)tv.tv_usec;
}

void ovik_assert_source_name(const char *file, char *out, int size)
{
    if (size <= 0)
        return;
    // The build maps the source root away, so `file` is relative to it
    // ("common/frame.cpp"); ovik-spe names only the file.
    const char *start = file;
#if OVIK_SPE
    if (const char *slash = strrchr(file, '/'))
        start = slash + 1;
#endif
    const char *dot = strrchr(start, '.');
    const char *slash = strrchr(start, '/');
    size_t len = (dot && (!slash || dot > slash)) ? (size_t)(dot - start) : strlen(start);
    if (len > (size_t)size - 1)
        len = (size_t)size - 1;
    memcpy(out, start, len);
    out[len] = '\0';
}

void ovik_assert_fail(const char *file, int line, const char *func, const char *expr)
{
    char name[256];
    ovik_assert_source_name(file, name, sizeof(name));
    fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", program_invocation_short_name, name, line, func,
            expr);
    fflush(stderr);
    abort();
}
