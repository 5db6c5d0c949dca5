// The qpfile reader on any file, frame after frame as the encode loop asks
// (with and without a seek), until the file ends or is dropped as malformed.
#include "cli.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_file file(data, size);
    for (int first : {0, 7}) {
        FILE *f = fopen(file.name.c_str(), "r");
        if (!f)
            return 0;
        for (int frame = first; frame < first + 40 && f; frame++) {
            ovik_picture pic;
            memset(&pic, 0, sizeof(pic));
            parse_qpfile(&f, &pic, frame);
            if (pic.i_type < OVIK_TYPE_AUTO || pic.i_type > OVIK_TYPE_B || pic.i_qpplus1 < 0 || pic.i_qpplus1 > 52)
                __builtin_trap();
        }
        if (f)
            fclose(f);
    }
    return 0;
}
