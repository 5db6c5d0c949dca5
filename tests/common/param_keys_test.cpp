// Every key and alias of the option parser, with its "no" forms, against a
// wide set of values: valid, at the edges of their range and bad. Each case
// records the result and every field that differs from the defaults; the
// recorded table (param_keys_expected.inc) was written by this program from
// an earlier parser, so a rewrite of the parser is checked against what it
// did. With OVIK_WRITE_PARAM_KEYS=<file> the program writes the table of the
// parser it is linked with instead of comparing.
#include "common/base.h"
#include "common/cpu.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One recorded row, with members in the order the test writes them: name, value, result, changes.
// A null value means the option was given without one and differs from an empty string. The last
// member holds the text that changes() returns.
struct expected_case {
    const char *name, *value;
    int result;
    const char *changes;
};

// Rows are matched to inputs() by index alone, so adding, removing or reordering a key or value
// there means writing the table again.
const expected_case kExpected[] = {
#include "common/param_keys_expected.inc"
};

// Selects how field_text() reads and prints a member. The kind must suit the member's type, since
// the bytes are copied with no conversion: FIELD_FLOAT on an int would print a meaningless number.
enum field_kind { FIELD_INT, FIELD_FLAGS, FIELD_CPU, FIELD_FLOAT, FIELD_TEXT, FIELD_LIST };

// Describes a member by its place in the record, so that one table drives the printing, comparing
// and resetting of fields.
struct field {
    const char *name;
    field_kind kind;
    // The size is used for whole lists and for resetting; read() goes by the size of its own type
    // instead.
    size_t offset, size;
};

// The member's spelling becomes its name in the recorded table, so rc.i_qpmin is printed as
// "rc.i_qpmin" and renaming a member changes the rows that mention it. The null pointer is never
// dereferenced because sizeof does not evaluate its operand.
#define FIELD(kind, member) {#member, kind, offsetof(ovik_param, member), sizeof(((ovik_param *)nullptr)->member)}

