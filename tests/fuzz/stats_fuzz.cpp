// The statistics file of a first pass, read by a second pass at its open,
// which then codes a few frames by it.
#include "fuzz_support.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    fuzz_file file(data, size);
    ovik_param p = fuzz_param();
    std::string name = file.name;
    p.rc.i_method = OVIK_RC_ABR;
    p.rc.i_bitrate = 200;
    p.rc.b_stat_read = 1;
    p.rc.psz_stat_in = &name[0];
    p.i_frame_total = 6;
    fuzz_encode(p, 6);
    return 0;
}
