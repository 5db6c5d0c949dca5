/*
 * Tests the command-line front end, from the option words to the opened files, and its helpers for
 * resolutions, qpfiles and progress text. Most tests go through parse, which builds an argv and
 * captures the output; startup continues from there to open the input and then the output, and
 * close_files releases what was opened. Messages are mostly compared in full, so a change of
 * wording fails here too. The chosen reader and writer are seen through function pointers outside
 * cli_state, so a case has to run startup before it looks at them.
 */
#include "cli.h"
#include "support/frontend_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Runs the option reading on a command line (the program name is added).
int parse(const std::vector<std::string> &args, cli_state *s, std::string *err = nullptr,
          std::string *out = nullptr)
{
    std::vector<std::string> words = {"ovik"};
    words.insert(words.end(), args.begin(), args.end());
    // The state keeps pointers into the words: they live until the next call.
    static std::vector<std::vector<char>> store;
    // This frees the words of the previous call, so text pointers that an earlier cli_state took
    // from its argv must not be read after the next parse.
    store.clear();
    store.reserve(words.size());
    // The + 1 copies the terminating NUL as well. Each word gets a writable buffer because argv
    // holds plain char pointers.
    for (auto &w : words)
        store.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
    std::vector<char *> argv;
    for (auto &w : store)
        argv.push_back(w.data());
    // C programs may rely on argv[argc] being null. The count passed below leaves this entry out.
    argv.push_back(nullptr);
    // Standard error is captured even when the caller passes no err, which keeps expected messages
    // out of the test log. Standard output is captured only on request.
    CaptureStderr();
    if (out)
        CaptureStdout();
    int r = cli_parse_options((int)words.size(), argv.data(), s);
    if (out)
        *out = GetCapturedStdout();
    // The capture must be ended on every call, wanted or not, because the test library allows one
    // capture per stream at a time.
    std::string e = GetCapturedStderr();
    if (err)
        *err = e;
    return r;
}

// Start-up up to open input and output (which the program opens later, at
// its first frame); returns the result of the step that stopped, with
// everything written to stderr.
int startup(const std::vector<std::string> &args, cli_state *s, std::string *err)
{
    // Any nonzero result stops here, both -1 for an error and 1 for help or version, so no file is
    // opened after either. The err pointer must not be null, as text is appended to it below.
    int r = parse(args, s, err);
    if (r)
        return r;
    CaptureStderr();
    r = cli_open_files(s);
    if (r == 0)
        r = cli_open_output(s);
    *err += GetCapturedStderr();
    return r;
}

// Handles that are null are skipped, so this also fits a start-up that stopped half way. The reset
// at the end makes a second call on the same state do nothing.
void close_files(cli_state *s)
{
    if (s->opt.in_handle)
        p_close_infile(s->opt.in_handle);
    if (s->opt.out_handle)
        p_close_outfile(s->opt.out_handle);
    if (s->opt.qpfile)
        fclose(s->opt.qpfile);
    s->opt = cli_options{};
}

// The text fields hold copies: compare them as texts, then take them out so
// that the rest of the record compares byte for byte.
void expect_same_param(ovik_param a, ovik_param b, const std::string &what)
{
    // The two lists must name the same fields in the same order, and the loop count must match
    // their length. The records are passed by value, so clearing the fields leaves the caller's
    // pointers alone.
    char **fa[] = {&a.psz_cqmfile, &a.psz_dump_yuv, &a.rc.psz_stat_out, &a.rc.psz_stat_in, &a.rc.psz_zones};
    char **fb[] = {&b.psz_cqmfile, &b.psz_dump_yuv, &b.rc.psz_stat_out, &b.rc.psz_stat_in, &b.rc.psz_zones};
    for (int i = 0; i < 5; i++) {
        // A std::string cannot be built from a null pointer, so an unset field is compared as a
        // marker text.
        EXPECT_EQ(std::string(*fa[i] ? *fa[i] : "(none)"), std::string(*fb[i] ? *fb[i] : "(none)")) << what;
        *fa[i] = *fb[i] = nullptr;
    }
    // This compares raw bytes, pointers included. A text field added to ovik_param has to join the
    // lists above, or two records holding equal texts in separate copies would differ by address.
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0) << what;
}

// The values run through a cycle of seven: list_of(16, 17) gives 17 to 23 twice and then 17, 18.
// Since 7 is no multiple of a row of 4 or 8, neighbouring rows differ and a shifted matrix would
// show.
std::string list_of(int n, int v)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string(v + i % 7);
    return s;
}