// Every field the parser writes; the rest of the record is compared whole.
const field kFields[] = {
    FIELD(FIELD_CPU, cpu),
    FIELD(FIELD_INT, i_threads),
    FIELD(FIELD_INT, b_deterministic),
    FIELD(FIELD_INT, i_level_idc),
    FIELD(FIELD_INT, vui.i_sar_height),
    FIELD(FIELD_INT, vui.i_sar_width),
    FIELD(FIELD_INT, vui.i_overscan),
    FIELD(FIELD_INT, vui.i_vidformat),
    FIELD(FIELD_INT, vui.b_fullrange),
    FIELD(FIELD_INT, vui.i_colorprim),
    FIELD(FIELD_INT, vui.i_transfer),
    FIELD(FIELD_INT, vui.i_colmatrix),
    FIELD(FIELD_INT, vui.i_chromaloc),
    FIELD(FIELD_INT, i_fps_num),
    FIELD(FIELD_INT, i_fps_den),
    FIELD(FIELD_INT, i_ref_frames),
    FIELD(FIELD_INT, i_keyint),
    FIELD(FIELD_INT, i_keyint_min),
    FIELD(FIELD_INT, i_scenecut),
    FIELD(FIELD_INT, b_pre_scenecut),
    FIELD(FIELD_INT, i_bframes),
    FIELD(FIELD_INT, i_b_adapt),
    FIELD(FIELD_INT, i_b_bias),
    FIELD(FIELD_INT, b_pyramid),
    FIELD(FIELD_INT, b_deblock),
    FIELD(FIELD_INT, i_deblock_alpha),
    FIELD(FIELD_INT, i_deblock_beta),
    FIELD(FIELD_INT, b_cabac),
    FIELD(FIELD_INT, i_cabac_idc),
    FIELD(FIELD_INT, b_interlaced),
    FIELD(FIELD_INT, i_cqm),
    FIELD(FIELD_TEXT, psz_cqmfile),
    FIELD(FIELD_LIST, cqm4iy),
    FIELD(FIELD_LIST, cqm4ic),
    FIELD(FIELD_LIST, cqm4py),
    FIELD(FIELD_LIST, cqm4pc),
    FIELD(FIELD_LIST, cqm8iy),
    FIELD(FIELD_LIST, cqm8py),
    FIELD(FIELD_INT, i_log_level),
    FIELD(FIELD_TEXT, psz_dump_yuv),
    FIELD(FIELD_FLAGS, analyse.intra),
    FIELD(FIELD_FLAGS, analyse.inter),
    FIELD(FIELD_INT, analyse.b_8x8dct),
    FIELD(FIELD_INT, analyse.b_weightb),
    FIELD(FIELD_INT, analyse.i_direct),
    FIELD(FIELD_INT, analyse.i_direct_8x8),
    FIELD(FIELD_INT, analyse.i_chroma_qp_offset),
    FIELD(FIELD_INT, analyse.i_me),
    FIELD(FIELD_INT, analyse.i_me_range),
    FIELD(FIELD_INT, analyse.i_mvrange),
    FIELD(FIELD_INT, analyse.i_mvrange_thread),
    FIELD(FIELD_INT, analyse.i_subme),
    FIELD(FIELD_INT, analyse.b_chroma_me),
    FIELD(FIELD_INT, analyse.b_mixed_refs),
    FIELD(FIELD_INT, analyse.i_trellis),
    FIELD(FIELD_INT, analyse.b_fast_pskip),
    FIELD(FIELD_INT, analyse.b_dct_decimate),
    FIELD(FIELD_INT, analyse.i_nr),
    FIELD(FIELD_FLOAT, analyse.f_psy_rd),
    FIELD(FIELD_FLOAT, analyse.f_psy_trellis),
    FIELD(FIELD_INT, analyse.i_deadzone[0]),
    FIELD(FIELD_INT, analyse.i_deadzone[1]),
    FIELD(FIELD_INT, analyse.b_psnr),
    FIELD(FIELD_INT, analyse.b_ssim),
    FIELD(FIELD_INT, rc.i_method),
    FIELD(FIELD_INT, rc.i_qp_constant),
    FIELD(FIELD_INT, rc.i_qpmin),
    FIELD(FIELD_INT, rc.i_qpmax),
    FIELD(FIELD_INT, rc.i_qpstep),
    FIELD(FIELD_INT, rc.i_bitrate),
    FIELD(FIELD_FLOAT, rc.f_crf),
    FIELD(FIELD_FLOAT, rc.f_ratetol),
    FIELD(FIELD_INT, rc.i_vbv_maxrate),
    FIELD(FIELD_INT, rc.i_vbv_bufsize),
    FIELD(FIELD_FLOAT, rc.f_vbv_init),
    FIELD(FIELD_FLOAT, rc.f_ip_ratio),
    FIELD(FIELD_FLOAT, rc.f_pb_ratio),
    FIELD(FIELD_INT, rc.i_aq_mode),
    FIELD(FIELD_FLOAT, rc.f_aq_strength),
    FIELD(FIELD_INT, rc.b_stat_write),
    FIELD(FIELD_TEXT, rc.psz_stat_out),
    FIELD(FIELD_INT, rc.b_stat_read),
    FIELD(FIELD_TEXT, rc.psz_stat_in),
    FIELD(FIELD_FLOAT, rc.f_qcomp),
    FIELD(FIELD_FLOAT, rc.f_qblur),
    FIELD(FIELD_FLOAT, rc.f_cplxblur),
    FIELD(FIELD_TEXT, rc.psz_zones),
    FIELD(FIELD_INT, b_aud),
    FIELD(FIELD_INT, b_repeat_headers),
    FIELD(FIELD_INT, i_sps_id),
};

#undef FIELD

// Copies sizeof(T) bytes from the field's offset, so T must have the size of the member. Using
// memcpy avoids reading the record through a pointer of another type.
template <typename T> T read(const ovik_param &p, const field &f)
{
    T v;
    memcpy(&v, (const char *)&p + f.offset, sizeof(v));
    return v;
}

