// Helpers of the front-end tests: scratch files, running host programs, and a
// minimal EBML reader to look inside the Matroska files we write.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A path in a scratch directory of this test process, removed at exit.
std::string scratch_path(const std::string &name);
std::vector<uint8_t> read_bytes(const std::string &path);
void write_bytes(const std::string &path, const std::vector<uint8_t> &data);
void write_text(const std::string &path, const std::string &text);

// Host programs can only be started from a native test process: under
// qemu-user a PowerPC test cannot start a PowerPC program.
bool can_run_programs();
// Runs a shell command; the exit status (-1 when it could not run), its
// standard output in *out when given.
int run_command(const std::string &cmd, std::string *out = nullptr);
bool have_program(const char *name);

// One EBML element as read back from a file.
struct ebml_element {
    uint32_t id;                  // with its length marker bits, as written
    uint64_t size;                // UINT64_MAX: unknown size
    size_t header_size;           // bytes of ID and size field
    size_t offset;                // offset of the ID in the buffer
    std::vector<ebml_element> children;
    const uint8_t *data;          // the content
};

// Parses every element of [data, data + size); elements whose IDs are in
// `masters` are parsed recursively (an unknown size runs to the end). Returns
// false when the bytes do not parse.
bool ebml_parse(const uint8_t *data, size_t size, size_t base, std::vector<ebml_element> *out);
const ebml_element *ebml_find(const std::vector<ebml_element> &list, uint32_t id, int nth = 0);
size_t ebml_count(const std::vector<ebml_element> &list, uint32_t id);
uint64_t ebml_uint(const ebml_element &e);
int64_t ebml_sint(const ebml_element &e);
std::string ebml_string(const ebml_element &e);