// A value each option with an argument accepts, unlike its default.
std::map<std::string, std::string> option_values()
{
    // EveryOptionReachesTheParser requires an entry here for each option with an argument that it
    // does not skip, so a new one fails until it gets a value. A key that matches no option goes
    // unnoticed, because the walk follows the option table.
    return {
        {"bitrate", "1000"}, {"bframes", "3"}, {"b-adapt", "2"}, {"b-bias", "10"}, {"min-keyint", "10"},
        {"keyint", "100"}, {"scenecut", "20"}, {"filter", "1:1"}, {"deblock", "-1:-2"}, {"qp", "30"},
        {"qpmin", "5"}, {"qpmax", "40"}, {"qpstep", "3"}, {"crf", "22.5"}, {"ref", "3"}, {"asm", "0"},
        {"sar", "4:3"}, {"fps", "30000/1001"}, {"analyse", "p8x8,b8x8"}, {"partitions", "all"},
        {"direct", "temporal"}, {"direct-8x8", "0"}, {"me", "umh"}, {"merange", "24"}, {"mvrange", "128"},
        {"mvrange-thread", "8"}, {"subme", "7"}, {"psy-rd", "0.5:0.2"}, {"trellis", "1"}, {"aq-strength", "0.5"},
        {"aq-mode", "0"}, {"deadzone-inter", "10"}, {"deadzone-intra", "5"}, {"level", "3.1"},
        {"ratetol", "2.0"}, {"vbv-maxrate", "2000"}, {"vbv-bufsize", "1000"}, {"vbv-init", "0.5"},
        {"ipratio", "1.2"}, {"pbratio", "1.1"}, {"chroma-qp-offset", "2"}, {"pass", "1"}, {"stats", "s.log"},
        {"qcomp", "0.5"}, {"qblur", "0.3"}, {"cplxblur", "10"}, {"zones", "0,10,q=20"}, {"threads", "2"},
        {"dump-yuv", "d.yuv"}, {"sps-id", "3"}, {"nr", "100"}, {"cqm", "jvt"}, {"cqmfile", "m.cqm"},
        {"cqm4", list_of(16, 17)}, {"cqm4i", list_of(16, 18)}, {"cqm4iy", list_of(16, 19)},
        {"cqm4ic", list_of(16, 20)}, {"cqm4p", list_of(16, 21)}, {"cqm4py", list_of(16, 22)},
        {"cqm4pc", list_of(16, 23)}, {"cqm8", list_of(64, 24)}, {"cqm8i", list_of(64, 25)},
        {"cqm8p", list_of(64, 26)}, {"overscan", "crop"}, {"videoformat", "pal"}, {"fullrange", "on"},
        {"colorprim", "bt709"}, {"transfer", "bt709"}, {"colormatrix", "bt709"}, {"chromaloc", "2"},
    };
}

// These are skipped in the walk over the option table, which compares against ovik_param_parse
// called directly. Several of them are checked in OptionsMainHandles and HelpAndVersion instead.
const std::set<std::string> main_options = {"help",   "longhelp", "version", "frames",  "seek",     "output",
                                            "qpfile", "thread-input", "quiet", "verbose", "progress", "visualize"};

} // namespace

// Checks the long table and the short string against each other, so that neither can be changed
// alone without a failure.
TEST(Cli, OptionTableShape)
{
    int n = 0;
    std::set<std::string> names;
    for (; long_options[n].name; n++) {
        // The insert reports false for a name already seen, which catches duplicates.
        EXPECT_TRUE(names.insert(long_options[n].name).second) << long_options[n].name;
        EXPECT_EQ(long_options[n].flag, nullptr);
        int v = long_options[n].val;
        // An entry has no short form (0), a code of its own from 256 to 263, or a letter of the
        // short string. Codes from 256 up lie outside the range of a character and cannot clash
        // with a letter.
        EXPECT_TRUE(v == 0 || (v >= 256 && v <= 263) || strchr(short_options, v)) << long_options[n].name;
    }
    // The exact count makes every added or removed option a deliberate change here as well.
    EXPECT_EQ(n, 100);
    // Every letter of the short string has an entry with the same argument need.
    for (const char *p = short_options; *p; p++) {
        if (*p == ':')
            continue;
        // A colon after a letter marks a required argument. For the last letter p[1] may be the
        // terminating NUL, which counts as no argument.
        bool takes = p[1] == ':';
        int i = 0;
        while (long_options[i].name && long_options[i].val != *p)
            i++;
        // The search stops at the first entry with the letter, or at the end entry with its null
        // name. The assertion has to end the test in that second case, before has_arg is compared.
        ASSERT_NE(long_options[i].name, nullptr) << *p;
        EXPECT_EQ(long_options[i].has_arg, takes ? required_argument : no_argument) << *p;
    }
}

