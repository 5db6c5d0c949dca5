// The frames of a 4:2:0 YUV4MPEG2 file, for tests that encode or analyse a
// real clip: the sample clip of tests/data above all (a pan, then a cut at
// frame 24).
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

struct test_clip {
    int width = 0, height = 0;
    std::vector<std::vector<uint8_t>> frames; // planes Y, U, V of each frame, packed
};

// Empty (no frames) when the file cannot be read.
inline test_clip test_read_y4m(const std::string &path)
{
    test_clip c;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return c;
    char line[256];
    if (std::fgets(line, sizeof line, f)) {
        for (char *t = std::strtok(line, " \n"); t; t = std::strtok(nullptr, " \n")) {
            if (t[0] == 'W')
                c.width = std::atoi(t + 1);
            if (t[0] == 'H')
                c.height = std::atoi(t + 1);
        }
        const size_t size = (size_t)c.width * c.height * 3 / 2;
        while (c.width > 0 && std::fgets(line, sizeof line, f) && !std::strncmp(line, "FRAME", 5)) {
            std::vector<uint8_t> frame(size);
            if (std::fread(frame.data(), 1, size, f) != size)
                break;
            c.frames.push_back(std::move(frame));
        }
    }
    std::fclose(f);
    return c;
}

// The sample clip, read once: 176x144, 48 frames.
inline const test_clip &test_sample_clip()
{
    static const test_clip clip = test_read_y4m(std::string(OVIK_TEST_DATA) + "/launch_qcif_cut_48f.y4m");
    return clip;
}
