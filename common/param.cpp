// The parameter record: defaults, name tables, the option parser and the
// summary text.
#include <pthread.h>
#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base.h"
#include "common/cpu.h"

const char *const ovik_direct_pred_names[] = {"none", "spatial", "temporal", "auto", nullptr};
const char *const ovik_motion_est_names[] = {"dia", "hex", "umh", "esa", "tesa", nullptr};
const char *const ovik_overscan_names[] = {"undef", "show", "crop", nullptr};
const char *const ovik_vidformat_names[] = {"component", "pal", "ntsc", "secam", "mac", "undef", nullptr};
const char *const ovik_fullrange_names[] = {"off", "on", nullptr};
const char *const ovik_colorprim_names[] = {"",          "bt709",     "undef", "", "bt470m", "bt470bg",
                                            "smpte170m", "smpte240m", "film",  nullptr};
const char *const ovik_transfer_names[] = {"",          "bt709",     "undef",  "",       "bt470m", "bt470bg",
                                           "smpte170m", "smpte240m", "linear", "log100", "log316", nullptr};
const char *const ovik_colmatrix_names[] = {"GBR",       "bt709",     "undef", "", "fcc", "bt470bg",
                                            "smpte170m", "smpte240m", "YCgCo", nullptr};

// Both statistics names point to this one read-only text.
static const char default_stat_text[] = "ovik_2pass.log";
static char *const default_stat_name = const_cast<char *>(default_stat_text);

void ovik_param_default(ovik_param *param)
{
    if (!param)
        return;
    memset(param, 0, sizeof(*param));

    param->cpu = ovik_cpu_detect();
    param->i_threads = 1;
    param->b_deterministic = 1;
    param->i_csp = OVIK_CSP_I420;
    param->i_level_idc = -1;

    param->vui.i_vidformat = 5; // undef
    param->vui.i_colorprim = 2; // undef
    param->vui.i_transfer = 2;
    param->vui.i_colmatrix = 2;

    param->i_fps_num = 25;
    param->i_fps_den = 1;
    param->i_ref_frames = 1;
    param->i_keyint = 250;
    param->i_keyint_min = 25;
    param->i_scenecut = 40;
    param->i_b_adapt = 1;
    param->b_deblock = 1;
    param->b_cabac = 1;

    param->i_cqm = OVIK_CQM_FLAT;
    memset(param->cqm4iy, 16, sizeof(param->cqm4iy));
    memset(param->cqm4ic, 16, sizeof(param->cqm4ic));
    memset(param->cqm4py, 16, sizeof(param->cqm4py));
    memset(param->cqm4pc, 16, sizeof(param->cqm4pc));
    memset(param->cqm8iy, 16, sizeof(param->cqm8iy));
    memset(param->cqm8py, 16, sizeof(param->cqm8py));

    param->pf_log = ovik_log_default;
    param->i_log_level = OVIK_LOG_INFO;

    // ovik-spe analyses no partition below 16x16; its I frames keep that too,
    // since no key sets the intra bits.
#if OVIK_SPE
    param->analyse.intra = 0;
    param->analyse.inter = 0;
#else
    param->analyse.intra = OVIK_ANALYSE_I4X4 | OVIK_ANALYSE_I8X8;
    param->analyse.inter = OVIK_ANALYSE_I4X4 | OVIK_ANALYSE_I8X8 | OVIK_ANALYSE_P8X8 | OVIK_ANALYSE_B8X8;
#endif
    param->analyse.i_direct = OVIK_DIRECT_PRED_SPATIAL;
    param->analyse.i_direct_8x8 = 1;
    param->analyse.i_me = OVIK_ME_HEX;
    param->analyse.i_me_range = 16;
    param->analyse.i_mvrange = -1;
    param->analyse.i_mvrange_thread = -1;
    param->analyse.i_subme = 6;
    param->analyse.b_chroma_me = 1;
    param->analyse.b_fast_pskip = 1;
    param->analyse.b_dct_decimate = 1;
    param->analyse.f_psy_rd = 1.0f;
    param->analyse.i_deadzone[0] = 21;
    param->analyse.i_deadzone[1] = 11;
    param->analyse.b_psnr = 1;
    param->analyse.b_ssim = 1;

    param->rc.i_method = -1;
    param->rc.i_qp_constant = 26;
    param->rc.i_qpmin = 10;
    param->rc.i_qpmax = 51;
    param->rc.i_qpstep = 4;
    param->rc.f_ratetol = 1.0f;
    param->rc.f_vbv_init = 0.9f;
    param->rc.f_ip_ratio = 1.4f;
    param->rc.f_pb_ratio = 1.3f;
    param->rc.i_aq_mode = 1;
    param->rc.f_aq_strength = 1.0f;
    param->rc.psz_stat_out = default_stat_name;
    param->rc.psz_stat_in = default_stat_name;
    param->rc.f_qcomp = 0.6f;
    param->rc.f_qblur = 0.5f;
    param->rc.f_cplxblur = 20.0f;

    param->b_repeat_headers = 1;
}