// Shows that an option given on the command line leaves the same parameters as calling
// ovik_param_parse on the defaults. It checks that name and value arrive unchanged, not what the
// option means.
TEST(Cli, EveryOptionReachesTheParser)
{
    auto values = option_values();
    for (int i = 0; long_options[i].name; i++) {
        std::string name = long_options[i].name;
        if (main_options.count(name))
            continue;
        bool takes = long_options[i].has_arg == required_argument;
        // This check also guards the lookup below, since operator[] would quietly insert an empty
        // value for a missing name.
        ASSERT_EQ(takes, values.count(name) == 1) << name;
        std::string value = takes ? values[name] : "";
        cli_state s;
        std::string err;
        // The output and input names are there because a command line without them is refused,
        // whatever its options.
        std::vector<std::string> args = {takes ? "--" + name + "=" + value : "--" + name, "-o", "x.264", "in.yuv"};
        ASSERT_EQ(parse(args, &s, &err), 0) << name << ": " << err;
        ovik_param expected;
        ovik_param_default(&expected);
        // An option without an argument is passed as a null value, not as empty text.
        ASSERT_EQ(ovik_param_parse(&expected, name.c_str(), takes ? value.c_str() : nullptr), 0) << name;
        expect_same_param(s.param, expected, name);
        // An argument may also be the next word.
        if (takes) {
            // A required argument takes the next word even if that begins with a dash, as the
            // value -1:-2 for deblock does.
            ASSERT_EQ(parse({"--" + name, value, "-o", "x.264", "in.yuv"}, &s, &err), 0) << name << ": " << err;
            expect_same_param(s.param, expected, name + " as two words");
        }
    }
    // A short letter reaches the first entry with that letter.
    struct { std::vector<std::string> args; const char *name; const char *value; } letters[] = {
        {{"-8"}, "8x8dct", nullptr},      {{"-A", "all"}, "partitions", "all"}, {{"-B", "500"}, "bitrate", "500"},
        {{"-b", "2"}, "bframes", "2"},    {{"-f", "1:2"}, "deblock", "1:2"},    {{"-I", "60"}, "keyint", "60"},
        {{"-i", "5"}, "min-keyint", "5"}, {{"-m", "3"}, "subme", "3"},          {{"-p", "1"}, "pass", "1"},
        {{"-q", "20"}, "qp", "20"},       {{"-r", "2"}, "ref", "2"},            {{"-t", "2"}, "trellis", "2"},
        {{"-w"}, "weightb", nullptr},     {{"-q20"}, "qp", "20"},
    };
    // The table holds both a separate value (-q 20) and one joined to its letter (-q20). Each
    // expected record is built from the long name that the letter should stand for.
    for (auto &l : letters) {
        cli_state s;
        std::vector<std::string> args = l.args;
        args.insert(args.end(), {"-o", "x.264", "in.yuv"});
        ASSERT_EQ(parse(args, &s), 0) << l.name;
        ovik_param expected;
        ovik_param_default(&expected);
        ovik_param_parse(&expected, l.name, l.value);
        expect_same_param(s.param, expected, l.args[0]);
    }
    // Long names may be shortened to any unambiguous prefix.
    cli_state s;
    // No other long name begins with keyi, so the prefix is accepted. OptionErrors holds the
    // opposite case, where --b fits several names.
    ASSERT_EQ(parse({"--keyi", "77", "-o", "x.264", "in.yuv"}, &s), 0);
    EXPECT_EQ(s.param.i_keyint, 77);
}

TEST(Cli, OptionsMainHandles)
{
    cli_state s;
    std::string err;
    std::string qp = scratch_path("q.txt");
    // The qpfile must exist beforehand, because option reading itself opens it; no frame is read
    // in this test.
    write_text(qp, "0 I 20\n");
    // Mixes both ways of giving a value with three plain words: the input, the resolution and one
    // more that is accepted without a message. The scenecut option follows the qpfile on purpose,
    // so that its value is the one that stays.
    ASSERT_EQ(parse({"--frames", "12", "--seek=3", "--qpfile", qp, "--thread-input", "--progress", "--visualize",
                     "--scenecut", "10", "-o", "out.264", "in.yuv", "352x288", "extra"},
                    &s, &err),
              0);
    // The whole text is compared, so this also shows that the other options and the extra word
    // print nothing.
    EXPECT_EQ(err, "ovik [warning]: not compiled with visualization support\n");
    EXPECT_EQ(s.param.i_frame_total, 12);
    EXPECT_EQ(s.opt.i_seek, 3);
    EXPECT_NE(s.opt.qpfile, nullptr);
    // The qpfile switches scene cuts and adaptive B-frames off; a later option
    // still changes them.
    EXPECT_EQ(s.param.i_b_adapt, 0);
    EXPECT_EQ(s.param.i_scenecut, 10);
    EXPECT_EQ(s.b_thread_input, 1);
    EXPECT_EQ(s.opt.b_progress, 1);
    EXPECT_STREQ(s.psz_input, "in.yuv");
    EXPECT_STREQ(s.psz_resolution, "352x288");
    EXPECT_STREQ(s.psz_output, "out.264");
    // Closes the qpfile and clears the options before the same state is used again, so b_progress
    // below starts from zero.
    close_files(&s);

    // The later of --quiet and --verbose wins; verbose output hides the progress line.
    ASSERT_EQ(parse({"--quiet", "-v", "--progress", "-o", "x", "in"}, &s), 0);
    EXPECT_EQ(s.param.i_log_level, OVIK_LOG_DEBUG);
    EXPECT_EQ(s.opt.b_progress, 0);
    ASSERT_EQ(parse({"-v", "--quiet", "--progress", "-o", "x", "in"}, &s), 0);
    EXPECT_EQ(s.param.i_log_level, OVIK_LOG_NONE);
    // Quiet lowers the log level but leaves the progress line on, unlike verbose above.
    EXPECT_EQ(s.opt.b_progress, 1);
    // Text that is no number gives 0; numbers beyond the int range saturate.
    ASSERT_EQ(parse({"--frames", "many", "-o", "x", "in"}, &s), 0);
    EXPECT_EQ(s.param.i_frame_total, 0);
    // Both values would look plausible if they were merely cut to 32 bits: 99999999999 would
    // become 1215752191, and -2147483649 would become INT_MAX instead of INT_MIN.
    ASSERT_EQ(parse({"--frames", "99999999999", "--seek", "-2147483649", "-o", "x", "in"}, &s), 0);
    EXPECT_EQ(s.param.i_frame_total, INT_MAX);
    EXPECT_EQ(s.opt.i_seek, INT_MIN);
    ASSERT_EQ(parse({"--seek", "2147483648", "-o", "x", "in"}, &s), 0);
    EXPECT_EQ(s.opt.i_seek, INT_MAX);
}

