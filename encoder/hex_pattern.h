// The points of the hexagon search, in scoring order. The main program's
// search (encoder/me.cpp) and the SPU program's (spe/spu/me.cpp) both take
// them from here: an offloaded search must score the same points in the same
// order, with the same ties, or ovik-spe's stream would differ from ovik's.
// Plain C++ without includes, so the SPU compiler builds it as it stands.
#pragma once

namespace ovik {

struct me_offset {
    int x, y;
};

// The six points of a radius-2 hexagon from index 1, with the first two
// repeated at the ends so that three consecutive entries from
// hex_mod6m1[dir + 1] are the points a step in direction dir has not covered.
inline constexpr me_offset hex2[8] = {{-1, -2}, {-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}, {-2, 0}};
inline constexpr int hex_mod6m1[8] = {5, 0, 1, 2, 3, 4, 5, 0};

// The square refinement around the point the hexagon reached: the four
// neighbours, then the four diagonals, all from the same centre.
inline constexpr me_offset hex_square[8] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};

} // namespace ovik
