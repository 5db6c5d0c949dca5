// Helpers of the transform, scan and quantisation tests: the tests'
// fixed-seed random generator, the table files, and reference factors.
#pragma once
#include <cstdint>
#include <vector>

#include "support/rng.h"
#include "support/table_file.h"

using coef_rng = test_rng;

// The standard's LevelScale factors without the list weight (normAdjust), by
// QP % 6 and the position's class, from quant_4x4.txt and quant_8x8.txt; r is
// the row (vertical frequency), c the column (horizontal frequency).
struct norm_adjust_ref {
    int v4[6][3] = {}; // both even, both odd, otherwise
    int v8[6][6] = {};
    bool ok = false;
    norm_adjust_ref()
    {
        const auto r4 = read_table_rows("quant_4x4.txt"), r8 = read_table_rows("quant_8x8.txt");
        if (r4.size() != 6 || r8.size() != 6)
            return;
        for (int m = 0; m < 6; m++) {
            for (int k = 0; k < 3; k++)
                v4[m][k] = r4[m][1 + k];
            for (int k = 0; k < 6; k++)
                v8[m][k] = r8[m][1 + k];
        }
        ok = true;
    }
    int at4(int m, int r, int c) const
    {
        if (r % 2 == 0 && c % 2 == 0)
            return v4[m][0];
        if (r % 2 == 1 && c % 2 == 1)
            return v4[m][1];
        return v4[m][2];
    }
    int at8(int m, int r, int c) const
    {
        if (r % 4 == 0 && c % 4 == 0)
            return v8[m][0];
        if (r % 2 == 1 && c % 2 == 1)
            return v8[m][1];
        if (r % 4 == 2 && c % 4 == 2)
            return v8[m][2];
        if ((r % 4 == 0 && c % 2 == 1) || (r % 2 == 1 && c % 4 == 0))
            return v8[m][3];
        if ((r % 4 == 0 && c % 4 == 2) || (r % 4 == 2 && c % 4 == 0))
            return v8[m][4];
        return v8[m][5];
    }
};
