// The reader of the plain-data table files under tests/data/h264/: each row
// the integers of one line, read up to the first word that is not a number;
// comment lines ('#') and lines without a number skipped.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

inline std::string table_file_path(const char *name) { return std::string(OVIK_TEST_DATA) + "/h264/" + name; }

// Empty when the file cannot be read; *opened (when given) tells that case
// apart from a file without rows.
inline std::vector<std::vector<int>> read_table_rows(const char *name, bool *opened = nullptr)
{
    std::vector<std::vector<int>> rows;
    FILE *f = fopen(table_file_path(name).c_str(), "r");
    if (opened)
        *opened = f != nullptr;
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