// The value of one field as text. The AltiVec flag of "asm" depends on the
// processor's probe and is left out (the parser tests check it); all else
// is the same on every host.
std::string field_text(const ovik_param &p, const field &f)
{
    // Only numbers are formatted here, and the longest of them need fewer than 20 characters.
    // Texts and lists are built as strings because their length is not bounded by this buffer.
    char buf[64];
    switch (f.kind) {
    case FIELD_INT:
        snprintf(buf, sizeof(buf), "%d", read<int>(p, f));
        return buf;
    case FIELD_FLAGS:
        // The # flag adds 0x to non-zero values only, so 0x113 prints as "0x113" and zero as "0".
        snprintf(buf, sizeof(buf), "%#x", read<uint32_t>(p, f));
        return buf;
    case FIELD_CPU:
        // changes() compares this text, so a parse that alters nothing but the masked bit counts
        // as no change.
        snprintf(buf, sizeof(buf), "%#x", read<uint32_t>(p, f) & ~OVIK_CPU_ALTIVEC);
        return buf;
    case FIELD_FLOAT:
        // Nine significant digits tell any two different floats apart, so comparing the text loses
        // nothing. It also handles nan, which as a number would not even equal itself.
        snprintf(buf, sizeof(buf), "%.9g", (double)read<float>(p, f));
        return buf;
    case FIELD_TEXT: {
        const char *s = read<const char *>(p, f);
        // The quotes keep a null pointer apart from a string that reads null, which prints as
        // 'null'.
        return s ? std::string("'") + s + "'" : "null";
    }
    case FIELD_LIST: {
        std::string s;
        // The entries are single bytes, so the field's size is also its number of entries: 16 or
        // 64.
        const uint8_t *list = (const uint8_t *)&p + f.offset;
        for (size_t i = 0; i < f.size; i++)
            s += (i ? "," : "") + std::to_string(list[i]);
        return s;
    }
    }
    // Reached only by a kind without a case above, since each case returns.
    return "?";
}

// "field=value" for each field that differs from the defaults; text fields
// differ when they point elsewhere (the parser stores copies).
std::string changes(const ovik_param &got, const ovik_param &defaults)
{
    // Changes appear in the order of kFields, not in the order the parser made them, so reordering
    // that table alters the recorded text. If only the two deblocking offsets moved, the result
    // would be "i_deblock_alpha=-2 i_deblock_beta=-1"; with no change it is empty.
    std::string out;
    for (const field &f : kFields) {
        // Comparing addresses also catches an option set to the very text it has by default, which
        // a comparison of contents would miss.
        bool differs = f.kind == FIELD_TEXT ? read<const char *>(got, f) != read<const char *>(defaults, f)
                                            : field_text(got, f) != field_text(defaults, f);
        if (differs)
            out += (out.empty() ? "" : " ") + std::string(f.name) + "=" + field_text(got, f);
    }
    return out;
}

// The record with every listed field back at its default: what remains
// must equal the defaults byte for byte.
void reset_listed(ovik_param *p, const ovik_param &defaults)
{
    // A field missing from kFields keeps its parsed value here and makes the later memcmp fail,
    // which is the sign that the table needs a new entry.
    for (const field &f : kFields)
        memcpy((char *)p + f.offset, (const char *)&defaults + f.offset, f.size);
}