// ---------------------------------------------------------------------------
// Option parser.

int ovik_atobool(const char *str, int *b_error)
{
    if (!strcmp(str, "1") || !strcmp(str, "true") || !strcmp(str, "yes"))
        return 1;
    if (!strcmp(str, "0") || !strcmp(str, "false") || !strcmp(str, "no"))
        return 0;
    *b_error = 1;
    return 0;
}

namespace {

// Texts the parser stores are never released (records are copied by value,
// so nobody owns them). They stay linked from here, so they remain reachable.
struct text_copy {
    text_copy *next;
    char text[1];
};
text_copy *g_text_copies;
pthread_mutex_t g_text_copies_lock = PTHREAD_MUTEX_INITIALIZER;

char *keep_text(const char *s)
{
    size_t len = strlen(s);
    text_copy *c = (text_copy *)malloc(offsetof(text_copy, text) + len + 1);
    if (!c)
        return nullptr;
    memcpy(c->text, s, len + 1);
    pthread_mutex_lock(&g_text_copies_lock);
    c->next = g_text_copies;
    g_text_copies = c;
    pthread_mutex_unlock(&g_text_copies_lock);
    return c->text;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal integer as a formatted scan reads one: optional white space, a
// sign, digits. Advances `s` past it; false when no digit follows. Values
// beyond int saturate and raise *overflow.
bool scan_int(const char *&s, int *out, int *overflow)
{
    const char *q = s;
    while (is_space(*q))
        q++;
    bool neg = false;
    if (*q == '+' || *q == '-')
        neg = *q++ == '-';
    if (!is_digit(*q))
        return false;
    int64_t v = 0;
    for (; is_digit(*q); q++)
        if (v <= (int64_t)INT_MAX + 1)
            v = v * 10 + (*q - '0');
    if (neg)
        v = -v;
    if (v > INT_MAX || v < INT_MIN) {
        *overflow = 1;
        v = v > 0 ? INT_MAX : INT_MIN;
    }
    *out = (int)v;
    s = q;
    return true;
}

// An integer with automatic base (0x hexadecimal, 0 octal) that must fill the
// whole text. The same on every architecture: numbers beyond int are errors
// (the result saturates), never the width of the host's long.
int parse_int(const char *str, int *b_error)
{
    char *end;
    errno = 0;
    long long v = strtoll(str, &end, 0);
    if (end == str || *end != '\0')
        *b_error = 1;
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
        *b_error = 1;
        v = v > 0 ? INT_MAX : INT_MIN;
    }
    return (int)v;
}

// The CPU flag word: an integer like parse_int, but over 0..2^32 - 1.
uint32_t parse_cpu_word(const char *str, int *b_error)
{
    char *end;
    errno = 0;
    long long v = strtoll(str, &end, 0);
    if (end == str || *end != '\0' || errno == ERANGE || v < 0 || v > (long long)UINT32_MAX) {
        *b_error = 1;
        return 0;
    }
    return (uint32_t)v;
}

// A finite real that must fill the whole text: "nan" and "inf" are no
// setting of this encoder, and would reach integer conversions.
double parse_double(const char *str, int *b_error)
{
    char *end;
    double v = strtod(str, &end);
    if (end == str || *end != '\0' || !std::isfinite(v))
        *b_error = 1;
    return v;
}

// A real stored in single precision; finite values beyond its range are
// errors and saturate to infinity.
float parse_float(const char *str, int *b_error)
{
    double v = parse_double(str, b_error);
    if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
        *b_error = 1;
        return v > 0 ? HUGE_VALF : -HUGE_VALF;
    }
    return (float)v;
}

// Truncation to int of a real, or an error when it does not fit.
bool real_to_int(double v, int *out)
{
    if (!(v > (double)INT_MIN - 1.0 && v < (double)INT_MAX + 1.0))
        return false;
    *out = (int)v;
    return true;
}

// The index of `str` among the words of a name table; reserved codes (empty
// entries) cannot be chosen. No match leaves the field and raises the error.
void parse_enum(const char *str, const char *const *names, int *dst, int *b_error)
{
    for (int i = 0; names[i]; i++)
        if (names[i][0] && !strcmp(str, names[i])) {
            *dst = i;
            return;
        }
    *b_error = 1;
}