TEST(Cli, OptionErrors)
{
    std::string qp_missing = scratch_path("absent-qpfile.txt");
    // The order of checks shows in these cases. A bad value before --help is reported instead of
    // the help, and with both names missing the input is the one named. MP4 output is refused
    // while options are read, whatever the case of the extension.
    struct { std::vector<std::string> args; int result; std::string err; } cases[] = {
        {{"-q", "abc", "-o", "x", "in"}, -1, "ovik [error]: invalid argument: qp = abc\n"},
        {{"--qp=abc", "--help", "-o", "x", "in"}, -1, "ovik [error]: invalid argument: qp = abc\n"},
        {{"--bogus", "-o", "x", "in"}, -1, "ovik: unrecognized option '--bogus'\n"},
        {{"-o", "x", "in", "--qp"}, -1, "ovik: option '--qp' requires an argument\n"},
        {{"-Z", "-o", "x", "in"}, -1, "ovik: invalid option -- 'Z'\n"},
        {{"--b", "1", "-o", "x", "in"}, -1, ""}, // ambiguous: the scanner's own message, checked below
        {{}, -1, "ovik [error]: No input file. Run ovik --help for a list of options.\n"},
        {{"-o", "x"}, -1, "ovik [error]: No input file. Run ovik --help for a list of options.\n"},
        {{"in.yuv"}, -1, "ovik [error]: No output file. Run ovik --help for a list of options.\n"},
        {{"-o", "x.mp4", "in"}, -1, "ovik [error]: not compiled with MP4 output support\n"},
        {{"-o", "X.MP4", "in"}, -1, "ovik [error]: not compiled with MP4 output support\n"},
        {{"--qpfile", qp_missing, "-o", "x", "in"}, -1, "ovik [error]: can't open `" + qp_missing + "'\n"},
        {{"--qpfile", OVIK_TEST_DATA, "-o", "x", "in"}, -1, "ovik [error]: can't open `" OVIK_TEST_DATA "'\n"},
    };
    // Each case gets a fresh state, so nothing set by an earlier failure can affect the next one.
    for (auto &c : cases) {
        cli_state s;
        std::string err;
        EXPECT_EQ(parse(c.args, &s, &err), c.result) << err;
        // An empty expected text marks the ambiguous prefix, for which only the start of the
        // message is looked for. It does not stand for a case without a message.
        if (c.err.empty())
            EXPECT_NE(err.find("ovik: option '--b' is ambiguous"), std::string::npos) << err;
        else
            EXPECT_EQ(err, c.err);
        close_files(&s);
    }
}