// Every key and alias the parser knows, '-' spelt as the parser matches it.
const char *const kKeys[] = {
    "asm", "threads", "deterministic", "n-deterministic", "level", "level-idc", "sar", "overscan", "videoformat",
    "fullrange", "colorprim", "transfer", "colormatrix", "chromaloc", "fps", "ref", "frameref", "keyint",
    "min-keyint", "keyint-min", "scenecut", "pre-scenecut", "bframes", "b-adapt", "b-bias", "b-pyramid", "nf",
    "filter", "deblock", "cabac", "cabac-idc", "interlaced", "cqm", "cqmfile", "cqm4", "cqm8", "cqm4i", "cqm4p",
    "cqm4iy", "cqm4ic", "cqm4py", "cqm4pc", "cqm8i", "cqm8p", "log", "dump-yuv", "analyse", "partitions",
    "8x8dct", "weightb", "weight-b", "direct", "direct-pred", "direct-8x8", "chroma-qp-offset", "me", "merange",
    "me-range", "mvrange", "mv-range", "mvrange-thread", "mv-range-thread", "subme", "subq", "psy-rd",
    "chroma-me", "mixed-refs", "trellis", "fast-pskip", "dct-decimate", "deadzone-inter", "deadzone-intra", "nr",
    "bitrate", "qp", "qp-constant", "crf", "qpmin", "qp-min", "qpmax", "qp-max", "qpstep", "qp-step", "ratetol",
    "vbv-maxrate", "vbv-bufsize", "vbv-init", "ipratio", "ip-factor", "pbratio", "pb-factor", "aq-mode",
    "aq-strength", "pass", "stats", "qcomp", "qblur", "cplxblur", "cplx-blur", "zones", "psnr", "ssim", "aud",
    "sps-id", "global-header", "repeat-headers",
};

// Values tried with every key: flags, integers in every base and at the
// edges of int, reals, pairs and words that no key takes.
const char *const kValues[] = {
    nullptr, "", "=", "=1", "0", "1", "-1", "2", "7", "true", "false", "yes", "no", "TRUE", "maybe", "auto",
    "0x10", "010", "08", " 12", "12 ", "+3", "2147483647", "2147483648", "-2147483648", "-2147483649",
    "4294967295", "99999999999999999999", "1.5", "-0.5", "4.05", "6", "1e39", "1e300", "-1e300", "nan", "inf",
    "-inf", "infinite", "16:11", "-2/3", "3,4", "2:x", "30000/1001", "1/0", "abc",
};

// Gives n comma-separated numbers counting up from first, then the tail. The wrap keeps them
// within 1 to 255 and skips 0: 65 numbers from 200 run up to 255 and go on with 1 to 9.
std::string list_text(int n, int first, const char *tail = "")
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string((first + i - 1) % 255 + 1);
    return s + tail;
}

// Values meaningful to some keys only: words of the name tables, matrix
// lists, the special forms of pairs.
std::vector<std::string> extra_values(const std::string &key)
{
    std::vector<std::string> v;
    // Adds each word as spelt and in upper case, up to the table's null end mark. Empty entries
    // only hold an index and are skipped. A word already in upper case, such as "GBR", is added
    // twice, which does no harm because cases are matched by position.
    auto words = [&v](const char *const *names) {
        for (int i = 0; names[i]; i++)
            if (names[i][0]) {
                v.push_back(names[i]);
                std::string upper = names[i];
                // The cast is needed because toupper is undefined for negative values other than
                // EOF, and plain char may be signed.
                for (char &c : upper)
                    c = (char)toupper((unsigned char)c);
                v.push_back(upper);
            }
    };
    // Keys are matched by their exact spelling here, and one without a branch gets no extra
    // values. "cqm" must come before the prefix test further down, which would otherwise take it
    // as well.
    if (key == "me")
        words(ovik_motion_est_names);
    else if (key == "direct" || key == "direct-pred")
        words(ovik_direct_pred_names);
    else if (key == "overscan")
        words(ovik_overscan_names);
    else if (key == "videoformat")
        words(ovik_vidformat_names);
    else if (key == "fullrange")
        words(ovik_fullrange_names);
    else if (key == "colorprim")
        words(ovik_colorprim_names);
    else if (key == "transfer")
        words(ovik_transfer_names);
    else if (key == "colormatrix")
        words(ovik_colmatrix_names);
    else if (key == "asm")
        v = {"Altivec", "altivec,cache64", "SSE2,,CACHE32,", "sse4.1,bogus", "0xFFFFFFFB", "4x", ","};
    else if (key == "analyse" || key == "partitions")
        v = {"all", "none", "i4x4", "i8x8", "p8x8", "p4x4", "b8x8", "i4x4,p8x8,b8x8", "p4x4all"};
    else if (key == "cqm")
        v = {"flat", "jvt", "myflat.cfg", "jvtx", "matrices.cfg"};
    else if (key.compare(0, 3, "cqm") == 0 && key != "cqmfile") {
        // Lengths just below, at and just above the 16 entries of a 4x4 list and the 64 of an 8x8
        // list. Each of these keys gets all six, so it also sees lists meant for the other size.
        for (int n : {15, 16, 17, 63, 64, 65}) {
            v.push_back(list_text(n, 1));
            v.push_back(list_text(n, 200));
        }
        // Fifteen numbers and a final comma, so the sixteenth entry is there but empty.
        v.push_back(list_text(15, 1, ","));
        // This list and the two after it have 64 entries, so the length is right and only the
        // contents are unusual: 256 does not fit a byte, the next has a zero as its third entry,
        // and the last has blanks and stray characters around its first three numbers.
        v.push_back("256," + list_text(63, 1));
        v.push_back("1,2,0," + list_text(61, 1));
        v.push_back(" 1x, 2 ,3;," + list_text(61, 4));
    } else if (key == "sar")
        v = {"16/11", "16x11", "-1:-1", "1:", ":1", "1: 2", "99999999999:1"};
    else if (key == "fps")
        v = {"23.976", "29.97", "50/2", "30000/1001x", "99999999999/1", "1/99999999999", "0.0005"};
    else if (key == "deblock" || key == "filter")
        v = {"-2:-1", "3,4", "5:", "1:99999999999", "-6,x"};
    else if (key == "psy-rd")
        v = {"0.5:0.25", "0.75,0.5", "1:", "x:1", "1e39:1e39"};
    else if (key == "level" || key == "level-idc")
        v = {"1b", "1.3", "4,1", "5.15", "5.9999", "6.0", "41", "0.05"};
    else if (key == "threads")
        v = {"autox", "AUTO"};
    else if (key == "ratetol")
        v = {"inf", "infx", "info", "in"};
    return v;
}