// A list of `length` entries 1..255 separated by commas (blanks before an
// entry, and anything between an entry and its comma, are ignored). Entries
// are stored as they are read; -1 on a bad or missing entry.
int parse_cqm(const char *str, uint8_t *cqm, int length)
{
    int i = 0;
    for (;;) {
        int coef, overflow = 0;
        if (!scan_int(str, &coef, &overflow) || overflow || coef < 1 || coef > 255)
            return -1;
        cqm[i++] = (uint8_t)coef;
        if (i == length)
            return 0;
        str = strchr(str, ',');
        if (!str)
            return -1;
        str++;
    }
}

// "asm" given as names: the flags of every name of the CPU table, ORed.
uint32_t parse_cpu_names(const char *str, int *b_error)
{
    uint32_t cpu = 0;
    std::string list = str;
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos)
            comma = list.size();
        std::string piece = list.substr(pos, comma - pos);
        pos = comma + 1;
        if (piece.empty())
            continue;
        bool found = false;
        for (int i = 0; ovik_cpu_names[i].flags; i++)
            if (!strcasecmp(piece.c_str(), ovik_cpu_names[i].name)) {
                cpu |= ovik_cpu_names[i].flags;
                found = true;
                break;
            }
        if (!found)
            *b_error = 1;
    }
    return cpu;
}

} // namespace