// Help and version return 1, which stops start-up without being an error. Their text goes to
// standard output, so these calls ask parse to capture that as well.
TEST(Cli, HelpAndVersion)
{
    cli_state s;
    std::string err, out;
    EXPECT_EQ(parse({"-V"}, &s, &err, &out), 1);
    EXPECT_EQ(out, "ovik 0.65.x\n");

    std::string shorthelp, longhelp;
    EXPECT_EQ(parse({"--help"}, &s, &err, &shorthelp), 1);
    // Options before the help do not change the values it shows.
    EXPECT_EQ(parse({"--qp", "30", "--keyint", "99", "--longhelp"}, &s, &err, &longhelp), 1);
    // The err text is replaced by each parse, so this looks at the long help call only.
    EXPECT_EQ(err, "");
    ovik_param d;
    ovik_param_default(&d);
    const std::string head = "ovik core:65\n"
                             "Syntax: ovik [options] -o outfile infile [widthxheight]\n"
                             "\n"
                             "Infile can be raw YUV 4:2:0 (in which case resolution is required),\n"
                             "  or YUV4MPEG 4:2:0 (*.y4m),\n"
                             "  or AVI or Avisynth if compiled with AVIS support (no).\n"
                             "Outfile type is selected by filename:\n"
                             " .264 -> Raw bytestream\n"
                             " .mkv -> Matroska\n"
                             " .mp4 -> MP4 if compiled with GPAC support (no)\n"
                             "\n"
                             "Options:\n"
                             "\n"
                             "  -h, --help                  List the more commonly used options\n"
                             "      --longhelp              List all options\n"
                             "\n"
                             "Frame-type options:\n"
                             "\n"
                             "  -I, --keyint <integer>      Maximum GOP size [250]\n";
    // Taking a prefix no longer than the expected head makes a mismatch print just the two heads,
    // not the entire help.
    EXPECT_EQ(shorthelp.substr(0, head.size()), head);
    EXPECT_EQ(longhelp.substr(0, head.size()), head);
    // Lines of both forms: padding to 30 columns, two blanks past it,
    // continuation lines, values from the defaults.
    const char *both[] = {
        "  -q, --qp <integer>          Set QP (0=lossless) [26]\n",
        "      --vbv-bufsize <integer> Enable CBR and set size of the VBV buffer (kbit) [0]\n",
        "      --aq-strength <float>   Reduces blocking and blurring in flat and\n"
        "                              textured areas. [1.0]\n"
        "                                  - 0.5: weak AQ\n"
        "                                  - 1.5: strong AQ\n"
        "\n"
        "  -p, --pass <1|2|3>          Enable multipass ratecontrol\n",
        "      --stats <string>        Filename for 2 pass stats [\"ovik_2pass.log\"]\n",
        "      --ipratio <float>       QP factor between I and P [1.40]\n",
        "      --direct <string>       Direct MV prediction mode [\"spatial\"]\n",
        "      --me <string>           Integer pixel motion estimation method [\"hex\"]\n",
        "      --psy-rd                Strength of psychovisual optimization [\"1.0:0.0\"]\n",
        "  -f, --deblock <alpha:beta>  Loop filter AlphaC0 and Beta parameters [0:0]\n",
        "  -8, --8x8dct                Adaptive spatial transform size\n",
        "      --thread-input          Run Avisynth in its own thread\n",
    };
    for (const char *l : both) {
        EXPECT_NE(shorthelp.find(l), std::string::npos) << l;
        EXPECT_NE(longhelp.find(l), std::string::npos) << l;
    }
    // The long help words these places differently, so finding one of these lines there would mean
    // that the two forms were mixed.
    const char *short_only[] = {
        "                                  - dia, hex, umh\n",
        "                                  decision quality: 1=fast, 9=best.\n",
    };
    // The chroma-qp-offset line shows the overflow case: its option text takes 34 columns, past
    // the 30 of the description column, and is followed by two blanks. The shorter min-keyint line
    // is padded to column 30.
    const char *long_only[] = {
        "  -i, --min-keyint <integer>  Minimum GOP size [25]\n",
        "      --chroma-qp-offset <integer>  QP difference between chroma and luma [0]\n",
        "      --zones <zone0>/<zone1>/...  Tweak the bitrate of some regions of the video\n"
        "                              Each zone is of the form\n"
        "                                  <start frame>,<end frame>,<option>\n"
        "                                  where <option> is either\n"
        "                                      q=<integer> (force QP)\n"
        "                                  or  b=<float> (bitrate multiplier)\n",
        "                                  - tesa: hadamard exhaustive search (slow)\n",
        "      --cqm4i, --cqm4p, --cqm8i, --cqm8p\n"
        "                              Set both luma and chroma quant matrices\n",
        "Video Usability Info (Annex E):\n"
        "The VUI settings are not used by the encoder but are merely suggestions to\n"
        "the playback equipment. See doc/vui.txt for details. Use at your own risk.\n"
        "\n"
        "      --overscan <string>     Specify crop overscan setting [\"undef\"]\n",
        "      --colorprim <string>    Specify color primaries [\"undef\"]\n"
        "                                  - undef, bt709, bt470m, bt470bg\n"
        "                                    smpte170m, smpte240m, film\n",
        "      --sps-id <integer>      Set SPS and PPS id numbers [0]\n"
        "      --aud                   Use access unit delimiters\n"
        "\n",
    };
    // Each line is looked for in both texts, present in one and absent from the other. A line that
    // moved to both forms would therefore fail too.
    for (const char *l : short_only) {
        EXPECT_NE(shorthelp.find(l), std::string::npos) << l;
        EXPECT_EQ(longhelp.find(l), std::string::npos) << l;
    }
    for (const char *l : long_only) {
        EXPECT_EQ(shorthelp.find(l), std::string::npos) << l;
        EXPECT_NE(longhelp.find(l), std::string::npos) << l;
    }
    // Both end with the Input/Output section and its empty line.
    const std::string tail = "      --threads <integer>     Parallel encoding\n"
                             "      --thread-input          Run Avisynth in its own thread\n"
                             "\n";
    // The subtraction is unsigned: a help text shorter than the tail would make the start position
    // huge, and substr would throw.
    EXPECT_EQ(shorthelp.substr(shorthelp.size() - tail.size()), tail);
    // The number is the length of the expected ending, 26 characters and two newlines, and must
    // change together with that text.
    EXPECT_EQ(longhelp.substr(longhelp.size() - 28), "Use access unit delimiters\n\n");
}