// One call to make. The flag is needed because a std::string cannot be null, and the strings are
// owned because many names are put together on the fly.
struct parse_input {
    std::string name;
    bool has_value;
    std::string value;
};

// Builds the cases in a fixed order, which is what ties them to the recorded rows. A key without
// extra values or hyphens, such as "qp", gives 65: 46 common values, 18 with a "no" prefix and one
// capitalised. A hyphen adds three more.
std::vector<parse_input> inputs()
{
    std::vector<parse_input> out;
    auto add = [&out](const std::string &name, const char *value) {
        out.push_back({name, value != nullptr, value ? value : ""});
    };
    for (const char *key : kKeys) {
        std::string k = key;
        for (const char *value : kValues)
            add(k, value);
        for (const std::string &value : extra_values(k))
            add(k, value.c_str());
        // The prefix without a separator explains the key "n-deterministic": put together they
        // spell "non-deterministic".
        for (const char *prefix : {"no-", "no", "no_"})
            for (const char *value : {(const char *)nullptr, "1", "0", "false", "x", "7"})
                add(prefix + k, value);
        std::string underscored = k;
        for (char &c : underscored)
            if (c == '-')
                c = '_';
        // Without a hyphen the name would be unchanged, and these cases would only repeat earlier
        // ones.
        if (underscored != k)
            for (const char *value : {(const char *)nullptr, "1", "5"})
                add(underscored, value);
        std::string upper = k;
        // A leading digit stays as it is, so "8x8dct" is simply tried again with "1".
        upper[0] = (char)toupper((unsigned char)upper[0]);
        add(upper, "1");
    }
    // Names that do not come from the key list: bare and doubled prefixes, stray blanks and
    // hyphens, and a name with its value attached.
    for (const char *name : {"", "no", "no-", "-", "bogus", "nono-cabac", "no-no-cabac", "cabac ", " cabac",
                             "-cabac", "non-deterministic", "no-non-deterministic", "nodeterministic", "qp=1"})
        for (const char *value : {(const char *)nullptr, "1", "0"})
            add(name, value);
    return out;
}

