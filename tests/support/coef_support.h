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
