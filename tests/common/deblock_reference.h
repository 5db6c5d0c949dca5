// Shared by the loop filter tests: a fixed-seed generator, the table files,
// and the filtering of one line of samples written as the standard writes it.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/rng.h"
#include "support/table_file.h"

namespace deblock_ref {

// The tests' fixed-seed generator; the table files by their rows, a file
// that cannot be read failing the test.
using Rng = test_rng;

inline std::vector<std::vector<int>> read_rows(const char *name)
{
    bool opened = false;
    auto rows = read_table_rows(name, &opened);
    EXPECT_TRUE(opened) << table_file_path(name);
    return rows;
}

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }
inline int clip1(int v) { return clip3(0, 255, v); }

// One line across an edge: p[k] and q[k] are the samples k away from it on
// either side, filtered in place. tc0 is the table's value for the line's
// strength (unused for bS 4). Left shifts of possibly negative differences
// are written as products: the same values, defined in C++17.
inline void reference_line(int p[4], int q[4], int bS, int alpha, int beta, int tc0, bool chroma)
{
    const int p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3];
    const int q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    bool filter = bS != 0 && abs(p0 - q0) < alpha && abs(p1 - p0) < beta && abs(q1 - q0) < beta;
    if (!filter)
        return;
    const int ap = abs(p2 - p0), aq = abs(q2 - q0);
    if (bS < 4) {
        int tc = chroma ? tc0 + 1 : tc0 + (ap < beta ? 1 : 0) + (aq < beta ? 1 : 0);
        int delta = clip3(-tc, tc, ((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3));
        p[0] = clip1(p0 + delta);
        q[0] = clip1(q0 - delta);
        if (!chroma && ap < beta)
            p[1] = p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 * 2)) >> 1);
        if (!chroma && aq < beta)
            q[1] = q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 * 2)) >> 1);
        return;
    }
    if (chroma) {
        p[0] = (2 * p1 + p0 + q1 + 2) >> 2;
        q[0] = (2 * q1 + q0 + p1 + 2) >> 2;
        return;
    }
    const bool small_gap = abs(p0 - q0) < ((alpha >> 2) + 2);
    if (ap < beta && small_gap) {
        p[0] = (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3;
        p[1] = (p2 + p1 + p0 + q0 + 2) >> 2;
        p[2] = (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3;
    } else {
        p[0] = (2 * p1 + p0 + q1 + 2) >> 2;
    }
    if (aq < beta && small_gap) {
        q[0] = (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3;
        q[1] = (p0 + q0 + q1 + q2 + 2) >> 2;
        q[2] = (2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3;
    } else {
        q[0] = (2 * q1 + q0 + p1 + 2) >> 2;
    }
}

} // namespace deblock_ref
