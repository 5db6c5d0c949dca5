/*
 * Gives the tests temporary files, whole-file reads and writes, shell commands with captured
 * output, and a small EBML parser. The paths handed out are remembered in one static object, which
 * deletes the files and their directory when the process exits normally. The parser builds a tree
 * whose elements point into the caller's buffer, so that buffer must outlive the tree. The look-up
 * functions search one level of it, and the value functions decode a single element's bytes.
 */
#include "support/frontend_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

struct scratch_dir {
    std::string path;
    std::vector<std::string> files;
    // The files go first because rmdir removes only an empty directory. A path that was handed out
    // but never created just makes its unlink fail.
    ~scratch_dir()
    {
        for (auto &f : files)
            unlink(f.c_str());
        if (!path.empty())
            rmdir(path.c_str());
    }
};

scratch_dir &scratch()
{
    static scratch_dir d;
    if (d.path.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ovik-test-XXXXXX";
        // Tests scan file names for a "WxH" size: the random part holds no digit.
        for (;;) {
            // mkdtemp overwrites the six X characters in place, so each attempt needs a fresh,
            // writable, null-terminated copy of the template.
            std::vector<char> buf(tmpl.begin(), tmpl.end());
            buf.push_back(0);
            if (!mkdtemp(buf.data()))
                throw std::runtime_error("mkdtemp failed");
            std::string made = buf.data();
            if (made.find_first_of("0123456789", made.size() - 6) == std::string::npos) {
                d.path = made;
                break;
            }
            rmdir(made.c_str());
        }
    }
    return d;
}

// Element IDs whose content is a list of elements.
bool is_master(uint32_t id)
{
    switch (id) {
    case 0x1A45DFA3: case 0x18538067: case 0x1549A966: case 0x1654AE6B: case 0xAE: case 0xE0:
    case 0x1F43B675: case 0xA0:
        return true;
    }
    return false;
}

} // namespace

// Only reserves the name for removal at exit; the caller creates the file.
std::string scratch_path(const std::string &name)
{
    scratch_dir &d = scratch();
    std::string p = d.path + "/" + name;
    d.files.push_back(p);
    return p;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char *)data.data(), (std::streamsize)data.size());
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool can_run_programs()
{
#if defined(__powerpc__) || defined(__PPC__)
    return false;
#else
    return true;
#endif
}

// Returns the exit status, or -1 if the command could not be started or did not exit normally.
// Only standard output is captured, and out may be null.
int run_command(const std::string &cmd, std::string *out)
{
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        text.append(buf, n);
    int st = pclose(p);
    if (out)
        *out = text;
    if (st == -1 || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

bool have_program(const char *name)
{
    return can_run_programs() && run_command(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

// base is the position of data within the outermost buffer, so offsets stay absolute at every
// depth. On false, out keeps the elements completed before the error.
bool ebml_parse(const uint8_t *data, size_t size, size_t base, std::vector<ebml_element> *out)
{
    size_t pos = 0;
    while (pos < size) {
        ebml_element e{};
        e.offset = base + pos;
        uint8_t b = data[pos];
        // The highest set bit of the first byte gives the ID's length: 0x1A has 0x10 as its
        // highest bit, so four bytes. That marker bit stays part of the ID.
        int idlen = b & 0x80 ? 1 : b & 0x40 ? 2 : b & 0x20 ? 3 : b & 0x10 ? 4 : 0;
        if (!idlen || pos + idlen > size)
            return false;
        for (int i = 0; i < idlen; i++)
            e.id = e.id << 8 | data[pos + i];
        pos += idlen;
        if (pos >= size)
            return false;
        b = data[pos];
        int szlen = 1;
        while (szlen <= 8 && !(b & (0x80 >> (szlen - 1))))
            szlen++;
        if (szlen > 8 || pos + szlen > size)
            return false;
        // Unlike in the ID, the length marker is removed here: the bytes 0x40 0x02 give a length
        // of two and the value 2.
        uint64_t v = b & (0xFF >> szlen);
        bool all_ones = v == (uint64_t)(0xFF >> szlen);
        for (int i = 1; i < szlen; i++) {
            v = v << 8 | data[pos + i];
            all_ones = all_ones && data[pos + i] == 0xFF;
        }
        pos += szlen;
        e.header_size = idlen + szlen;
        e.data = data + pos;
        // A size with all value bits set means unknown. The element then runs to the end of its
        // parent, while e.size keeps UINT64_MAX, so the value functions must not be used on it.
        if (all_ones) {
            e.size = UINT64_MAX;
            v = size - pos;
        } else {
            e.size = v;
            // Comparing with the remaining bytes avoids a sum that could overflow for a huge size.
            if (v > size - pos)
                return false;
        }
        if (is_master(e.id) && !ebml_parse(data + pos, (size_t)v, base + pos, &e.children))
            return false;
        pos += (size_t)v;
        out->push_back(std::move(e));
    }
    return true;
}

const ebml_element *ebml_find(const std::vector<ebml_element> &list, uint32_t id, int nth)
{
    // nth counts from 0 and drops only on a matching ID, as the second test is skipped for others.
    for (auto &e : list)
        if (e.id == id && nth-- == 0)
            return &e;
    return nullptr;
}

size_t ebml_count(const std::vector<ebml_element> &list, uint32_t id)
{
    size_t n = 0;
    for (auto &e : list)
        n += e.id == id;
    return n;
}

// Reads big-endian; an empty element gives 0.
uint64_t ebml_uint(const ebml_element &e)
{
    uint64_t v = 0;
    for (uint64_t i = 0; i < e.size; i++)
        v = v << 8 | e.data[i];
    return v;
}

int64_t ebml_sint(const ebml_element &e)
{
    uint64_t v = ebml_uint(e);
    // Extends the sign of short values: the single byte 0xFE becomes -2. Eight bytes already fill
    // the result, and a shift by 64 would be undefined.
    if (e.size > 0 && e.size < 8 && (e.data[0] & 0x80))
        v |= ~uint64_t(0) << (8 * e.size);
    return (int64_t)v;
}

std::string ebml_string(const ebml_element &e)
{
    return std::string((const char *)e.data, (size_t)e.size);
}
