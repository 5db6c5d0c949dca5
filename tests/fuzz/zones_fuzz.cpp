// The zones text of the rate control: read at the encoder's open, then used
// for a few frames at an average bitrate, where bitrate factors apply.
#include "fuzz_support.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string text((const char *)data, size);
    ovik_param p = fuzz_param();
    // The first byte picks the rate-control method the zones modify.
    if (!text.empty()) {
        const int method = (unsigned char)text[0] % 3;
        text.erase(0, 1);
        if (method == 1) {
            p.rc.i_method = OVIK_RC_CRF;
            p.rc.f_crf = 23;
        } else if (method == 2) {
            p.rc.i_method = OVIK_RC_ABR;
            p.rc.i_bitrate = 100;
        }
    }
    p.rc.psz_zones = &text[0];
    fuzz_encode(p, 6);
    return 0;
}
