// The parameter parser over every key: each line of the input is
// "name=value" (or a bare name, a switch) handed to ovik_param_parse. A
// refused line ends the input, as on the command line; what the parser
// accepted goes on through the encoder's validation, the rate-control set-up
// and a few frames. Keys that name files are parsed but not used: the fuzzer
// must not write files of its choosing.
#include "common/base.h"
#include "fuzz_support.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    ovik_param p = fuzz_param();
    std::string text((const char *)data, size);
    size_t pos = 0;
    bool b_refused = false;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line.find('\0') != std::string::npos)
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            b_refused |= ovik_param_parse(&p, line.c_str(), nullptr) != 0;
        else
            b_refused |= ovik_param_parse(&p, line.substr(0, eq).c_str(), line.c_str() + eq + 1) != 0;
    }
    char *s = ovik_param2string(&p, 1);
    ovik_free(s);
    // As on the command line, a refused name or value ends the run.
    if (b_refused)
        return 0;

    p.psz_cqmfile = nullptr;
    p.psz_dump_yuv = nullptr;
    p.rc.psz_stat_in = p.rc.psz_stat_out = nullptr;
    p.rc.b_stat_read = p.rc.b_stat_write = 0;
    p.i_log_level = OVIK_LOG_NONE;
    // Many frame threads only cost time here.
    if (p.i_threads < 0 || p.i_threads > 2)
        p.i_threads = 2;
    fuzz_encode(p, 4);
    return 0;
}
