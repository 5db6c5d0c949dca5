// Smallest services of the library: logging, aligned memory, fractions, the
// whole-file reader, the processor count, the microsecond clock and the
// assertion that stops the program on a broken invariant.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "ovik.h"

// Blocks are 16-byte aligned: the vector primitives ignore the low four address
// bits. `size` is a signed 32-bit byte count; null on failure (nothing logged).
// Blocks are plain heap blocks, so ovik_free also releases malloc'd memory.
void *ovik_malloc(int size);
void ovik_free(void *p);
// Plain reallocation: keeps the contents but not the alignment; null on
// failure, the old block then staying valid.
void *ovik_realloc(void *p, int size);

// Divides both by their greatest common divisor; 0 in either leaves both.
void ovik_reduce_fraction(int *n, int *d);

// Passes the message to the parameters' callback when `i_level` is at most
// their `i_log_level`. The context's first member is its parameter record,
// so `h` must not be null (ovik_log_param serves callers without a context).
void ovik_log(ovik_encoder *h, int i_level, const char *psz_fmt, ...) __attribute__((format(printf, 3, 4)));
void ovik_log_param(const ovik_param *param, int i_level, const char *psz_fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Default sink: "ovik [<level word>]: " and the message on the standard error stream.
void ovik_log_default(void *p_private, int i_level, const char *psz_fmt, va_list args);
// The word the default sink prints for a level ("unknown" outside 0..3).
const char *ovik_log_level_name(int i_level);

// 1 for exactly "1", "true" or "yes"; 0 for "0", "false" or "no"; anything
// else raises *b_error (never cleared here) and gives 0.
int ovik_atobool(const char *str, int *b_error);

// The whole file as a NUL-terminated text that always ends with a newline, in
// a block from ovik_malloc; null when the file cannot be opened or read, is
// empty, or is too large for one block.
char *ovik_slurp_file(const char *filename);

// v held to lo..hi; lo when the bounds cross. Integers of mixed widths meet
// as int; three values of one type (the rate control's reals) stay in it.
namespace ovik {
constexpr int clip3(int v, int lo, int hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}
template <typename T>
constexpr T clip3(T v, T lo, T hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}
} // namespace ovik
using ovik::clip3;

int ovik_cpu_num_processors();
int64_t ovik_mdate();
inline void ovik_emms() {}

// Broken internal invariants stop the program, naming the source file
// ("common/frame" in ovik, "frame" in ovik-spe), the function and the failed
// expression. Active in every build type.
[[noreturn]] void ovik_assert_fail(const char *file, int line, const char *func, const char *expr);
#define ovik_assert(expr) \
    ((expr) ? (void)0 : ovik_assert_fail(__FILE__, __LINE__, __func__, #expr))
// The source name an assertion prints for a path such as /x/y/common/frame.cpp.
// Writes at most `size` bytes including the NUL into `out`.
void ovik_assert_source_name(const char *file, char *out, int size);