TEST(Cli, InputSelectionAndResolution)
{
    std::string dir = scratch_path("inputs");
    // The result is ignored, so a directory left by an earlier run does no harm.
    mkdir(dir.c_str(), 0700);
    auto make = [&](const std::string &name, const std::string &content) {
        std::string p = scratch_path("inputs/" + name);
        write_text(p, content);
        return p;
    };
    // A header without frames is enough, since start-up reads the size and rate and no picture.
    // The raw files can be empty for the same reason.
    std::string y4m = "YUV4MPEG2 W64 H48 F25:1\n";
    std::string raw352 = make("clip_352x288.yuv", ""), raw351 = make("clip_351x288.yuv", "");
    std::string plain = make("clip.yuv", ""), upper = make("clip.Y4M", y4m), y4mv = make("clip.y4mv", y4m);
    std::string avs = make("clip.avs", ""), avi = make("clip.AVI", "");
    std::string out = scratch_path("inputs/out.264");
    // A size given as a word beats the one in the file name, while a YUV4MPEG header beats both.
    // After -- a word with a leading dash is an operand, and its negative width is refused. The
    // product 65536x65536 is 2^32, which would wrap to 0 in 32 bits. The 20-digit width saturates
    // at the int64 maximum and is then refused. A null message marks the case whose text needs the
    // directory name.
    struct { std::vector<std::string> args; int result; int w, h; const char *err; bool y4m_reader; } cases[] = {
        {{raw352}, 0, 352, 288, "ovik [info]: file name gives 352x288\n", false},
        {{"--quiet", raw352}, 0, 352, 288, "", false},
        {{raw352, "640x480"}, 0, 640, 480, "", false},
        {{plain, "64x48", "ignored"}, 0, 64, 48, "", false},
        {{plain}, -1, 0, 0, "ovik [error]: Rawyuv input requires a resolution.\n", false},
        {{plain, "0x0"}, -1, 0, 0, "ovik [error]: Rawyuv input requires a resolution.\n", false},
        {{plain, "640"}, -1, 0, 0, "ovik [error]: Rawyuv input requires a resolution.\n", false},
        {{plain, "--", "-640x480"}, -1, 0, 0, "ovik [error]: Rawyuv input requires a resolution.\n", false},
        {{raw351}, -1, 0, 0, "ovik [info]: file name gives 351x288\novik [error]: invalid resolution 351x288\n",
         false},
        {{plain, "65536x65536"}, -1, 0, 0, "ovik [error]: invalid resolution 65536x65536\n", false},
        {{plain, "99999999999999999999x2"}, -1, 0, 0, "ovik [error]: invalid resolution 9223372036854775807x2\n",
         false},
        {{avs, "352x288"}, -1, 0, 0, "ovik [error]: not compiled with AVIS input support\n", false},
        {{avi}, -1, 0, 0, "ovik [error]: not compiled with AVIS input support\n", false},
        {{upper}, 0, 64, 48, "yuv4mpeg: 64x48@25/1fps, 0:0\n", true},
        {{y4mv, "352x288"}, 0, 64, 48, "yuv4mpeg: 64x48@25/1fps, 0:0\n", true},
        {{dir + "/absent.yuv", "64x48"}, -1, 0, 0, nullptr, false},
    };
    for (auto &c : cases) {
        cli_state s;
        std::string err;
        std::vector<std::string> args = {"-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Start-up is run in full, because the resolution is settled while the input is opened,
        // after option reading has succeeded.
        int r = startup(args, &s, &err);
        EXPECT_EQ(r, c.result) << c.args[0] << ": " << err;
        if (c.err)
            EXPECT_EQ(err, c.err) << c.args[0];
        else
            EXPECT_EQ(err, "ovik [error]: could not open input file '" + dir + "/absent.yuv'\n");
        // After a failure the size fields and the reader are not looked at; only the result and
        // the message count.
        if (r == 0) {
            EXPECT_EQ(s.param.i_width, c.w) << c.args[0];
            EXPECT_EQ(s.param.i_height, c.h) << c.args[0];
            // Comparing two truth values checks both directions: a YUV4MPEG name must select that
            // reader and a raw name must not.
            EXPECT_EQ(p_read_frame == read_frame_y4m, c.y4m_reader) << c.args[0];
        }
        close_files(&s);
    }
}

// Input is read through a thread of its own when asked for by option or when the encoder uses more
// than one thread.
TEST(Cli, ThreadedInputWhenAskedOrThreaded)
{
    std::string in = scratch_path("t_64x48.yuv");
    // The empty file still opens as raw video, because its name gives the size 64x48.
    write_text(in, "");
    std::string out = scratch_path("t.264");
    // The last case comes after two threaded ones, so it also shows that the reader is chosen
    // afresh at each start-up.
    struct { std::vector<std::string> args; bool threaded; } cases[] = {
        {{}, false}, {{"--thread-input"}, true}, {{"--threads", "2"}, true}, {{"--threads", "1"}, false},
    };
    for (auto &c : cases) {
        cli_state s;
        std::string err;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", out, in});
        ASSERT_EQ(startup(args, &s, &err), 0) << err;
        // The first case has no words of its own, so args[0] must not be touched for its label.
        EXPECT_EQ(p_read_frame == read_frame_thread, c.threaded) << (c.args.empty() ? "" : c.args[0]);
        close_files(&s);
    }
}

// Checks which writer the output name selects and which file start-up really creates, then that a
// failed start-up leaves an existing file untouched.
TEST(Cli, OutputSelection)
{
    std::string in = scratch_path("o_64x48.yuv");
    write_text(in, "");
    std::string mkv = scratch_path("o.MKV"), mkv2 = scratch_path("first.mkv"), bsf = scratch_path("o.264");
    std::string shortname = scratch_path("a");
    // The created field points into the strings above, which have to outlive the table and stay
    // unchanged. Null means that no file may appear at all. The upper-case .MKV shows that the
    // extension is matched without regard to case.
    struct { std::vector<std::string> args; bool matroska; bool to_stdout; const char *created; } cases[] = {
        {{"-o", mkv}, true, false, mkv.c_str()},
        {{"-o", bsf}, false, false, bsf.c_str()},
        {{"--output=" + shortname}, false, false, shortname.c_str()},
        // The last -o decides, and only its file is created.
        {{"-o", mkv2, "-o", bsf}, false, false, bsf.c_str()},
        {{"-o", bsf, "-o", mkv2}, true, false, mkv2.c_str()},
        {{"-o", mkv2, "-o", "-"}, false, true, nullptr},
    };
    for (auto &c : cases) {
        // Files left by the case before would be counted below, so all four names are removed
        // first; a name that does not exist is no problem.
        unlink(mkv.c_str());
        unlink(mkv2.c_str());
        unlink(bsf.c_str());
        unlink(shortname.c_str());
        cli_state s;
        std::string err;
        std::vector<std::string> args = c.args;
        args.push_back(in);
        ASSERT_EQ(startup(args, &s, &err), 0) << err;
        EXPECT_EQ(p_write_nalu == write_nalu_mkv, c.matroska) << args[1];
        // A lone dash selects standard output, seen here by its handle rather than by anything
        // written.
        EXPECT_EQ(s.opt.out_handle == (hnd_t)stdout, c.to_stdout) << args[1];
        // Counting all four names catches a file made for an earlier -o as well as the lack of the
        // right one.
        int created = 0;
        for (auto &f : {mkv, mkv2, bsf, shortname}) {
            struct stat st;
            if (stat(f.c_str(), &st) == 0) {
                created++;
                EXPECT_STREQ(f.c_str(), c.created);
            }
        }
        EXPECT_EQ(created, c.created ? 1 : 0) << args[1];
        close_files(&s);
    }

    // A mistake after -o leaves an existing file as it was.
    write_text(bsf, "precious");
    cli_state s;
    std::string err;
    // The first two runs fail while options are read and the third when the input is opened. All
    // of them stop before the output is opened, which would have emptied the file.
    EXPECT_EQ(startup({"-o", bsf, "--bogus", in}, &s, &err), -1);
    EXPECT_EQ(startup({"-o", bsf, "--qp", "abc", in}, &s, &err), -1);
    EXPECT_EQ(startup({"-o", bsf, scratch_path("absent_64x48.yuv")}, &s, &err), -1);
    std::vector<uint8_t> kept = read_bytes(bsf);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "precious");

    std::string bad = scratch_path("no-such-dir") + "/x.264";
    EXPECT_EQ(startup({"-o", bad, in}, &s, &err), -1);
    // The info line comes first, which shows that the input was opened before the output failed.
    EXPECT_EQ(err, "ovik [info]: file name gives 64x48\novik [error]: can't open output file `" + bad + "'\n");
    // The input is still open after a failed output, so the state has to be closed here too.
    close_files(&s);
}