// Writes a string as a C++ literal, so that the output can be included as source. Null becomes the
// bare word nullptr, distinct from "". Only quotes and backslashes are escaped, so a case must not
// contain a line break.
std::string quoted(const char *s)
{
    if (!s)
        return "nullptr";
    std::string out = "\"";
    for (const char *c = s; *c; c++) {
        if (*c == '"' || *c == '\\')
            out += '\\';
        out += *c;
    }
    return out + "\"";
}

} // namespace

// Each case parses into its own copy of the defaults, so no case sees the effect of an earlier
// one. The result and the changed fields are then either written as a row or compared with the
// recorded one.
TEST(ParamKeys, EveryKeyAsRecorded)
{
    std::vector<parse_input> in = inputs();
    const char *write_to = getenv("OVIK_WRITE_PARAM_KEYS");
    FILE *out = write_to ? fopen(write_to, "w") : nullptr;
    if (write_to) {
        // Stops the test if the file cannot be opened. The length check is left to the other
        // branch, so a new table can be written after the number of cases has changed.
        ASSERT_NE(out, nullptr) << write_to;
        fprintf(out, "// name, value, result, fields changed: written by common_param_keys_test "
                     "(OVIK_WRITE_PARAM_KEYS)\n");
    } else {
        // Must be an ASSERT: the loop indexes kExpected by case number and would run past its end
        // if there were more cases than rows.
        ASSERT_EQ(in.size(), sizeof(kExpected) / sizeof(kExpected[0])) << "cases and recorded table differ in length";
    }

    // Filled once and shared by all cases, so an untouched text field keeps the same address in
    // each copy, as the pointer comparison in changes() requires.
    ovik_param defaults;
    ovik_param_default(&defaults);
    for (size_t i = 0; i < in.size(); i++) {
        const char *value = in[i].has_value ? in[i].value.c_str() : nullptr;
        ovik_param got;
        // Copies padding as well, which plain assignment does not promise and the byte comparison
        // below needs.
        memcpy(&got, &defaults, sizeof(got));
        int result = ovik_param_parse(&got, in[i].name.c_str(), value);
        std::string changed = changes(got, defaults);
        ovik_param rest;
        // The reset works on a second copy, so the parsed record stays whole.
        memcpy(&rest, &got, sizeof(rest));
        reset_listed(&rest, defaults);
        // Serves both as the row to be written and as the message of a failed check, so a failure
        // shows what the table would have to contain.
        std::string line = "{" + quoted(in[i].name.c_str()) + ", " + quoted(value) + ", " + std::to_string(result) +
                           ", " + quoted(changed.c_str()) + "},";
        // Also checked while writing, but a failure does not keep the row out of the file.
        EXPECT_EQ(memcmp(&rest, &defaults, sizeof(rest)), 0) << line << ": a field outside the list changed";
        if (out) {
            fprintf(out, "%s\n", line.c_str());
            continue;
        }
        const expected_case &e = kExpected[i];
        // A different name means that the order has shifted and later rows would be compared with
        // the wrong cases, so the test stops here. The value is checked the same way, with null
        // and empty kept apart.
        ASSERT_EQ(in[i].name, e.name) << "case " << i;
        ASSERT_EQ(value == nullptr, e.value == nullptr) << line;
        if (value) {
            ASSERT_STREQ(value, e.value) << line;
        }
        // From here on the case is known to match its row, so a mismatch is reported and the run
        // goes on to show the others.
        EXPECT_EQ(result, e.result) << line;
        EXPECT_EQ(changed, e.changes) << line;
    }
    if (out)
        fclose(out);
}

// Calls that the table cannot cover, since its cases always pass a record and a name. A null in
// either place must return -1, even with a key and value that also occur in the lists above.
TEST(ParamKeys, NullRecordAndName)
{
    ovik_param p;
    ovik_param_default(&p);
    EXPECT_EQ(ovik_param_parse(nullptr, "cabac", "1"), -1);
    EXPECT_EQ(ovik_param_parse(&p, nullptr, "1"), -1);
    EXPECT_EQ(ovik_param_parse(nullptr, nullptr, nullptr), -1);
}