namespace {

// What one call of the parser gathers: a bad value, and whether the key read
// its value as a flag (only flags may come without one).
struct parse_state {
    int b_error;
    int name_was_bool;
};

int to_bool(parse_state *st, const char *s)
{
    st->name_was_bool = 1;
    return ovik_atobool(s, &st->b_error);
}

int to_int(parse_state *st, const char *s)
{
    return parse_int(s, &st->b_error);
}

float to_float(parse_state *st, const char *s)
{
    return parse_float(s, &st->b_error);
}

// ---------------------------------------------------------------------------
// Keys with a behaviour of their own.

void parse_asm(ovik_param *p, const char *value, parse_state *st)
{
    if (is_digit(value[0]))
        p->cpu = parse_cpu_word(value, &st->b_error);
    else if (!strcmp(value, "auto"))
        p->cpu = ovik_cpu_detect();
    else
        p->cpu = to_bool(st, value) ? ovik_cpu_detect() : 0;
    if (st->b_error) {
        st->b_error = 0;
        p->cpu = parse_cpu_names(value, &st->b_error);
    }
#if HAVE_ALTIVEC
    // Vector code on a processor without the unit would die of SIGILL.
    if ((p->cpu & OVIK_CPU_ALTIVEC) && !(ovik_cpu_detect() & OVIK_CPU_ALTIVEC)) {
        p->cpu &= ~OVIK_CPU_ALTIVEC;
        ovik_log_param(p, OVIK_LOG_WARNING, "this processor has no AltiVec unit: Altivec dropped from asm\n");
    }
#endif
}

void parse_threads(ovik_param *p, const char *value, parse_state *st)
{
    p->i_threads = !strcmp(value, "auto") ? 0 : to_int(st, value);
}

void parse_level(ovik_param *p, const char *value, parse_state *st)
{
    double level = parse_double(value, &st->b_error);
    if (level < 6) {
        // One rounding, the same on every processor.
        if (!real_to_int(std::fma(level, 10.0, 0.5), &p->i_level_idc))
            st->b_error = 1;
    } else {
        p->i_level_idc = to_int(st, value);
    }
}

void parse_sar(ovik_param *p, const char *value, parse_state *st)
{
    const char *s = value;
    int overflow = 0;
    if (scan_int(s, &p->vui.i_sar_width, &overflow) && (*s == ':' || *s == '/') &&
        scan_int(++s, &p->vui.i_sar_height, &overflow))
        st->b_error |= overflow;
    else
        st->b_error = 1;
}

void parse_fps(ovik_param *p, const char *value, parse_state *st)
{
    const char *s = value;
    int num, den, overflow = 0;
    if (scan_int(s, &num, &overflow) && *s == '/' && scan_int(++s, &den, &overflow)) {
        p->i_fps_num = num;
        p->i_fps_den = den;
        st->b_error |= overflow;
    } else {
        // Single precision, as the rate is kept: 29.97 gives 29970/1000.
        float fps = to_float(st, value) * 1000.0f;
        p->i_fps_den = 1000;
        if (!real_to_int(fps + 0.5, &p->i_fps_num))
            st->b_error = 1;
    }
    // No rate at all: the encoder refuses it too, but here the caller still
    // sees the value as given.
    if (p->i_fps_num <= 0 || p->i_fps_den <= 0)
        st->b_error = 1;
}

// The two IDR distances stay ordered: the one given last moves the other.
void parse_keyint(ovik_param *p, const char *value, parse_state *st)
{
    p->i_keyint = to_int(st, value);
    if (p->i_keyint_min > p->i_keyint)
        p->i_keyint_min = p->i_keyint;
}

void parse_keyint_min(ovik_param *p, const char *value, parse_state *st)
{
    p->i_keyint_min = to_int(st, value);
    if (p->i_keyint < p->i_keyint_min)
        p->i_keyint = p->i_keyint_min;
}

// A flag, or the decision method as a number.
void parse_b_adapt(ovik_param *p, const char *value, parse_state *st)
{
    p->i_b_adapt = to_bool(st, value);
    if (st->b_error) {
        st->b_error = 0;
        p->i_b_adapt = to_int(st, value);
    }
}

// "alpha:beta", "alpha,beta" or one offset for both turn the filter on;
// anything else is the flag.
void parse_deblock(ovik_param *p, const char *value, parse_state *st)
{
    const char *s = value;
    int a, b, overflow = 0;
    if (scan_int(s, &a, &overflow)) {
        if ((*s == ':' || *s == ',') && scan_int(++s, &b, &overflow)) {
            p->i_deblock_alpha = a;
            p->i_deblock_beta = b;
        } else {
            p->i_deblock_alpha = p->i_deblock_beta = a;
        }
        p->b_deblock = 1;
        st->b_error |= overflow;
    } else {
        p->b_deblock = to_bool(st, value);
    }
}

// A preset named anywhere in the text, else the name of a matrix file.
void parse_cqm_preset(ovik_param *p, const char *value, parse_state *)
{
    if (strstr(value, "flat"))
        p->i_cqm = OVIK_CQM_FLAT;
    else if (strstr(value, "jvt"))
        p->i_cqm = OVIK_CQM_JVT;
    else
        p->psz_cqmfile = keep_text(value);
}

// One list of N entries given for each of the matrices named.
template <int N, uint8_t (ovik_param::*... lists)[N]>
void parse_matrices(ovik_param *p, const char *value, parse_state *st)
{
    p->i_cqm = OVIK_CQM_CUSTOM;
    for (uint8_t *list : {(p->*lists)...})
        st->b_error |= parse_cqm(value, list, N) < 0;
}

// The partitions named anywhere in the text; "all" sets every bit.
void parse_partitions(ovik_param *p, const char *value, parse_state *)
{
    static const struct {
        const char *word;
        uint32_t flag;
    } partitions[] = {{"i4x4", OVIK_ANALYSE_I4X4},
                      {"i8x8", OVIK_ANALYSE_I8X8},
                      {"p8x8", OVIK_ANALYSE_P8X8},
                      {"p4x4", OVIK_ANALYSE_P4X4},
                      {"b8x8", OVIK_ANALYSE_B8X8}};
    p->analyse.inter = strstr(value, "all") ? ~0u : 0;
    for (const auto &part : partitions)
        if (strstr(value, part.word))
            p->analyse.inter |= part.flag;
}

// "rd[:trellis]"; never bad: what cannot be read becomes 0.
void parse_psy_rd(ovik_param *p, const char *value, parse_state *)
{
    const char *s = value;
    char *end;
    float rd = strtof(s, &end);
    if (end != s) {
        s = end;
        float trellis = 0.0f;
        if (*s == ':' || *s == ',') {
            const char *t = s + 1;
            float v = strtof(t, &end);
            if (end != t)
                trellis = v;
        }
        p->analyse.f_psy_rd = rd;
        p->analyse.f_psy_trellis = trellis;
    } else {
        p->analyse.f_psy_rd = 0.0f;
        p->analyse.f_psy_trellis = 0.0f;
    }
}

// The three rate targets each choose their method.
void parse_bitrate(ovik_param *p, const char *value, parse_state *st)
{
    p->rc.i_bitrate = to_int(st, value);
    p->rc.i_method = OVIK_RC_ABR;
}

void parse_qp(ovik_param *p, const char *value, parse_state *st)
{
    p->rc.i_qp_constant = to_int(st, value);
    p->rc.i_method = OVIK_RC_CQP;
}

void parse_crf(ovik_param *p, const char *value, parse_state *st)
{
    p->rc.f_crf = to_float(st, value);
    p->rc.i_method = OVIK_RC_CRF;
}

void parse_ratetol(ovik_param *p, const char *value, parse_state *st)
{
    p->rc.f_ratetol = !strncmp("inf", value, 3) ? 1e9f : to_float(st, value);
}

// 1 writes statistics, 2 reads them, 3 both; out of range is clamped.
void parse_pass(ovik_param *p, const char *value, parse_state *st)
{
    int pass = to_int(st, value);
    pass = pass < 0 ? 0 : pass > 3 ? 3 : pass;
    p->rc.b_stat_write = pass & 1;
    p->rc.b_stat_read = pass & 2;
}

void parse_stats(ovik_param *p, const char *value, parse_state *)
{
    p->rc.psz_stat_in = keep_text(value);
    p->rc.psz_stat_out = keep_text(value);
}

// ---------------------------------------------------------------------------
// The key table.

enum key_kind {
    KEY_BOOL, // a flag
    KEY_NOT_BOOL, // a flag stored inverted
    KEY_INT, // an integer, refused outside min..max (but stored)
    KEY_FLOAT,
    KEY_ENUM, // a word of `names`, stored as its index
    KEY_TEXT, // a copy of the value
    KEY_OWN, // `own` does it all
};

struct key_entry {
    const char *name, *alias;
    key_kind kind;
    int &(*int_field)(ovik_param &);
    float &(*float_field)(ovik_param &);
    char *&(*text_field)(ovik_param &);
    const char *const *names;
    int min, max;
    void (*own)(ovik_param *, const char *, parse_state *);
};

using int_field = int &(*)(ovik_param &);

constexpr key_entry flag(const char *name, const char *alias, int_field f, key_kind kind = KEY_BOOL)
{
    return {name, alias, kind, f, nullptr, nullptr, nullptr, 0, 0, nullptr};
}

constexpr key_entry integer(const char *name, const char *alias, int_field f, int min = INT_MIN,
                            int max = INT_MAX)
{
    return {name, alias, KEY_INT, f, nullptr, nullptr, nullptr, min, max, nullptr};
}

constexpr key_entry real(const char *name, const char *alias, float &(*f)(ovik_param &))
{
    return {name, alias, KEY_FLOAT, nullptr, f, nullptr, nullptr, 0, 0, nullptr};
}

constexpr key_entry word(const char *name, const char *alias, int_field f, const char *const *names)
{
    return {name, alias, KEY_ENUM, f, nullptr, nullptr, names, 0, 0, nullptr};
}

constexpr key_entry text(const char *name, const char *alias, char *&(*f)(ovik_param &))
{
    return {name, alias, KEY_TEXT, nullptr, nullptr, f, nullptr, 0, 0, nullptr};
}

constexpr key_entry own(const char *name, const char *alias, void (*f)(ovik_param *, const char *, parse_state *))
{
    return {name, alias, KEY_OWN, nullptr, nullptr, nullptr, nullptr, 0, 0, f};
}

#define FIELD(type, member) [](ovik_param &p) -> type & { return p.member; }

// Names as the parser sees them: '-' for '_', without a "no" prefix.
constexpr key_entry keys[] = {
    own("asm", nullptr, parse_asm),
    own("threads", nullptr, parse_threads),
    flag("deterministic", "n-deterministic", FIELD(int, b_deterministic)),
    own("level", "level-idc", parse_level),
    own("sar", nullptr, parse_sar),
    word("overscan", nullptr, FIELD(int, vui.i_overscan), ovik_overscan_names),
    word("videoformat", nullptr, FIELD(int, vui.i_vidformat), ovik_vidformat_names),
    word("fullrange", nullptr, FIELD(int, vui.b_fullrange), ovik_fullrange_names),
    word("colorprim", nullptr, FIELD(int, vui.i_colorprim), ovik_colorprim_names),
    word("transfer", nullptr, FIELD(int, vui.i_transfer), ovik_transfer_names),
    word("colormatrix", nullptr, FIELD(int, vui.i_colmatrix), ovik_colmatrix_names),
    integer("chromaloc", nullptr, FIELD(int, vui.i_chromaloc), 0, 5),
    own("fps", nullptr, parse_fps),
    integer("ref", "frameref", FIELD(int, i_ref_frames)),
    own("keyint", nullptr, parse_keyint),
    own("min-keyint", "keyint-min", parse_keyint_min),
    integer("scenecut", nullptr, FIELD(int, i_scenecut)),
    flag("pre-scenecut", nullptr, FIELD(int, b_pre_scenecut)),
    integer("bframes", nullptr, FIELD(int, i_bframes)),
    own("b-adapt", nullptr, parse_b_adapt),
    integer("b-bias", nullptr, FIELD(int, i_b_bias)),
    flag("b-pyramid", nullptr, FIELD(int, b_pyramid)),
    flag("nf", nullptr, FIELD(int, b_deblock), KEY_NOT_BOOL),
    own("filter", "deblock", parse_deblock),
    flag("cabac", nullptr, FIELD(int, b_cabac)),
    integer("cabac-idc", nullptr, FIELD(int, i_cabac_idc)),
    flag("interlaced", nullptr, FIELD(int, b_interlaced)),
    own("cqm", nullptr, parse_cqm_preset),
    text("cqmfile", nullptr, FIELD(char *, psz_cqmfile)),
    own("cqm4", nullptr,
        parse_matrices<16, &ovik_param::cqm4iy, &ovik_param::cqm4ic, &ovik_param::cqm4py, &ovik_param::cqm4pc>),
    own("cqm8", nullptr, parse_matrices<64, &ovik_param::cqm8iy, &ovik_param::cqm8py>),
    own("cqm4i", nullptr, parse_matrices<16, &ovik_param::cqm4iy, &ovik_param::cqm4ic>),
    own("cqm4p", nullptr, parse_matrices<16, &ovik_param::cqm4py, &ovik_param::cqm4pc>),
    own("cqm4iy", nullptr, parse_matrices<16, &ovik_param::cqm4iy>),
    own("cqm4ic", nullptr, parse_matrices<16, &ovik_param::cqm4ic>),
    own("cqm4py", nullptr, parse_matrices<16, &ovik_param::cqm4py>),
    own("cqm4pc", nullptr, parse_matrices<16, &ovik_param::cqm4pc>),
    own("cqm8i", nullptr, parse_matrices<64, &ovik_param::cqm8iy>),
    own("cqm8p", nullptr, parse_matrices<64, &ovik_param::cqm8py>),
    integer("log", nullptr, FIELD(int, i_log_level)),
    text("dump-yuv", nullptr, FIELD(char *, psz_dump_yuv)),
    own("analyse", "partitions", parse_partitions),
    flag("8x8dct", nullptr, FIELD(int, analyse.b_8x8dct)),
    flag("weightb", "weight-b", FIELD(int, analyse.b_weightb)),
    word("direct", "direct-pred", FIELD(int, analyse.i_direct), ovik_direct_pred_names),
    integer("direct-8x8", nullptr, FIELD(int, analyse.i_direct_8x8)),
    integer("chroma-qp-offset", nullptr, FIELD(int, analyse.i_chroma_qp_offset)),
    word("me", nullptr, FIELD(int, analyse.i_me), ovik_motion_est_names),
    integer("merange", "me-range", FIELD(int, analyse.i_me_range)),
    integer("mvrange", "mv-range", FIELD(int, analyse.i_mvrange)),
    integer("mvrange-thread", "mv-range-thread", FIELD(int, analyse.i_mvrange_thread)),
    integer("subme", "subq", FIELD(int, analyse.i_subme)),
    own("psy-rd", nullptr, parse_psy_rd),
    flag("chroma-me", nullptr, FIELD(int, analyse.b_chroma_me)),
    flag("mixed-refs", nullptr, FIELD(int, analyse.b_mixed_refs)),
    integer("trellis", nullptr, FIELD(int, analyse.i_trellis)),
    flag("fast-pskip", nullptr, FIELD(int, analyse.b_fast_pskip)),
    flag("dct-decimate", nullptr, FIELD(int, analyse.b_dct_decimate)),
    integer("deadzone-inter", nullptr, FIELD(int, analyse.i_deadzone[0])),
    integer("deadzone-intra", nullptr, FIELD(int, analyse.i_deadzone[1])),
    integer("nr", nullptr, FIELD(int, analyse.i_nr)),
    own("bitrate", nullptr, parse_bitrate),
    own("qp", "qp-constant", parse_qp),
    own("crf", nullptr, parse_crf),
    integer("qpmin", "qp-min", FIELD(int, rc.i_qpmin)),
    integer("qpmax", "qp-max", FIELD(int, rc.i_qpmax)),
    integer("qpstep", "qp-step", FIELD(int, rc.i_qpstep)),
    own("ratetol", nullptr, parse_ratetol),
    integer("vbv-maxrate", nullptr, FIELD(int, rc.i_vbv_maxrate)),
    integer("vbv-bufsize", nullptr, FIELD(int, rc.i_vbv_bufsize)),
    real("vbv-init", nullptr, FIELD(float, rc.f_vbv_init)),
    real("ipratio", "ip-factor", FIELD(float, rc.f_ip_ratio)),
    real("pbratio", "pb-factor", FIELD(float, rc.f_pb_ratio)),
    integer("aq-mode", nullptr, FIELD(int, rc.i_aq_mode)),
    real("aq-strength", nullptr, FIELD(float, rc.f_aq_strength)),
    own("pass", nullptr, parse_pass),
    own("stats", nullptr, parse_stats),
    real("qcomp", nullptr, FIELD(float, rc.f_qcomp)),
    real("qblur", nullptr, FIELD(float, rc.f_qblur)),
    real("cplxblur", "cplx-blur", FIELD(float, rc.f_cplxblur)),
    text("zones", nullptr, FIELD(char *, rc.psz_zones)),
    flag("psnr", nullptr, FIELD(int, analyse.b_psnr)),
    flag("ssim", nullptr, FIELD(int, analyse.b_ssim)),
    flag("aud", nullptr, FIELD(int, b_aud)),
    integer("sps-id", nullptr, FIELD(int, i_sps_id)),
    flag("global-header", nullptr, FIELD(int, b_repeat_headers), KEY_NOT_BOOL),
    flag("repeat-headers", nullptr, FIELD(int, b_repeat_headers)),
};

#undef FIELD

const key_entry *find_key(const char *n)
{
    for (const key_entry &k : keys)
        if (!strcmp(n, k.name) || (k.alias && !strcmp(n, k.alias)))
            return &k;
    return nullptr;
}

void apply_key(const key_entry &k, ovik_param *p, const char *value, parse_state *st)
{
    switch (k.kind) {
    case KEY_BOOL:
        k.int_field(*p) = to_bool(st, value);
        break;
    case KEY_NOT_BOOL:
        k.int_field(*p) = !to_bool(st, value);
        break;
    case KEY_INT: {
        int &field = k.int_field(*p);
        field = to_int(st, value);
        st->b_error |= field < k.min || field > k.max;
        break;
    }
    case KEY_FLOAT:
        k.float_field(*p) = to_float(st, value);
        break;
    case KEY_ENUM:
        parse_enum(value, k.names, &k.int_field(*p), &st->b_error);
        break;
    case KEY_TEXT:
        k.text_field(*p) = keep_text(value);
        break;
    case KEY_OWN:
        k.own(p, value, st);
        break;
    }
}

} // namespace

