// Rate-control zones: the parameters' zones text parsed into their zones,
// and the zones of the rate control built from those (zone 0 over every
// frame, with the encoder's own parameters).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "encoder/ratecontrol.h"

namespace {

// Zones of the parameters parsed from their text: "start,end[,q=QP|,b=FACTOR][,option=value...]"
// separated by "/". Each zone with options gets its own parameter copy.
int parse_zones(ovik_encoder *h)
{
    ovik_param *p = &h->param;
    const char *text = p->rc.psz_zones;
    int n = 1;
    for (const char *c = text; *c; c++)
        n += *c == '/';
    auto *zones = (ovik_zone *)ovik_malloc(n * (int)sizeof(ovik_zone));
    const size_t len = std::strlen(text);
    char *buf = (char *)ovik_malloc((int)len + 1);
    if (!zones || !buf) {
        ovik_free(zones);
        ovik_free(buf);
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    std::memset(zones, 0, n * sizeof(ovik_zone));
    std::memcpy(buf, text, len + 1);

    int ret = 0, i = 0;
    char *save = nullptr;
    for (char *tok = strtok_r(buf, "/", &save); i < n; tok = strtok_r(nullptr, "/", &save), i++) {
        // Runs of "/" count as one separator but every "/" counts a zone:
        // a text with one to spare has too few zones and fails.
        if (!tok) {
            ret = -1;
            break;
        }
        ovik_zone *z = &zones[i];
        int len_matched = 0;
        unsigned start, end, qp;
        float factor;
        z->f_bitrate_factor = 1.0f;
        if (std::sscanf(tok, "%u,%u,q=%u%n", &start, &end, &qp, &len_matched) >= 3) {
            z->b_force_qp = 1;
            z->i_qp = (int)qp;
        } else if (std::sscanf(tok, "%u,%u,b=%f%n", &start, &end, &factor, &len_matched) >= 3) {
            z->f_bitrate_factor = factor;
        } else if (std::sscanf(tok, "%u,%u%n", &start, &end, &len_matched) >= 2) {
        } else {
            ovik_log(h, OVIK_LOG_ERROR, "invalid zone: \"%s\"\n", tok);
            ret = -1;
            break;
        }
        z->i_start = (int)start;
        z->i_end = (int)end;
        char *opts = tok + len_matched;
        if (!*opts)
            continue;
        z->p_param = (ovik_param *)ovik_malloc((int)sizeof(ovik_param));
        if (!z->p_param) {
            ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
            ret = -1;
            break;
        }
        *z->p_param = *p;
        char *osave = nullptr;
        for (char *opt = strtok_r(opts, ",", &osave); opt; opt = strtok_r(nullptr, ",", &osave)) {
            char *value = std::strchr(opt, '=');
            if (value)
                *value++ = 0;
            if (ovik_param_parse(z->p_param, opt, value)) {
                ovik_log(h, OVIK_LOG_ERROR, "invalid zone param: %s = %s\n", opt, value ? value : "");
                ret = -1;
                break;
            }
        }
        if (ret < 0)
            break;
    }
    ovik_free(buf);
    p->rc.zones = zones;
    p->rc.i_zones = n;
    return ret;
}

} // namespace

void ovik_zones_free_parsed(ovik_param *p)
{
    for (int i = 0; i < p->rc.i_zones; i++)
        ovik_free(p->rc.zones[i].p_param);
    ovik_free(p->rc.zones);
    p->rc.zones = nullptr;
    p->rc.i_zones = 0;
}

// Builds the rate-control zones: zone 0 over every frame with the encoder's
// own parameters, then the parameters' zones, of which a later one wins
// where they overlap.
int ovik_zones_init(ovik_encoder *h, ovik_ratecontrol *rc)
{
    ovik_param *p = &h->param;
    if (p->rc.psz_zones && p->rc.i_zones == 0) {
        rc->b_zones_parsed = 1;
        if (parse_zones(h) < 0) {
            ovik_log(h, OVIK_LOG_ERROR, "failed to parse zones\n");
            return -1;
        }
    }
    if (p->rc.i_zones <= 0)
        return 0;
    for (int i = 0; i < p->rc.i_zones; i++) {
        const ovik_zone *z = &p->rc.zones[i];
        if (z->i_start < 0 || z->i_start > z->i_end) {
            ovik_log(h, OVIK_LOG_ERROR, "invalid zone: start=%d end=%d\n", z->i_start, z->i_end);
            ovik_log(h, OVIK_LOG_ERROR, "failed to parse zones\n");
            return -1;
        }
        if (!z->b_force_qp && !(z->f_bitrate_factor > 0 && std::isfinite(z->f_bitrate_factor))) {
            ovik_log(h, OVIK_LOG_ERROR, "invalid zone: bitrate_factor=%f\n", z->f_bitrate_factor);
            ovik_log(h, OVIK_LOG_ERROR, "failed to parse zones\n");
            return -1;
        }
    }
    rc->i_zones = p->rc.i_zones + 1;
    rc->p_zones = (ovik_zone *)ovik_malloc(rc->i_zones * (int)sizeof(ovik_zone));
    ovik_param *zone0 = (ovik_param *)ovik_malloc((int)sizeof(ovik_param));
    if (!rc->p_zones || !zone0) {
        ovik_free(zone0);
        ovik_log(h, OVIK_LOG_ERROR, "malloc failed\n");
        return -1;
    }
    *zone0 = *p;
    rc->p_zones[0] = {0, INT32_MAX, 0, 0, 1.0f, zone0};
    for (int i = 1; i < rc->i_zones; i++) {
        rc->p_zones[i] = p->rc.zones[i - 1];
        if (!rc->p_zones[i].p_param)
            rc->p_zones[i].p_param = zone0;
    }
    return 0;
}
