// The custom quantisation matrix file: read at the encoder's open, then
// used for a few frames with the 8x8 transform.
#include "fuzz_support.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384)
        return 0;
    fuzz_file file(data, size);
    ovik_param p = fuzz_param();
    std::string name = file.name;
    p.psz_cqmfile = &name[0];
    p.analyse.b_8x8dct = 1;
    p.analyse.intra |= OVIK_ANALYSE_I8X8;
    fuzz_encode(p, 3);
    return 0;
}