int ovik_param_parse(ovik_param *p, const char *name, const char *value)
{
    if (!p || !name)
        return -1;
    parse_state st = {0, 0};
    int value_was_null = !value;
    if (!value)
        value = "true";
    if (value[0] == '=')
        value++;

    // Names reach the keys with '-' for '_' ("b_pyramid" is "b-pyramid").
    std::string normalised = name;
    for (char &c : normalised)
        if (c == '_')
            c = '-';
    const char *n = normalised.c_str();
    if (!strncmp(n, "no-", 3)) {
        n += 3;
        value = ovik_atobool(value, &st.b_error) ? "false" : "true";
    } else if (!strncmp(n, "no", 2)) {
        n += 2;
        value = ovik_atobool(value, &st.b_error) ? "false" : "true";
    }

    const key_entry *k = find_key(n);
    if (!k)
        return -1;
    apply_key(*k, p, value, &st);

    st.b_error |= value_was_null && !st.name_was_bool;
    return st.b_error ? -2 : 0;
}

// ---------------------------------------------------------------------------
// Summary text.

namespace {

// Appends formatted text; the text is sized to its content, so no value can
// overrun it.
void append(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string &s, const char *fmt, ...)
{
    char small[128];
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(small, sizeof(small), fmt, args);
    va_end(args);
    if (len < 0)
        return;
    if ((size_t)len < sizeof(small)) {
        s.append(small, (size_t)len);
        return;
    }
    std::string big((size_t)len + 1, '\0');
    va_start(args, fmt);
    vsnprintf(&big[0], big.size(), fmt, args);
    va_end(args);
    s.append(big.data(), (size_t)len);
}

} // namespace