// A leading blank and text after the height are accepted; a sign, a capital X or a missing number
// is not. The large width is 2^64 + 1, which would wrap to 1 but has to saturate at INT64_MAX.
TEST(Cli, ResolutionWords)
{
    struct { const char *s; int ok; int64_t w, h; } cases[] = {
        {"352x288", 1, 352, 288}, {"352x288.yuv", 1, 352, 288}, {" 8x6", 1, 8, 6}, {"352", 0, 0, 0},
        {"352x", 0, 0, 0},       {"x288", 0, 0, 0},            {"-1x5", 0, 0, 0}, {"352X288", 0, 0, 0},
        {"18446744073709551617x1", 1, INT64_MAX, 1},
    };
    for (auto c : cases) {
        int64_t w = 0, h = 0;
        EXPECT_EQ(parse_resolution(c.s, &w, &h), c.ok) << c.s;
        // The two values are compared only on success, so nothing is required of them after a
        // refusal.
        if (c.ok) {
            EXPECT_EQ(w, c.w) << c.s;
            EXPECT_EQ(h, c.h) << c.s;
        }
    }
}

// Reads a qpfile frame by frame, as the encoder's input loop would, with one FILE pointer that the
// reader sets to null once it meets a bad line.
TEST(Cli, Qpfile)
{
    struct frame { int type, qpplus1; };
    // The type numbers expected for the letters are I 1, i 2, P 3, B 4 and b 5, with 0 where no
    // line applies. The second number is the quantizer plus one: 20 gives 21, and -1 gives 0, the
    // same as no line. Values from -1 to 51 are accepted, and 52 and -2 are the first ones
    // outside.
    struct { const char *text; std::vector<int> frames; std::vector<frame> expected; const char *err; } cases[] = {
        {"0 I 20\n5 P -1\n", {0, 1, 2, 3, 4, 5, 6}, {{1, 21}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {3, 0}, {0, 0}}, ""},
        // A line for frame 3 after the line for frame 5 is skipped.
        {"5 b 30\n3 P 20\n7 B 51\n", {3, 4, 5, 6, 7}, {{0, 0}, {0, 0}, {5, 31}, {0, 0}, {4, 52}}, ""},
        {"0 i 0\n\n  \n1 I 10\n", {0, 1}, {{2, 1}, {1, 11}}, ""},
        // Frames skipped by --seek: lines are matched against input frame numbers.
        {"95 I 20\n96 P 25\n", {95, 96, 97}, {{1, 21}, {3, 26}, {0, 0}}, ""},
        {"4 X 20\n5 I 20\n", {3, 4, 5}, {{0, 0}, {0, 0}, {0, 0}}, "ovik [error]: can't parse qpfile for frame 4\n"},
        {"1 I 52\n", {1, 2}, {{0, 0}, {0, 0}}, "ovik [error]: can't parse qpfile for frame 1\n"},
        {"1 I -2\n", {1}, {{0, 0}}, "ovik [error]: can't parse qpfile for frame 1\n"},
        {"1 I\n2 P 20\n", {1, 2}, {{0, 0}, {0, 0}}, "ovik [error]: can't parse qpfile for frame 1\n"},
        {"garbage\n", {0, 1}, {{0, 0}, {0, 0}}, "ovik [error]: can't parse qpfile for frame 0\n"},
        // A malformed line for an earlier frame is skipped unchecked.
        {"0 X 99\n1 P 20\n", {1}, {{3, 21}}, ""},
        {"", {0, 1}, {{0, 0}, {0, 0}}, ""},
    };
    for (auto &c : cases) {
        std::string path = scratch_path("qp.txt");
        write_text(path, c.text);
        FILE *f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        CaptureStderr();
        // The frame numbers must rise, since a line for a later frame has to wait in the file
        // until its frame comes, while lines for earlier frames are passed over.
        for (size_t i = 0; i < c.frames.size(); i++) {
            ovik_picture pic{};
            // Both fields start at a value that no case expects, so an expected 0 proves that the
            // reader wrote it.
            pic.i_type = 9;
            pic.i_qpplus1 = 9;
            // Once the file is dropped the reader is not called again, and the remaining frames of
            // the case count as having no line.
            if (f)
                parse_qpfile(&f, &pic, c.frames[i]);
            else
                pic = ovik_picture{};
            EXPECT_EQ(pic.i_type, c.expected[i].type) << c.text << " frame " << c.frames[i];
            EXPECT_EQ(pic.i_qpplus1, c.expected[i].qpplus1) << c.text << " frame " << c.frames[i];
        }
        EXPECT_EQ(GetCapturedStderr(), c.err) << c.text;
        // A message and a dropped file must come together: the pointer is null exactly when an
        // error text is expected.
        EXPECT_EQ(f == nullptr, *c.err != 0) << "a bad line drops the qpfile";
        if (f)
            fclose(f);
    }
}

