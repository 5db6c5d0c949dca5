// Rate control's statistics file: the first pass writes one record per coded
// frame under a temporary name and renames the file at the end of an encode
// that went well, removing it otherwise (or, when the name is not that of a
// regular file, writes through the name); a later pass
// reads it back into one entry per frame. The reader trusts nothing in the
// file: every number is parsed with its bounds, and a malformed record or a
// file from an incompatible encode fails the open with a message.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "encoder/ratecontrol.h"

namespace {

// A decimal integer in lo..hi at s, leading blanks allowed; advances s.
bool parse_int(const char *&s, long lo, long hi, int *out)
{
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
        s++;
    if (!(*s == '-' || *s == '+' || (*s >= '0' && *s <= '9')))
        return false;
    errno = 0;
    char *end;
    const long long v = std::strtoll(s, &end, 10);
    if (end == s || errno == ERANGE || v < lo || v > hi)
        return false;
    s = end;
    *out = (int)v;
    return true;
}

// The literal key at s after blanks; advances s.
bool expect(const char *&s, const char *key)
{
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
        s++;
    const size_t n = std::strlen(key);
    if (std::strncmp(s, key, n))
        return false;
    s += n;
    return true;
}

// The integer after "key" in the options line, when the key is there.
bool option_int(const char *opts, const char *key, int *out, bool *b_valid)
{
    const char *p = std::strstr(opts, key);
    if (!p)
        return false;
    p += std::strlen(key);
    *b_valid = parse_int(p, INT_MIN, INT_MAX, out);
    return true;
}

// The options line of the first pass against this encode's parameters.
int check_options(ovik_encoder *h, const char *opts)
{
    ovik_param *p = &h->param;
    int v, w;
    bool ok;
    // The first pass's picture size leads the line; entries of another size
    // would plan every frame wrongly.
    const char *s = opts;
    if (parse_int(s, 1, INT_MAX, &v) && *s == 'x' && parse_int(++s, 1, INT_MAX, &w) &&
        (v != p->i_width || w != p->i_height)) {
        ovik_log(h, OVIK_LOG_ERROR, "different resolution than 1st pass (%dx%d vs %dx%d)\n", p->i_width,
                 p->i_height, v, w);
        return -1;
    }
    if (option_int(opts, "bframes=", &v, &ok) && (!ok || v != p->i_bframes)) {
        ovik_log(h, OVIK_LOG_ERROR, "different number of B-frames than 1st pass (%d vs %d)\n", p->i_bframes,
                 ok ? v : -1);
        return -1;
    }
    if (std::strstr(opts, "b_pyramid=1") && !p->b_pyramid)
        ovik_log(h, OVIK_LOG_WARNING, "1st pass used B-pyramid, 2nd doesn't\n");
    if (option_int(opts, "keyint=", &v, &ok) && ok && v != p->i_keyint)
        ovik_log(h, OVIK_LOG_WARNING, "different keyint than 1st pass (%d vs %d)\n", p->i_keyint, v);
    if (std::strstr(opts, "qp=0") && p->rc.i_method == OVIK_RC_ABR)
        ovik_log(h, OVIK_LOG_WARNING, "1st pass was lossless, bitrate prediction will be inaccurate\n");
    if (option_int(opts, "b_adapt=", &v, &ok) && ok && v >= 0 && v <= 2)
        p->i_b_adapt = v;
    else if (p->i_bframes) {
        ovik_log(h, OVIK_LOG_ERROR, "b_adapt method specified in stats file not valid\n");
        return -1;
    }
    const char *sc = std::strstr(opts, "scenecut=");
    const char *sv = sc ? sc + 9 : nullptr;
    if (!sc || !parse_int(sv, -1, 100, &v)) {
        ovik_log(h, OVIK_LOG_ERROR, "scenecut method specified in stats file not valid\n");
        return -1;
    }
    p->i_scenecut = v;
    p->b_pre_scenecut = std::strstr(sc, "(pre)") != nullptr;
    return 0;
}

// One record (without its ";"): 1 after filling the entries, 0 on a bad
// frame number, -1 when damaged.
int parse_record(ovik_encoder *h, ovik_ratecontrol *rc, const char *s, int line)
{
    // Each bit count fits an int with the other two added.
    const long bits_max = INT_MAX / 3;
    const int mbs = rc->i_mb_count;
    int in, out, tex, mv, misc, imb, pmb, smb, converted = 0;
    if (!expect(s, "in:") || !parse_int(s, INT_MIN, INT_MAX, &in)) {
        ovik_log(h, OVIK_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", line, 0);
        return -1;
    }
    if (in < 0 || in >= rc->num_entries) {
        ovik_log(h, OVIK_LOG_ERROR, "bad frame number (%d) at stats line %d\n", in, line);
        return -1;
    }
    ovik_rc_entry *e = &rc->p_entries[in];
    e->c_direct = 0;
    char type = 0;
    float q = 0;
    bool ok = expect(s, "out:") && parse_int(s, 0, INT_MAX, &out) && expect(s, "type:");
    if (ok) {
        type = *s;
        ok = type != 0;
        s += ok;
    }
    if (ok && (ok = expect(s, "q:"))) {
        // The mean QP of the frame; a finite value in the QP range.
        errno = 0;
        char *end;
        q = std::strtof(s, &end);
        ok = end != s && errno != ERANGE && q >= 0.0f && q <= 51.0f;
        s = end;
    }
    converted = ok ? 3 : 0;
    ok = ok && expect(s, "tex:") && parse_int(s, 0, bits_max, &tex) && ++converted && expect(s, "mv:") &&
         parse_int(s, 0, bits_max, &mv) && ++converted && expect(s, "misc:") &&
         parse_int(s, 0, bits_max, &misc) && ++converted && expect(s, "imb:") && parse_int(s, 0, mbs, &imb) &&
         ++converted && expect(s, "pmb:") && parse_int(s, 0, mbs, &pmb) && ++converted &&
         expect(s, "smb:") && parse_int(s, 0, mbs, &smb) && ++converted && expect(s, "d:");
    char d = ok ? *s : 0;
    ok = ok && (d == 's' || d == 't' || d == '-');
    if (ok) {
        converted++;
        expect(++s, "");
        ok = !*s && (long)imb + pmb + smb <= mbs;
    }
    if (!ok) {
        ovik_log(h, OVIK_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", line, converted);
        return -1;
    }
    switch (type) {
    case 'I':
        e->b_kept_as_ref = 1;
        [[fallthrough]];
    case 'i':
        e->i_type = SLICE_TYPE_I;
        break;
    case 'P':
        e->i_type = SLICE_TYPE_P;
        break;
    case 'B':
        e->b_kept_as_ref = 1;
        [[fallthrough]];
    case 'b':
        e->i_type = SLICE_TYPE_B;
        break;
    default:
        ovik_log(h, OVIK_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", line, -1);
        return -1;
    }
    e->f_qscale = (float)qp2qscale(q);
    e->i_tex_bits = tex;
    e->i_mv_bits = mv;
    e->i_misc_bits = misc;
    e->i_intra_count = imb;
    e->i_inter_count = pmb;
    e->i_skip_count = smb;
    e->c_direct = d;
    return 1;
}

} // namespace

double ovik::qscale2bits(const ovik_rc_entry *e, double q)
{
    const double qs = e->f_qscale;
    return (e->i_tex_bits + 0.1) * std::pow(qs / (q > 0.1 ? q : 0.1), 1.1) +
           e->i_mv_bits * std::sqrt((qs > 1 ? qs : 1) / (q > 1 ? q : 1)) + e->i_misc_bits;
}

int ovik_rc_stats_parse(ovik_encoder *h, ovik_ratecontrol *rc, char *text)
{
    ovik_param *p = &h->param;
    char *records = text;
    if (!std::strncmp(text, "#options:", 9)) {
        char *nl = std::strchr(text, '\n');
        if (!nl) {
            ovik_log(h, OVIK_LOG_ERROR, "empty stats file\n");
            return -1;
        }
        *nl = 0;
        if (check_options(h, text + 9) < 0)
            return -1;
        records = nl + 1;
    }

    long n = 0;
    for (const char *c = records[0] ? records + 1 : records; *c; c++)
        n += *c == ';';
    if (n == 0) {
        ovik_log(h, OVIK_LOG_ERROR, "empty stats file\n");
        return -1;
    }
    if (n > INT_MAX / (long)sizeof(ovik_rc_entry)) {
        ovik_log(h, OVIK_LOG_ERROR, "stats file is too large\n");
        return -1;
    }
    rc->num_entries = (int)n;
    if (p->i_frame_total > 0 && p->i_frame_total < rc->num_entries)
        ovik_log(h, OVIK_LOG_WARNING, "2nd pass has fewer frames than 1st pass (%d vs %d)\n", p->i_frame_total,
                 rc->num_entries);
    if (p->i_frame_total > (long)rc->num_entries + p->i_bframes) {
        ovik_log(h, OVIK_LOG_ERROR, "2nd pass has more frames than 1st pass (%d vs %d)\n", p->i_frame_total,
                 rc->num_entries);
        return -1;
    }

    rc->p_entries = (ovik_rc_entry *)ovik_malloc(rc->num_entries * (int)sizeof(ovik_rc_entry));
    if (!rc->p_entries) {
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    std::memset(rc->p_entries, 0, rc->num_entries * sizeof(ovik_rc_entry));
    for (int i = 0; i < rc->num_entries; i++) {
        ovik_rc_entry *e = &rc->p_entries[i];
        e->i_type = SLICE_TYPE_P;
        e->f_qscale = e->new_qscale = (float)qp2qscale(20);
        e->i_misc_bits = rc->i_mb_count + 10;
    }

    // The last records, as many as there are B frames, stay unread: their
    // frames may not all have been coded.
    char *s = records;
    for (int i = 0; i < rc->num_entries - p->i_bframes; i++) {
        char *end = std::strchr(s, ';');
        if (!end) {
            ovik_log(h, OVIK_LOG_ERROR, "statistics are damaged at line %d, parser out=%d\n", i, 0);
            return -1;
        }
        *end = 0;
        if (parse_record(h, rc, s, i) < 0)
            return -1;
        s = end + 1;
    }
    return 0;
}

int ovik_rc_stats_open(ovik_encoder *h, ovik_ratecontrol *rc)
{
    const char *out = h->param.rc.psz_stat_out;
    const size_t len = out ? std::strlen(out) : 0;
    if (!out || len > INT_MAX / 2) {
        ovik_log(h, OVIK_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    // A rename replaces whatever the name is: only a regular file, or no
    // file yet, may be replaced. A device, a pipe or a symbolic link is
    // written through, and keeps what it is.
    struct stat st;
    const bool b_in_place = lstat(out, &st) == 0 && !S_ISREG(st.st_mode);
    if (b_in_place) {
        rc->p_stat_file = std::fopen(out, "wb");
    } else {
        rc->psz_stat_temp_name = (char *)ovik_malloc((int)len + 6);
        if (!rc->psz_stat_temp_name) {
            ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
            return -1;
        }
        std::memcpy(rc->psz_stat_temp_name, out, len);
        std::memcpy(rc->psz_stat_temp_name + len, ".temp", 6);
        rc->p_stat_file = std::fopen(rc->psz_stat_temp_name, "wb");
    }
    if (!rc->p_stat_file) {
        ovik_log(h, OVIK_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    char *opts = ovik_param2string(&h->param, 1);
    if (!opts || std::fprintf(rc->p_stat_file, "#options: %s\n", opts) < 0) {
        ovik_free(opts);
        // The caller removes a temporary file; a name written through stays.
        if (b_in_place) {
            std::fclose(rc->p_stat_file);
            rc->p_stat_file = nullptr;
        }
        ovik_log(h, OVIK_LOG_ERROR, "ratecontrol_init: can't open stats file\n");
        return -1;
    }
    ovik_free(opts);
    return 0;
}

void ovik_rc_stats_write_frame(ovik_encoder *h)
{
    const ovik_ratecontrol *rc = h->rc;
    const ovik_frame_stat *f = &h->stat.frame;
    const int t = h->sh.i_type;
    char c_type = t == SLICE_TYPE_I   ? (h->fenc->i_poc == 0 ? 'I' : 'i')
                  : t == SLICE_TYPE_P ? 'P'
                                      : (h->fenc->i_type == OVIK_TYPE_BREF ? 'B' : 'b');
    char c_direct = '-';
    if (h->mb.b_direct_auto_write) {
        const int *fs = f->i_direct_score, *gs = h->stat.total.i_direct_score;
        c_direct = fs[1] > fs[0] ? 's' : fs[1] < fs[0] ? 't' : gs[1] > gs[0] ? 's' : gs[1] < gs[0] ? 't' : '-';
    }
    std::fprintf(rc->p_stat_file,
                 "in:%d out:%d type:%c q:%.2f tex:%d mv:%d misc:%d imb:%d pmb:%d smb:%d d:%c;\n",
                 h->fenc->i_frame, h->i_frame, c_type, (double)rc->f_qp_sum_rc, f->i_tex_bits, f->i_mv_bits,
                 f->i_misc_bits, f->i_mb_count_i, f->i_mb_count_p, f->i_mb_count_skip, c_direct);
}

int ovik_rc_stats_close(ovik_encoder *h, int b_complete)
{
    ovik_ratecontrol *rc = h->rc;
    if (!rc || !rc->p_stat_file)
        return 0;
    const int b_error = std::ferror(rc->p_stat_file);
    const int b_close_failed = std::fclose(rc->p_stat_file) != 0;
    // Every context's record holds the same file.
    for (int i = 0; i < OVIK_THREAD_MAX && h->thread[i]; i++)
        if (h->thread[i]->rc)
            h->thread[i]->rc->p_stat_file = nullptr;
    rc->p_stat_file = nullptr;
    const char *temp = rc->psz_stat_temp_name, *out = h->param.rc.psz_stat_out;
    if (b_error || b_close_failed) {
        // A short file would pass for a whole one: keep the old name free.
        ovik_log(h, OVIK_LOG_ERROR, "failed to write stats file \"%s\"\n", out);
        if (temp)
            std::remove(temp);
        return -1;
    }
    if (!temp)
        return 0;
    // Statistics of an encode that failed, coded nothing or (a pass that
    // reads the file it replaces) stopped short of the frames it read would
    // plan the next pass wrongly: the earlier file stays.
    int64_t frames = 0;
    for (int t = 0; t < 5; t++)
        frames += h->stat.total.i_slice_count[t];
    if (!b_complete || h->b_frame_lost || frames == 0 || frames < (int64_t)rc->num_entries - h->param.i_bframes) {
        std::remove(temp);
        return 0;
    }
    if (std::rename(temp, out) != 0) {
        ovik_log(h, OVIK_LOG_ERROR, "failed to rename \"%s\" to \"%s\"\n", temp, out);
        return -1;
    }
    return 0;
}

int ovik_ratecontrol_slice_type(ovik_encoder *h, int frame_num)
{
    ovik_ratecontrol *rc = h->rc;
    if (!h->param.rc.b_stat_read)
        return OVIK_TYPE_AUTO;
    if (frame_num >= 0 && frame_num < rc->num_entries) {
        const ovik_rc_entry *e = &rc->p_entries[frame_num];
        if (e->i_type == SLICE_TYPE_I)
            return e->b_kept_as_ref ? OVIK_TYPE_IDR : OVIK_TYPE_I;
        if (e->i_type == SLICE_TYPE_B)
            return e->b_kept_as_ref ? OVIK_TYPE_BREF : OVIK_TYPE_B;
        return OVIK_TYPE_P;
    }

    // Past the first pass: constant QP at the mean P QP so far, for good.
    const int n_p = h->stat.total.i_slice_count[SLICE_TYPE_P];
    const int qp = n_p ? (int)(h->stat.total.f_slice_qp[SLICE_TYPE_P] / n_p + 1) : 24;
    auto clip = [](int v) { return v < 0 ? 0 : v > 51 ? 51 : v; };
    const int qp_p = clip(qp);
    const int qp_i = clip((int)(qscale2qp(qp2qscale(qp) / std::fabs((double)h->param.rc.f_ip_ratio)) + 0.5));
    const int qp_b = clip((int)(qscale2qp(qp2qscale(qp) * std::fabs((double)h->param.rc.f_pb_ratio)) + 0.5));
    ovik_log(h, OVIK_LOG_ERROR, "2nd pass has more frames than 1st pass (%d)\n", rc->num_entries);
    ovik_log(h, OVIK_LOG_ERROR, "continuing anyway, at constant QP=%d\n", qp);
    if (h->param.i_b_adapt)
        ovik_log(h, OVIK_LOG_ERROR, "disabling adaptive B-frames\n");
    const int n_threads = h->param.i_threads > 0 ? h->param.i_threads : 1;
    for (int i = 0; i < n_threads; i++) {
        ovik_encoder *t = h->thread[i] ? h->thread[i] : h;
        ovik_ratecontrol *r = t->rc;
        r->i_qp_constant[SLICE_TYPE_P] = qp_p;
        r->i_qp_constant[SLICE_TYPE_I] = qp_i;
        r->i_qp_constant[SLICE_TYPE_B] = qp_b;
        r->b_abr = r->b_2pass = 0;
        ovik_param *p = &t->param;
        p->rc.i_qp_constant = qp;
        p->rc.i_method = OVIK_RC_CQP;
        p->rc.b_stat_read = 0;
        p->i_b_adapt = 0;
        p->b_pre_scenecut = 0;
        p->i_scenecut = -1;
        if (p->i_bframes > 1)
            p->i_bframes = 1;
        if (!h->thread[i])
            break;
    }
    return OVIK_TYPE_AUTO;
}