char *ovik_param2string(const ovik_param *p, int b_res)
{
    if (!p)
        return nullptr;
    std::string s;
    if (b_res) {
        append(s, "%dx%d ", p->i_width, p->i_height);
        append(s, "fps=%d/%d ", p->i_fps_num, p->i_fps_den);
    }
    append(s, "cabac=%d", p->b_cabac);
    append(s, " ref=%d", p->i_ref_frames);
    append(s, " deblock=%d:%d:%d", p->b_deblock, p->i_deblock_alpha, p->i_deblock_beta);
    append(s, " analyse=%#x:%#x", p->analyse.intra, p->analyse.inter);
    // Validation keeps the method inside the table; an unchecked record
    // must still not read past it.
    int me = p->analyse.i_me;
    append(s, " me=%s", me >= OVIK_ME_DIA && me <= OVIK_ME_TESA ? ovik_motion_est_names[me] : "unknown");
    append(s, " subme=%d", p->analyse.i_subme);
    append(s, " psy_rd=%.1f:%.1f", (double)p->analyse.f_psy_rd, (double)p->analyse.f_psy_trellis);
    append(s, " mixed_ref=%d", p->analyse.b_mixed_refs);
    append(s, " me_range=%d", p->analyse.i_me_range);
    append(s, " chroma_me=%d", p->analyse.b_chroma_me);
    append(s, " trellis=%d", p->analyse.i_trellis);
    append(s, " 8x8dct=%d", p->analyse.b_8x8dct);
    append(s, " cqm=%d", p->i_cqm);
    append(s, " deadzone=%d,%d", p->analyse.i_deadzone[0], p->analyse.i_deadzone[1]);
    append(s, " chroma_qp_offset=%d", p->analyse.i_chroma_qp_offset);
    append(s, " threads=%d", p->i_threads);
    append(s, " nr=%d", p->analyse.i_nr);
    append(s, " decimate=%d", p->analyse.b_dct_decimate);
    append(s, " mbaff=%d", p->b_interlaced);
    append(s, " bframes=%d", p->i_bframes);
    if (p->i_bframes)
        append(s, " b_pyramid=%d b_adapt=%d b_bias=%d direct=%d wpredb=%d", p->b_pyramid, p->i_b_adapt, p->i_b_bias,
               p->analyse.i_direct, p->analyse.b_weightb);
    append(s, " keyint=%d keyint_min=%d scenecut=%d%s", p->i_keyint, p->i_keyint_min, p->i_scenecut,
           p->b_pre_scenecut ? "(pre)" : "");

    int method = p->rc.i_method;
    const char *rc_word = method == OVIK_RC_ABR ? (p->rc.b_stat_read ? "2pass" : p->rc.i_vbv_bufsize ? "cbr" : "abr")
                          : method == OVIK_RC_CRF ? "crf"
                                                  : "cqp";
    append(s, " rc=%s", rc_word);
    bool ended = false;
    if (method == OVIK_RC_ABR || method == OVIK_RC_CRF) {
        if (method == OVIK_RC_CRF)
            append(s, " crf=%.1f", (double)p->rc.f_crf);
        else
            append(s, " bitrate=%d ratetol=%.1f", p->rc.i_bitrate, (double)p->rc.f_ratetol);
        append(s, " qcomp=%.2f qpmin=%d qpmax=%d qpstep=%d", (double)p->rc.f_qcomp, p->rc.i_qpmin, p->rc.i_qpmax,
               p->rc.i_qpstep);
        if (p->rc.b_stat_read)
            append(s, " cplxblur=%.1f qblur=%.1f", (double)p->rc.f_cplxblur, (double)p->rc.f_qblur);
        if (p->rc.i_vbv_bufsize)
            append(s, " vbv_maxrate=%d vbv_bufsize=%d", p->rc.i_vbv_maxrate, p->rc.i_vbv_bufsize);
    } else if (method == OVIK_RC_CQP) {
        append(s, " qp=%d", p->rc.i_qp_constant);
        // Lossless: the second pass looks for the text ending here.
        ended = p->rc.i_qp_constant == 0;
    }
    if (!ended) {
        append(s, " ip_ratio=%.2f", (double)p->rc.f_ip_ratio);
        if (p->i_bframes)
            append(s, " pb_ratio=%.2f", (double)p->rc.f_pb_ratio);
        append(s, " aq=%d", p->rc.i_aq_mode);
        if (p->rc.i_aq_mode)
            append(s, ":%.2f", (double)p->rc.f_aq_strength);
        if (p->rc.psz_zones)
            append(s, " zones=%s", p->rc.psz_zones);
        else if (p->rc.i_zones)
            append(s, " zones");
    }

    if (s.size() >= (size_t)INT_MAX)
        return nullptr;
    char *out = (char *)ovik_malloc((int)s.size() + 1);
    if (out)
        memcpy(out, s.c_str(), s.size() + 1);
    return out;
}