// Lines that are no text end the use of the qpfile instead of being read
// on without end: an overlong line, NUL bytes, a device of zeros.
TEST(Cli, QpfileThatIsNoText)
{
    std::string path = scratch_path("qp-bad.txt");
    // In the first case only the 300 blanks are wrong, as the fields themselves would be valid. In
    // the last, frame 0 has a proper line and the NUL bytes are met at frame 1.
    struct { std::string text; int frame; } cases[] = {
        {"0 I 20\n1 P" + std::string(300, ' ') + "20\n", 1},
        {std::string(4096, '\0'), 0},
        {"0 I 20\n" + std::string(10, '\0') + "\n2 P 20\n", 1},
    };
    for (auto &c : cases) {
        // The text is written as bytes with its full length, because a NUL inside it would end a C
        // string early.
        write_bytes(path, std::vector<uint8_t>(c.text.begin(), c.text.end()));
        FILE *f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        CaptureStderr();
        // The loop stops at the first dropped line, so the message must name exactly the frame
        // given in the table.
        for (int i = 0; i <= c.frame && f; i++) {
            ovik_picture pic{};
            parse_qpfile(&f, &pic, i);
        }
        EXPECT_EQ(GetCapturedStderr(), "ovik [error]: can't parse qpfile for frame " + std::to_string(c.frame) + "\n");
        EXPECT_EQ(f, nullptr);
        if (f)
            fclose(f);
    }
    // A reader that never met its end would be stopped by the alarm.
    FILE *f = fopen("/dev/zero", "r");
    ASSERT_NE(f, nullptr);
    // If the reader never returned, the alarm's default action would end the test process after 30
    // seconds instead of leaving it hanging.
    alarm(30);
    CaptureStderr();
    ovik_picture pic{};
    parse_qpfile(&f, &pic, 0);
    // The text is not compared here, but the capture still has to be ended before another test can
    // start one.
    GetCapturedStderr();
    // Without this the alarm would go off during a later test.
    alarm(0);
    EXPECT_EQ(f, nullptr);
    if (f)
        fclose(f);
}

TEST(Cli, ProgressText)
{
    // Elapsed time is in microseconds. In the first case 50 frames in 2 s give 25 fps; 100000
    // bytes are 800000 bits over 2 s of video, so 400 kb/s; the other 50 frames need 2 s more. The
    // bitrate uses the video's own rate, so it stays valid with no elapsed time, where speed and
    // eta are shown as 0. Without a total, percentage and eta are left out. The last elapsed time,
    // 2^40, does not fit 32 bits.
    struct { int64_t elapsed; int frame, total; int64_t bytes; int num, den; const char *text; } cases[] = {
        {2000000, 50, 100, 100000, 25, 1, "ovik [50.0%] 50/100 frames, 25.00 fps, 400.00 kb/s, eta 0:00:02"},
        {2000000, 50, 0, 100000, 25, 1, "ovik 50 frames: 25.00 fps, 400.00 kb/s"},
        {1000000, 1, 90001, 0, 30000, 1001, "ovik [0.0%] 1/90001 frames, 1.00 fps, 0.00 kb/s, eta 25:00:00"},
        {0, 10, 20, 1000, 25, 1, "ovik [50.0%] 10/20 frames, 0.00 fps, 20.00 kb/s, eta 0:00:00"},
        {(int64_t)1 << 40, 3, 7, 5, 24, 1, "ovik [42.9%] 3/7 frames, 0.00 fps, 0.32 kb/s, eta 407:13:35"},
    };
    for (auto c : cases) {
        char buf[200];
        format_progress(buf, sizeof(buf), c.elapsed, c.frame, c.total, c.bytes, c.num, c.den);
        EXPECT_STREQ(buf, c.text);
    }
}
