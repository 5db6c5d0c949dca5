// Helpers of the transform, scan and quantisation tests: a fixed-seed random
// generator of our own, and a reader of the plain-data table files.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// xorshift32: the same sequence on every platform and library version.
struct coef_rng {
    uint32_t s;
    explicit coef_rng(uint32_t seed) : s(seed ? seed : 1) {}
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // Uniform enough in lo..hi (inclusive) for test data.
    int range(int lo, int hi) { return lo + (int)(next() % (uint32_t)(hi - lo + 1)); }
};

// The rows of tests/data/h264/<name>, comment lines ('#') skipped, each row
// its whitespace-separated integers. Empty when the file cannot be read.
inline std::vector<std::vector<int>> read_table_rows(const char *name)
{
    const std::string path = std::string(OVIK_TEST_DATA) + "/h264/" + name;
    std::vector<std::vector<int>> rows;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return rows;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '#')
            continue;
        std::vector<int> row;
        char *p = line, *end;
        for (long v = strtol(p, &end, 10); end != p; v = strtol(p, &end, 10)) {
            row.push_back((int)v);
            p = end;
        }
        if (!row.empty())
            rows.push_back(row);
    }
    fclose(f);
    return rows;
}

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
