// The reader of the plain-data table files under tests/data/h264/: each row
// the integers of one line, read up to the first word that is not a number,
// or all the words of the line; comment lines ('#') and lines without a
// number (a word) skipped.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::string table_file_path(const std::string &name) { return std::string(OVIK_TEST_DATA) + "/h264/" + name; }

// Calls `take` with every line that is not a comment; false when the file
// cannot be read.
template <typename F>
bool for_each_table_line(const std::string &name, F take)
{
    std::ifstream f(table_file_path(name));
    if (!f)
        return false;
    std::string line;
    while (std::getline(f, line))
        if (line.empty() || line[0] != '#')
            take(line);
    return true;
}

// Empty when the file cannot be read; *opened (when given) tells that case
// apart from a file without rows.
inline std::vector<std::vector<int>> read_table_rows(const std::string &name, bool *opened = nullptr)
{
    std::vector<std::vector<int>> rows;
    const bool ok = for_each_table_line(name, [&](const std::string &line) {
        std::vector<int> row;
        const char *p = line.c_str();
        char *end;
        for (long v = strtol(p, &end, 10); end != p; v = strtol(p, &end, 10)) {
            row.push_back((int)v);
            p = end;
        }
        if (!row.empty())
            rows.push_back(row);
    });
    if (opened)
        *opened = ok;
    return rows;
}

inline std::vector<std::vector<std::string>> read_table_words(const std::string &name, bool *opened = nullptr)
{
    std::vector<std::vector<std::string>> rows;
    const bool ok = for_each_table_line(name, [&](const std::string &line) {
        std::istringstream in(line);
        std::vector<std::string> row;
        for (std::string w; in >> w;)
            row.push_back(w);
        if (!row.empty())
            rows.push_back(row);
    });
    if (opened)
        *opened = ok;
    return rows;
}

// The same for a table the test cannot do without: a file that cannot be
// read fails the test.
inline std::vector<std::vector<int>> load_table_rows(const std::string &name)
{
    bool opened = false;
    auto rows = read_table_rows(name, &opened);
    EXPECT_TRUE(opened) << table_file_path(name);
    return rows;
}

inline std::vector<std::vector<std::string>> load_table_words(const std::string &name)
{
    bool opened = false;
    auto rows = read_table_words(name, &opened);
    EXPECT_TRUE(opened) << table_file_path(name);
    return rows;
}
