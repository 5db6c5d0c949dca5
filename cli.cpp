// Start-up half of the ovik programs: options, help, binding and opening of
// input and output; and the qpfile and progress helpers of the encode loop.
#define _FILE_OFFSET_BITS 64
#include "cli.h"

#include "common/base.h"

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// The option table, in the order that decides which long name a short letter
// reaches (the first entry with that value).
const struct option ovik::long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"longhelp", no_argument, nullptr, OPT_LONGHELP},
    {"version", no_argument, nullptr, 'V'},
    {"bitrate", required_argument, nullptr, 'B'},
    {"bframes", required_argument, nullptr, 'b'},
    {"b-adapt", required_argument, nullptr, 0},
    {"no-b-adapt", no_argument, nullptr, 0},
    {"b-bias", required_argument, nullptr, 0},
    {"b-pyramid", no_argument, nullptr, 0},
    {"min-keyint", required_argument, nullptr, 'i'},
    {"keyint", required_argument, nullptr, 'I'},
    {"scenecut", required_argument, nullptr, 0},
    {"pre-scenecut", no_argument, nullptr, 0},
    {"nf", no_argument, nullptr, 0},
    {"no-deblock", no_argument, nullptr, 0},
    {"filter", required_argument, nullptr, 0},
    {"deblock", required_argument, nullptr, 'f'},
    {"interlaced", no_argument, nullptr, 0},
    {"no-cabac", no_argument, nullptr, 0},
    {"qp", required_argument, nullptr, 'q'},
    {"qpmin", required_argument, nullptr, 0},
    {"qpmax", required_argument, nullptr, 0},
    {"qpstep", required_argument, nullptr, 0},
    {"crf", required_argument, nullptr, 0},
    {"ref", required_argument, nullptr, 'r'},
    {"asm", required_argument, nullptr, 0},
    {"no-asm", no_argument, nullptr, 0},
    {"sar", required_argument, nullptr, 0},
    {"fps", required_argument, nullptr, 0},
    {"frames", required_argument, nullptr, OPT_FRAMES},
    {"seek", required_argument, nullptr, OPT_SEEK},
    {"output", required_argument, nullptr, 'o'},
    {"analyse", required_argument, nullptr, 0},
    {"partitions", required_argument, nullptr, 'A'},
    {"direct", required_argument, nullptr, 0},
    {"direct-8x8", required_argument, nullptr, 0},
    {"weightb", no_argument, nullptr, 'w'},
    {"me", required_argument, nullptr, 0},
    {"merange", required_argument, nullptr, 0},
    {"mvrange", required_argument, nullptr, 0},
    {"mvrange-thread", required_argument, nullptr, 0},
    {"subme", required_argument, nullptr, 'm'},
    {"psy-rd", required_argument, nullptr, 0},
    {"mixed-refs", no_argument, nullptr, 0},
    {"no-chroma-me", no_argument, nullptr, 0},
    {"8x8dct", no_argument, nullptr, '8'},
    {"trellis", required_argument, nullptr, 't'},
    {"no-fast-pskip", no_argument, nullptr, 0},
    {"no-dct-decimate", no_argument, nullptr, 0},
    {"aq-strength", required_argument, nullptr, 0},
    {"aq-mode", required_argument, nullptr, 0},
    {"deadzone-inter", required_argument, nullptr, 0},
    {"deadzone-intra", required_argument, nullptr, 0},
    {"level", required_argument, nullptr, 0},
    {"ratetol", required_argument, nullptr, 0},
    {"vbv-maxrate", required_argument, nullptr, 0},
    {"vbv-bufsize", required_argument, nullptr, 0},
    {"vbv-init", required_argument, nullptr, 0},
    {"ipratio", required_argument, nullptr, 0},
    {"pbratio", required_argument, nullptr, 0},
    {"chroma-qp-offset", required_argument, nullptr, 0},
    {"pass", required_argument, nullptr, 'p'},
    {"stats", required_argument, nullptr, 0},
    {"qcomp", required_argument, nullptr, 0},
    {"qblur", required_argument, nullptr, 0},
    {"cplxblur", required_argument, nullptr, 0},
    {"zones", required_argument, nullptr, 0},
    {"qpfile", required_argument, nullptr, OPT_QPFILE},
    {"threads", required_argument, nullptr, 0},
    {"thread-input", no_argument, nullptr, OPT_THREAD_INPUT},
    {"non-deterministic", no_argument, nullptr, 0},
    {"no-psnr", no_argument, nullptr, 0},
    {"no-ssim", no_argument, nullptr, 0},
    {"quiet", no_argument, nullptr, OPT_QUIET},
    {"verbose", no_argument, nullptr, 'v'},
    {"progress", no_argument, nullptr, OPT_PROGRESS},
    {"visualize", no_argument, nullptr, OPT_VISUALIZE},
    {"dump-yuv", required_argument, nullptr, 0},
    {"sps-id", required_argument, nullptr, 0},
    {"aud", no_argument, nullptr, 0},
    {"nr", required_argument, nullptr, 0},
    {"cqm", required_argument, nullptr, 0},
    {"cqmfile", required_argument, nullptr, 0},
    {"cqm4", required_argument, nullptr, 0},
    {"cqm4i", required_argument, nullptr, 0},
    {"cqm4iy", required_argument, nullptr, 0},
    {"cqm4ic", required_argument, nullptr, 0},
    {"cqm4p", required_argument, nullptr, 0},
    {"cqm4py", required_argument, nullptr, 0},
    {"cqm4pc", required_argument, nullptr, 0},
    {"cqm8", required_argument, nullptr, 0},
    {"cqm8i", required_argument, nullptr, 0},
    {"cqm8p", required_argument, nullptr, 0},
    {"overscan", required_argument, nullptr, 0},
    {"videoformat", required_argument, nullptr, 0},
    {"fullrange", required_argument, nullptr, 0},
    {"colorprim", required_argument, nullptr, 0},
    {"transfer", required_argument, nullptr, 0},
    {"colormatrix", required_argument, nullptr, 0},
    {"chromaloc", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};
// Adding or removing an option fails to build until this count is changed too, a prompt to revisit
// the short letters and the help text.
static_assert(sizeof(ovik::long_options) / sizeof(ovik::long_options[0]) == 101, "100 options and the terminator");

// A colon marks a letter that takes an argument, and this must agree with the long entry of the
// same value. A letter that the switch in cli_parse_options doesn't handle itself needs a table
// entry, because its long name is looked up there.
const char ovik::short_options[] = "8A:B:b:f:hI:i:m:o:p:q:r:t:Vvw";

namespace {

// One option line of the help: two blanks, the short form or four blanks, the
// long form, padding to column 30 (at least two blanks), the text.
void help_option(bool show, const char *option, const char *fmt = nullptr, ...)
{
    if (!show)
        return;
    // Tells "-h, --help" from "--longhelp": only a single leading dash counts as a short form.
    // Options without one are indented by four more blanks so that the long names line up.
    bool has_short = option[0] == '-' && option[1] != '-';
    char head[128];
    // n is the length of the printed head and decides the padding below.
    int n = snprintf(head, sizeof(head), "  %s%s", has_short ? "" : "    ", option);
    fputs(head, stdout);
    if (fmt) {
        // An empty string printed with a field width gives that many blanks. "-h, --help" makes a
        // head of 12, so 18 blanks follow; "--chroma-qp-offset <integer>" makes 34, past the
        // column, and gets the minimum of 2.
        printf("%*s", n < 30 ? 30 - n : 2, "");
        va_list args;
        va_start(args, fmt);
        vprintf(fmt, args);
        va_end(args);
    }
    putchar('\n');
}

// A continuation line indented by `indent` blanks.
void help_more(bool show, int indent, const char *fmt, ...)
{
    // Callers pass L for lines of the full help, A for lines in both, and !L for a short summary
    // that the full help replaces with details.
    if (!show)
        return;
    printf("%*s", indent, "");
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
    putchar('\n');
}

void help_line(bool show, const char *text = "")
{
    // With the default text this prints an empty line, so a section can have a separator in the
    // full help alone.
    if (show)
        puts(text);
}

const char *name_of(const char *const *table, int i)
{
    // The table must end with a null pointer; its length is counted on each call.
    int count = 0;
    while (table[count])
        count++;
    // A value outside the table, negative ones included, prints as question marks instead of
    // reading past the end.
    return i >= 0 && i < count ? table[i] : "???";
}

// The syntax, the file types and the help options.
void help_intro()
{
    // Names the condition "in both helps", so that the calls line up with those that pass L in the
    // other sections.
    const bool A = true;
    printf("ovik core:%d%s\n", 65, "");
    puts("Syntax: ovik [options] -o outfile infile [widthxheight]");
    puts("");
    puts("Infile can be raw YUV 4:2:0 (in which case resolution is required),");
    puts("  or YUV4MPEG 4:2:0 (*.y4m),");
    printf("  or AVI or Avisynth if compiled with AVIS support (%s).\n", "no");
    puts("Outfile type is selected by filename:");
    puts(" .264 -> Raw bytestream");
    puts(" .mkv -> Matroska");
    printf(" .mp4 -> MP4 if compiled with GPAC support (%s)\n", "no");
    puts("");
    puts("Options:");
    puts("");
    help_option(A, "-h, --help", "List the more commonly used options");
    help_option(A, "--longhelp", "List all options");
    puts("");
}

// The frame types and the structure between I frames.
void help_frame_types(const ovik_param *d, bool L)
{
    const bool A = true;
    puts("Frame-type options:");
    puts("");
    // The bracketed values are read from d, so the text follows the library's defaults without
    // being edited here.
    help_option(A, "-I, --keyint <integer>", "Maximum GOP size [%d]", d->i_keyint);
    help_option(L, "-i, --min-keyint <integer>", "Minimum GOP size [%d]", d->i_keyint_min);
    help_option(L, "--scenecut <integer>", "How aggressively to insert extra I-frames [%d]", d->i_scenecut);
    help_option(L, "--pre-scenecut", "Faster, less precise scenecut detection.");
    // Column 34 is four past the start of the option text, which sets continuation lines and value
    // lists apart from the first line.
    help_more(L, 34, "Required and implied by multi-threading.");
    help_option(A, "-b, --bframes <integer>", "Number of B-frames between I and P [%d]", d->i_bframes);
    help_option(L, "--b-adapt", "Adaptive B-frame decision method [%d]", d->i_b_adapt);
    help_more(L, 34, "Higher values may lower threading efficiency.");
    help_more(L, 34, "- 0: Disabled");
    help_more(L, 34, "- 1: Fast");
    help_more(L, 34, "- 2: Optimal (slow with high --bframes)");
    help_option(L, "--b-bias <integer>", "Influences how often B-frames are used [%d]", d->i_b_bias);
    help_option(A, "--b-pyramid", "Keep some B-frames as references");
    help_option(A, "--no-cabac", "Disable CABAC");
    help_option(A, "-r, --ref <integer>", "Number of reference frames [%d]", d->i_ref_frames);
    help_option(L, "--no-deblock", "Disable loop filter");
    help_option(A, "-f, --deblock <alpha:beta>", "Loop filter AlphaC0 and Beta parameters [%d:%d]",
                d->i_deblock_alpha, d->i_deblock_beta);
    help_option(A, "--interlaced", "Enable pure-interlaced mode");
    puts("");
}

// Rate control and multipass.
void help_ratecontrol(const ovik_param *d, bool L)
{
    const bool A = true;
    puts("Ratecontrol:");
    puts("");
    help_option(A, "-q, --qp <integer>", "Set QP (0=lossless) [%d]", d->rc.i_qp_constant);
    help_option(A, "-B, --bitrate <integer>", "Set bitrate (kbit/s)");
    help_option(A, "--crf <float>", "Quality-based VBR (nominal QP)");
    help_option(L, "--vbv-maxrate <integer>", "Max local bitrate (kbit/s) [%d]", d->rc.i_vbv_maxrate);
    help_option(A, "--vbv-bufsize <integer>", "Enable CBR and set size of the VBV buffer (kbit) [%d]",
                d->rc.i_vbv_bufsize);
    help_option(L, "--vbv-init <float>", "Initial VBV buffer occupancy [%.1f]", d->rc.f_vbv_init);
    help_option(L, "--qpmin <integer>", "Set min QP [%d]", d->rc.i_qpmin);
    help_option(L, "--qpmax <integer>", "Set max QP [%d]", d->rc.i_qpmax);
    help_option(L, "--qpstep <integer>", "Set max QP step [%d]", d->rc.i_qpstep);
    help_option(A, "--ratetol <float>", "Allowed variance of average bitrate [%.1f]", d->rc.f_ratetol);
    help_option(A, "--ipratio <float>", "QP factor between I and P [%.2f]", d->rc.f_ip_ratio);
    help_option(A, "--pbratio <float>", "QP factor between P and B [%.2f]", d->rc.f_pb_ratio);
    help_option(L, "--chroma-qp-offset <integer>", "QP difference between chroma and luma [%d]",
                d->analyse.i_chroma_qp_offset);
    help_option(L, "--aq-mode <integer>", "AQ method [%d]", d->rc.i_aq_mode);
    help_more(L, 34, "- 0: Disabled");
    help_more(L, 34, "- 1: Variance AQ (complexity mask)");
    help_option(A, "--aq-strength <float>", "Reduces blocking and blurring in flat and");
    help_more(A, 30, "textured areas. [%.1f]", d->rc.f_aq_strength);
    help_more(A, 34, "- 0.5: weak AQ");
    help_more(A, 34, "- 1.5: strong AQ");
    puts("");
    help_option(A, "-p, --pass <1|2|3>", "Enable multipass ratecontrol");
    help_more(A, 34, "- 1: First pass, creates stats file");
    help_more(A, 34, "- 2: Last pass, does not overwrite stats file");
    help_more(A, 34, "- 3: Nth pass, overwrites stats file");
    // The file name may be null, and passing null for %s is undefined, so an empty string stands
    // in.
    help_option(A, "--stats <string>", "Filename for 2 pass stats [\"%s\"]",
                d->rc.psz_stat_out ? d->rc.psz_stat_out : "");
    help_option(A, "--qcomp <float>", "QP curve compression: 0.0 => CBR, 1.0 => CQP [%.2f]", d->rc.f_qcomp);
    help_option(L, "--cplxblur <float>", "Reduce fluctuations in QP (before curve compression) [%.1f]",
                d->rc.f_cplxblur);
    help_option(L, "--qblur <float>", "Reduce fluctuations in QP (after curve compression) [%.1f]", d->rc.f_qblur);
    help_option(A, "--zones <zone0>/<zone1>/...", "Tweak the bitrate of some regions of the video");
    help_more(L, 30, "Each zone is of the form");
    help_more(L, 34, "<start frame>,<end frame>,<option>");
    help_more(L, 34, "where <option> is either");
    help_more(L, 38, "q=<integer> (force QP)");
    help_more(L, 34, "or  b=<float> (bitrate multiplier)");
    help_option(L, "--qpfile <string>", "Force frametypes and QPs");
    puts("");
}

// The quantisation deadzones and matrices (most in the full help only): the
// end of the analysis section.
void help_quantisation(const ovik_param *d, bool L)
{
    const bool A = true;
    // The blank line belongs to the full help; in the short one the section runs on into --cqmfile
    // without a gap.
    help_line(L);
    help_option(L, "--deadzone-inter <int>", "Set the size of the inter luma quantization deadzone [%d]",
                d->analyse.i_deadzone[0]);
    help_option(L, "--deadzone-intra <int>", "Set the size of the intra luma quantization deadzone [%d]",
                d->analyse.i_deadzone[1]);
    help_more(L, 34, "Deadzones should be in the range 0 - 32.");
    // This default is written out in the text, not read from d, so it has to be edited by hand if
    // the preset changes.
    help_option(L, "--cqm <string>", "Preset quant matrices [\"flat\"]");
    help_more(L, 34, "- jvt, flat");
    help_option(A, "--cqmfile <string>", "Read custom quant matrices from a JM-compatible file");
    help_more(L, 34, "Overrides any other --cqm* options.");
    help_option(L, "--cqm4 <list>", "Set all 4x4 quant matrices");
    help_more(L, 34, "Takes a comma-separated list of 16 integers.");
    help_option(L, "--cqm8 <list>", "Set all 8x8 quant matrices");
    help_more(L, 34, "Takes a comma-separated list of 64 integers.");
    // No description is passed, so the line ends after the names. They are too long for the
    // column, and the text follows on a line of its own at column 30.
    help_option(L, "--cqm4i, --cqm4p, --cqm8i, --cqm8p");
    help_more(L, 30, "Set both luma and chroma quant matrices");
    help_option(L, "--cqm4iy, --cqm4ic, --cqm4py, --cqm4pc");
    help_more(L, 30, "Set individual quant matrices");
}

// Partitions, motion search and mode decision.
void help_analysis(const ovik_param *d, bool L)
{
    const bool A = true;
    puts("Analysis:");
    puts("");
    help_option(A, "-A, --partitions <string>", "Partitions to consider [\"p8x8,b8x8,i8x8,i4x4\"]");
    help_more(A, 34, "- p8x8, p4x4, b8x8, i8x8, i4x4");
    help_more(A, 34, "- none, all");
    help_more(A, 34, "(p4x4 requires p8x8. i8x8 requires --8x8dct.)");
    // The parameter holds an index into a table of names, and name_of turns it back into the word
    // the user would type.
    help_option(A, "--direct <string>", "Direct MV prediction mode [\"%s\"]",
                name_of(ovik_direct_pred_names, d->analyse.i_direct));
    help_more(A, 34, "- none, spatial, temporal, auto");
    help_option(L, "--direct-8x8 <-1|0|1>", "Direct prediction size [%d]", d->analyse.i_direct_8x8);
    help_more(L, 34, "-  0: 4x4");
    help_more(L, 34, "-  1: 8x8");
    help_more(L, 34, "- -1: smallest possible according to level");
    help_option(A, "-w, --weightb", "Weighted prediction for B-frames");
    help_option(A, "--me <string>", "Integer pixel motion estimation method [\"%s\"]",
                name_of(ovik_motion_est_names, d->analyse.i_me));
    // The short help gets this single line; the full help replaces it with one line per method,
    // including the two exhaustive ones.
    help_more(!L, 34, "- dia, hex, umh");
    help_more(L, 34, "- dia: diamond search, radius 1 (fast)");
    help_more(L, 34, "- hex: hexagonal search, radius 2");
    help_more(L, 34, "- umh: uneven multi-hexagon search");
    help_more(L, 34, "- esa: exhaustive search");
    help_more(L, 34, "- tesa: hadamard exhaustive search (slow)");
    help_option(A, "--merange <integer>", "Maximum motion vector search range [%d]", d->analyse.i_me_range);
    help_option(L, "--mvrange <integer>", "Maximum motion vector length [-1 (auto)]");
    help_option(L, "--mvrange-thread <int>", "Minimum buffer between threads [-1 (auto)]");
    help_option(A, "-m, --subme <integer>", "Subpixel motion estimation and mode decision [%d]", d->analyse.i_subme);
    help_more(!L, 34, "decision quality: 1=fast, 9=best.");
    help_more(L, 34, "- 0: fullpel only (not recommended)");
    help_more(L, 34, "- 1: SAD mode decision, one qpel iteration");
    help_more(L, 34, "- 2: SATD mode decision");
    help_more(L, 34, "- 3-5: Progressively more qpel");
    help_more(L, 34, "- 6: RD mode decision for I/P-frames");
    help_more(L, 34, "- 7: RD mode decision for all frames");
    help_more(L, 34, "- 8: RD refinement for I/P-frames");
    help_more(L, 34, "- 9: RD refinement for all frames");
    help_option(A, "--psy-rd", "Strength of psychovisual optimization [\"%.1f:%.1f\"]", d->analyse.f_psy_rd,
                d->analyse.f_psy_trellis);
    help_more(A, 34, "#1: RD (requires subme>=6)");
    help_more(A, 34, "#2: Trellis (requires trellis, experimental)");
    help_option(A, "--mixed-refs", "Decide references on a per partition basis");
    help_option(L, "--no-chroma-me", "Ignore chroma in motion estimation");
    help_option(A, "-8, --8x8dct", "Adaptive spatial transform size");
    help_option(A, "-t, --trellis <integer>", "Trellis RD quantization. Requires CABAC. [%d]", d->analyse.i_trellis);
    help_more(A, 34, "- 0: disabled");
    help_more(A, 34, "- 1: enabled only on the final encode of a MB");
    help_more(A, 34, "- 2: enabled on all mode decisions");
    help_option(A, "--no-fast-pskip", "Disables early SKIP detection on P-frames");
    help_option(A, "--no-dct-decimate", "Disables coefficient thresholding on P-frames");
    help_option(A, "--nr <integer>", "Noise reduction [%d]", d->analyse.i_nr);
    // Called before the closing blank line, because the matrices are printed as part of this
    // section.
    help_quantisation(d, L);
    puts("");
}

// The video usability settings, in the full help only.
void help_vui(const ovik_param *d, bool L)
{
    // The section prints its headings with plain puts, so it has to leave here; testing L on the
    // option lines alone would still show the headings.
    if (!L)
        return;
    puts("Video Usability Info (Annex E):");
    puts("The VUI settings are not used by the encoder but are merely suggestions to");
    puts("the playback equipment. See doc/vui.txt for details. Use at your own risk.");
    puts("");
    help_option(L, "--overscan <string>", "Specify crop overscan setting [\"%s\"]",
                name_of(ovik_overscan_names, d->vui.i_overscan));
    help_more(L, 34, "- undef, show, crop");
    help_option(L, "--videoformat <string>", "Specify video format [\"%s\"]",
                name_of(ovik_vidformat_names, d->vui.i_vidformat));
    help_more(L, 34, "- component, pal, ntsc, secam, mac, undef");
    help_option(L, "--fullrange <string>", "Specify full range samples setting [\"%s\"]",
                name_of(ovik_fullrange_names, d->vui.b_fullrange));
    help_more(L, 34, "- off, on");
    help_option(L, "--colorprim <string>", "Specify color primaries [\"%s\"]",
                name_of(ovik_colorprim_names, d->vui.i_colorprim));
    help_more(L, 34, "- undef, bt709, bt470m, bt470bg");
    help_more(L, 36, "smpte170m, smpte240m, film");
    help_option(L, "--transfer <string>", "Specify transfer characteristics [\"%s\"]",
                name_of(ovik_transfer_names, d->vui.i_transfer));
    help_more(L, 34, "- undef, bt709, bt470m, bt470bg, linear,");
    help_more(L, 36, "log100, log316, smpte170m, smpte240m");
    help_option(L, "--colormatrix <string>", "Specify color matrix setting [\"%s\"]",
                name_of(ovik_colmatrix_names, d->vui.i_colmatrix));
    help_more(L, 34, "- undef, bt709, fcc, bt470bg");
    help_more(L, 36, "smpte170m, smpte240m, GBR, YCgCo");
    help_option(L, "--chromaloc <integer>", "Specify chroma sample location (0 to 5) [%d]", d->vui.i_chromaloc);
    puts("");
}

// Files, progress and the system.
void help_input_output(const ovik_param *d, bool L)
{
    const bool A = true;
    puts("Input/Output:");
    puts("");
    help_option(A, "-o, --output", "Specify output file");
    help_option(A, "--sar width:height", "Specify Sample Aspect Ratio");
    help_option(A, "--fps <float|rational>", "Specify framerate");
    help_option(A, "--seek <integer>", "First frame to encode");
    help_option(A, "--frames <integer>", "Maximum number of frames to encode");
    help_option(A, "--level <string>", "Specify level (as defined by Annex A)");
    puts("");
    help_option(A, "-v, --verbose", "Print stats for each frame");
    help_option(A, "--progress", "Show a progress indicator while encoding");
    help_option(A, "--quiet", "Quiet Mode");
    help_option(A, "--no-psnr", "Disable PSNR computation");
    help_option(A, "--no-ssim", "Disable SSIM computation");
    help_option(A, "--threads <integer>", "Parallel encoding");
    help_option(A, "--thread-input", "Run Avisynth in its own thread");
    help_option(L, "--non-deterministic", "Slightly improve quality of SMP, at the cost of repeatability");
    help_option(L, "--asm <integer>", "Override CPU detection");
    help_option(L, "--no-asm", "Disable all CPU optimizations");
    help_option(L, "--visualize", "Show MB types overlayed on the encoded video");
    help_option(L, "--dump-yuv <string>", "Save reconstructed frames");
    help_option(L, "--sps-id <integer>", "Set SPS and PPS id numbers [%d]", d->i_sps_id);
    help_option(L, "--aud", "Use access unit delimiters");
    puts("");
}

} // namespace

// Prints the sections in a fixed order to standard output and returns; ending the program is left
// to the caller. d should hold untouched defaults, since its values are shown as such.
void ovik::Help(const ovik_param *d, int b_longhelp)
{
    const bool L = b_longhelp != 0;
    help_intro();
    help_frame_types(d, L);
    help_ratecontrol(d, L);
    help_analysis(d, L);
    help_vui(d, L);
    help_input_output(d, L);
}

// Reads "<width>x<height>" from the start of s. Returns 1 and sets both results, or returns 0 and
// leaves them alone. Text after the height is ignored, so "352x288_25fps.yuv" gives 352 and 288,
// which lets cli_open_files search inside file names.
int ovik::parse_resolution(const char *s, int64_t *w, int64_t *h)
{
    int64_t v[2] = {0, 0};
    const char *p = s;
    for (int k = 0; k < 2; k++) {
        // Blanks are skipped before the width only; "352x 288" is refused.
        while (k == 0 && isspace((unsigned char)*p))
            p++;
        // At least one digit is required for each number, which also rules out signs.
        if (!isdigit((unsigned char)*p))
            return 0;
        while (isdigit((unsigned char)*p)) {
            int digit = *p++ - '0';
            // The division tests for overflow before it can happen. Once the limit is reached the
            // value stays there however many digits follow, so a huge number stays huge for the
            // size check instead of wrapping into a plausible one.
            v[k] = v[k] > (INT64_MAX - digit) / 10 ? INT64_MAX : v[k] * 10 + digit;
        }
        // Only a lower-case x separates the numbers. The increment also steps over it, so the
        // second round starts at the height.
        if (k == 0 && *p++ != 'x')
            return 0;
    }
    *w = v[0];
    *h = v[1];
    return 1;
}

namespace {

// A frame number or count as given: decimal, saturated to the int range
// instead of wrapping; text that is no number gives 0.
int frame_number(const char *s)
{
    // strtoll itself stops at the long long limits, so even a very long number reaches the clamp
    // below with the right sign.
    long long v = strtoll(s, nullptr, 10);
    // For example, 3000000000 becomes 2147483647.
    return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : (int)v;
}

bool ends_with_nocase(const char *name, const char *ext)
{
    // The length is tested first; with a name shorter than the extension, name + n - e would point
    // before the string.
    size_t n = strlen(name), e = strlen(ext);
    return n >= e && !strcasecmp(name + n - e, ext);
}

// Picks the writer for an output name; the last -o decides.
int bind_output(const char *name)
{
    // Refused while options are being parsed, so the user hears of it before any file is opened.
    // Other endings don't fail: whatever isn't .mkv is written as a raw bytestream.
    if (ends_with_nocase(name, ".mp4")) {
        fprintf(stderr, "ovik [error]: not compiled with MP4 output support\n");
        return -1;
    }
    if (ends_with_nocase(name, ".mkv"))
        bind_writer_mkv();
    else
        bind_writer_bsf();
    return 0;
}

// Where a name leads, so that two names can be compared before anything is
// created: an existing file by device and inode, a name not created yet by
// the real path of its directory and its last component ("-" is the given
// standard stream, where there is one).
struct file_place {
    // dev and ino mean something only when exists is true, and path only when it is false.
    // same_place picks the fields to compare accordingly.
    bool exists, regular;
    dev_t dev;
    ino_t ino;
    std::string path; // of a name not created yet; empty when unknown
};

// std_fd is the descriptor that "-" stands for. With -1 the name "-" is an ordinary file name.
file_place place_of(const char *name, int std_fd)
{
    // Value initialisation leaves exists false and path empty, the state of a name about which
    // nothing could be found out.
    file_place p{};
    struct stat st;
    // The condition before the question mark is the whole "or": stat is used unless the name is
    // "-" and a descriptor was given. stat follows symbolic links, so a link and its target
    // compare equal.
    if (std_fd < 0 || strcmp(name, "-") ? stat(name, &st) == 0 : fstat(std_fd, &st) == 0) {
        p.exists = true;
        p.regular = S_ISREG(st.st_mode);
        p.dev = st.st_dev;
        p.ino = st.st_ino;
        return p;
    }
    const char *slash = strrchr(name, '/');
    // Three cases: "out.264" lies in ".", "/out.264" in "/", and "a/b/out.264" in "a/b".
    const std::string dir = !slash ? "." : slash == name ? "/" : std::string(name, slash);
    const char *base = slash ? slash + 1 : name;
    // Resolves links and ".." in the directory, so "x/../out" and "out" get the same path. It
    // returns null when the directory can't be resolved, and path then stays empty.
    char *real = realpath(dir.c_str(), nullptr);
    // A name ending in a slash, "." or ".." names a directory, not a file to be created, so it
    // gets no path.
    if (real && *base && strcmp(base, ".") && strcmp(base, ".."))
        p.path = std::string(real) + "/" + base;
    // The buffer was allocated by realpath and has been copied into path; free also accepts the
    // null of the failed case.
    free(real);
    return p;
}

// Whether two names reach one regular file, or will create one file. Devices
// and pipes may be named twice: /dev/null takes anything.
bool same_place(const file_place &a, const file_place &b)
{
    // Device and inode together identify a file, so hard links under different names are caught
    // too.
    if (a.exists && b.exists)
        return a.regular && b.regular && a.dev == b.dev && a.ino == b.ino;
    // If just one of the two exists they can't be the same file. Empty paths are excluded, or two
    // names in directories that can't be resolved would count as equal.
    return !a.exists && !b.exists && !a.path.empty() && a.path == b.path;
}

// One entry of the lists in check_file_clashes. A null name means that the file isn't used in this
// run, and the entry is skipped.
struct named_file {
    const char *name;
    const char *role; // as the message names it
    int std_fd;       // what "-" stands for, or -1
};

// A file the run writes must be none that it reads and none of the other
// files it writes: the output is created at the first frame, the dump at the
// encoder's open, the statistics replace their name at the end, and each of
// them would destroy or interleave with the other file.
int check_file_clashes(const cli_state *s)
{
    const ovik_param *param = &s->param;
    // The statistics count as written only when this run writes them; otherwise the name is null.
    const named_file written[] = {
        {s->psz_output, "output", STDOUT_FILENO},
        {param->psz_dump_yuv, "--dump-yuv file", -1},
        {param->rc.b_stat_write ? param->rc.psz_stat_out : nullptr, "stats file", -1},
    };
    // Reading the statistics is listed only for a run that doesn't write them. A pass that does
    // both would otherwise be refused for using one name twice.
    const named_file read[] = {
        {s->psz_input, "input file", STDIN_FILENO},
        {s->psz_qpfile, "qpfile", -1},
        {param->psz_cqmfile, "cqmfile", -1},
        // The last pass reads the statistics it then replaces.
        {param->rc.b_stat_read && !param->rc.b_stat_write ? param->rc.psz_stat_in : nullptr, "stats file", -1},
    };
    const int n_written = sizeof(written) / sizeof(written[0]);
    const int n_read = sizeof(read) / sizeof(read[0]);
    for (int i = 0; i < n_written; i++) {
        const named_file &w = written[i];
        if (!w.name)
            continue;
        const file_place here = place_of(w.name, w.std_fd);
        // j runs on from the written files into the read ones: with three written, j = 3 is
        // read[0]. Starting at i + 1 compares each pair of written files once. Two files that are
        // only read are never compared, as sharing one does no harm.
        for (int j = i + 1; j < n_written + n_read; j++) {
            const named_file &o = j < n_written ? written[j] : read[j - n_written];
            // Both places are looked up at the time of the call, so the check must run before the
            // output is created.
            if (o.name && same_place(here, place_of(o.name, o.std_fd))) {
                fprintf(stderr, "ovik [error]: the %s `%s' is the %s\n", w.role, w.name, o.role);
                return -1;
            }
        }
    }
    return 0;
}

// The qpfile is read ahead by a line and sought back when that line belongs
// to a later frame: one that cannot seek (a pipe, a process substitution) is
// first copied whole into a temporary file. Null after a message.
FILE *open_qpfile(const char *name)
{
    // The caller owns the returned stream and closes it, whether it is the file itself or the
    // temporary copy.
    FILE *f = fopen(name, "r");
    struct stat st;
    // A directory opens, and reads as an empty file: its types would be
    // missed without a word.
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        f = nullptr;
    }
    if (!f) {
        fprintf(stderr, "ovik [error]: can't open `%s'\n", name);
        return nullptr;
    }
    // Moving by zero bytes changes nothing but fails on a pipe, which makes it a test for seeking
    // that consumes no input.
    if (fseeko(f, 0, SEEK_CUR) == 0)
        return f;
    // A line per frame: this is millions of frames, and bounds a feed that
    // never ends.
    constexpr size_t max_bytes = (size_t)64 << 20;
    // The temporary file has no name to clean up: it disappears when it is closed.
    FILE *copy = tmpfile();
    size_t total = 0;
    bool ok = copy != nullptr;
    char buf[4096];
    size_t n;
    while (ok && (n = fread(buf, 1, sizeof(buf), f)) > 0) {
        // The total is raised before the write, so a block that would pass the limit is never
        // stored and the loop ends there.
        total += n;
        ok = total <= max_bytes && fwrite(buf, 1, n, copy) == n;
    }
    // fread returns 0 both at the end and on an error, so ferror has to tell them apart. fflush
    // brings out write errors still held in the buffer, such as a full disk. The seek puts the
    // copy at its first line for parse_qpfile.
    ok = ok && !ferror(f) && fflush(copy) == 0 && fseeko(copy, 0, SEEK_SET) == 0;
    fclose(f);
    if (!ok) {
        // total exceeds the limit only when the size stopped the loop, so the extra text appears
        // in that case alone.
        fprintf(stderr, "ovik [error]: can't read the qpfile `%s'%s\n", name,
                total > max_bytes ? ": more than 64 MiB" : "");
        // copy is null when tmpfile failed, and fclose must not be given null.
        if (copy)
            fclose(copy);
        return nullptr;
    }
    return copy;
}

} // namespace

// Fills s from the command line. Returns 0 to go on, 1 when help or the version was printed and
// the program is done, and -1 after an error message. The names kept in s point into argv, which
// therefore has to outlive it.
int ovik::cli_parse_options(int argc, char **argv, cli_state *s)
{
    ovik_param *param = &s->param;
    ovik_param_default(param);
    // Taken before any option is applied, so "--qp 20 --help" still lists the default QP and not
    // 20.
    s->help_defaults = *param;
    // Raw input and raw output are the starting choice; -o may rebind the writer, and
    // cli_open_files the reader.
    bind_reader_yuv();
    bind_writer_bsf();
    memset(&s->opt, 0, sizeof(s->opt));
    s->b_thread_input = 0;
    s->psz_output = s->psz_input = s->psz_resolution = s->psz_qpfile = nullptr;

    optind = 0; // a full restart of the scanner, also when called twice in one process
    for (;;) {
        // getopt_long sets this for long options only, so -1 afterwards means that a short letter
        // was given or that the scanner reported an error.
        int long_options_index = -1;
        int c = getopt_long(argc, argv, short_options, long_options, &long_options_index);
        if (c == -1)
            break;
        switch (c) {
        // Returns at once: options further along the line are neither applied nor checked.
        case 'h':
            Help(&s->help_defaults, 0);
            return 1;
        case OPT_LONGHELP:
            Help(&s->help_defaults, 1);
            return 1;
        case 'V':
            printf("ovik 0.65.x\n");
            return 1;
        case 'o':
            // Only the name is kept: the file is opened once the encoder has
            // accepted the options and the input has a frame, so a mistake
            // destroys no existing file.
            if (bind_output(optarg) < 0)
                return -1;
            s->psz_output = optarg;
            break;
        case OPT_FRAMES:
            param->i_frame_total = frame_number(optarg);
            break;
        case OPT_SEEK:
            s->opt.i_seek = frame_number(optarg);
            break;
        case OPT_QPFILE:
            // When the option is repeated the last file counts, and the earlier stream is closed
            // so that it isn't leaked.
            if (s->opt.qpfile)
                fclose(s->opt.qpfile);
            s->opt.qpfile = open_qpfile(optarg);
            s->psz_qpfile = optarg;
            if (!s->opt.qpfile)
                return -1;
            // Frame types come from the file, so the encoder's own scene cut and B-frame decisions
            // are switched off. Options apply in order: a --scenecut after --qpfile sets its value
            // again, one before it is overridden.
            param->i_scenecut = -1;
            param->i_b_adapt = 0;
            break;
        case OPT_THREAD_INPUT:
            s->b_thread_input = 1;
            break;
        case OPT_QUIET:
            param->i_log_level = OVIK_LOG_NONE;
            break;
        case 'v':
            param->i_log_level = OVIK_LOG_DEBUG;
            break;
        case OPT_PROGRESS:
            s->opt.b_progress = 1;
            break;
        case OPT_VISUALIZE:
            // Accepted with a warning only, so a command line that contains it still encodes.
            fprintf(stderr, "ovik [warning]: not compiled with visualization support\n");
            break;
        default:
            // A short letter is turned into its long name, because ovik_param_parse works with
            // names: -r 3 is handled as "ref" with "3". Long options arrive with their index
            // already set.
            if (long_options_index < 0) {
                for (int i = 0; long_options[i].name; i++) {
                    if (long_options[i].val == c) {
                        long_options_index = i;
                        break;
                    }
                }
                // The scanner has already complained about an unknown option
                // or a missing argument.
                if (long_options_index < 0)
                    return -1;
            }
            const char *name = long_options[long_options_index].name;
            // A nonzero result refuses the option. optarg is null for options without an argument,
            // which is why the message has to replace it.
            if (ovik_param_parse(param, name, optarg)) {
                fprintf(stderr, "ovik [error]: invalid argument: %s = %s\n", name, optarg ? optarg : "(null)");
                return -1;
            }
            break;
        }
    }

    // The GNU scanner moves plain arguments behind the options, so once it has finished, optind is
    // at the first of them wherever it stood on the line.
    if (optind > argc - 1) {
        fprintf(stderr, "ovik [error]: No %s file. Run ovik --help for a list of options.\n", "input");
        return -1;
    }
    if (!s->psz_output) {
        fprintf(stderr, "ovik [error]: No %s file. Run ovik --help for a list of options.\n", "output");
        return -1;
    }
    s->psz_input = argv[optind++];
    // A second plain argument is the resolution; further ones are not looked at.
    s->psz_resolution = optind < argc ? argv[optind] : nullptr;
    // A log level above info prints lines of its own during the encode, which a progress line
    // would get mixed up with. This is decided after the loop, so the order of -v and --progress
    // doesn't matter.
    if (param->i_log_level > OVIK_LOG_INFO)
        s->opt.b_progress = 0;
    return 0;
}

// Chooses the reader, settles the frame size of raw input, opens the input and then checks the
// file names against each other. Needs a successful cli_parse_options first. Returns 0, or -1
// after a message; the output is not touched here.
int ovik::cli_open_files(cli_state *s)
{
    ovik_param *param = &s->param;
    const char *name = s->psz_input;
    // The last dot of the whole path. Without one the full name is compared, which normally
    // matches no known type and so means raw video.
    const char *ext = strrchr(name, '.');
    if (!ext)
        ext = name;
    // Only the first four characters are compared, so longer endings that start this way match as
    // well.
    if (!strncasecmp(ext, ".avi", 4) || !strncasecmp(ext, ".avs", 4)) {
        fprintf(stderr, "ovik [error]: not compiled with AVIS input support\n");
        return -1;
    }
    if (!strncasecmp(ext, ".y4m", 4)) {
        bind_reader_y4m();
    } else {
        int64_t w = 0, h = 0;
        if (s->psz_resolution) {
            // The result may be ignored: on failure w and h keep their zeros and the test below
            // reports it.
            parse_resolution(s->psz_resolution, &w, &h);
        } else {
            // Tries each digit as a start and takes the first that parses. In "clip2_640x480.yuv"
            // the 2 fails because no x follows it, and the search goes on to 640x480.
            for (const char *p = name; *p; p++) {
                if (isdigit((unsigned char)*p) && parse_resolution(p, &w, &h))
                    break;
            }
            if (w && h && param->i_log_level >= OVIK_LOG_INFO)
                fprintf(stderr, "ovik [info]: file name gives %" PRId64 "x%" PRId64 "\n", w, h);
        }
        // Also catches a written size of zero, such as "0x288".
        if (!w || !h) {
            fprintf(stderr, "ovik [error]: Rawyuv input requires a resolution.\n");
            return -1;
        }
        // Sizes that would wrap the frame byte count or break 4:2:0 are
        // refused before anything is allocated or divided by.
        if (check_frame_size(w, h) < 0) {
            fprintf(stderr, "ovik [error]: invalid resolution %" PRId64 "x%" PRId64 "\n", w, h);
            return -1;
        }
        // Narrowed to int only now, after the size check has accepted the 64-bit values.
        param->i_width = (int)w;
        param->i_height = (int)h;
    }

    // Calls whichever reader was bound above, so the binding has to come first.
    if (p_open_infile(name, &s->opt.in_handle, param)) {
        fprintf(stderr, "ovik [error]: could not open input file '%s'\n", name);
        return -1;
    }

    // Runs before the encoder and the output are opened, while a clash can still be reported
    // without any harm to the files. On a clash the input is closed and its handle cleared, so
    // nothing is left for the caller to close.
    if (check_file_clashes(s) < 0) {
        p_close_infile(s->opt.in_handle);
        s->opt.in_handle = nullptr;
        return -1;
    }

    // A thread count of 0 stands for automatic, so it counts as threaded when the machine has more
    // than one processor.
    if (s->b_thread_input || param->i_threads > 1 || (param->i_threads == 0 && ovik_cpu_num_processors() > 1)) {
        // Failure isn't fatal. The threaded reader is bound only after its set-up has succeeded,
        // so otherwise the plain reader and its open handle stay in use.
        if (open_file_thread(nullptr, &s->opt.in_handle, param)) {
            fprintf(stderr, "ovik [warning]: threaded input failed\n");
        } else {
            bind_reader_thread();
        }
    }
    return 0;
}

// Separate from cli_open_files so that the caller can put off creating the file. Uses the writer
// bound by the last -o, and returns 0, or -1 after a message.
int ovik::cli_open_output(cli_state *s)
{
    // Standard output is used directly, without the writer's open function, whatever writer is
    // bound.
    if (!strcmp(s->psz_output, "-")) {
        s->opt.out_handle = stdout;
    } else if (p_open_outfile(s->psz_output, &s->opt.out_handle)) {
        fprintf(stderr, "ovik [error]: can't open output file `%s'\n", s->psz_output);
        // Whatever a failed open left in the handle is discarded, so that later clean-up can test
        // it for null.
        s->opt.out_handle = nullptr;
        return -1;
    }
    return 0;
}

namespace {

// One line of a qpfile into `line`, without its newline: 1 when read, 0 at
// the end of the file, -1 when the line outgrows the buffer or holds a NUL
// byte (no text file: reading on could never end, as on a device of zeros).
int read_qpfile_line(FILE *f, char *line, int size)
{
    // c is an int so that EOF stays distinct from every byte value.
    int n = 0, c;
    while ((c = getc(f)) != EOF && c != '\n') {
        // One place is kept for the terminator: a buffer of 256 takes lines of up to 255
        // characters.
        if (c == 0 || n == size - 1)
            return -1;
        line[n++] = (char)c;
    }
    line[n] = 0;
    // Text at the end without a newline still counts as a line; only an end with nothing before it
    // gives 0.
    return c == EOF && n == 0 ? 0 : 1;
}

} // namespace

// Sets type and QP of one frame. Frames must be asked for in rising order, because lines for
// earlier frames are skipped for good. On a malformed line the file is closed and *qpfile becomes
// null, so the caller has to test it before the next call; frames from then on are left to the
// encoder.
void ovik::parse_qpfile(FILE **qpfile, ovik_picture *pic, int i_frame)
{
    FILE *f = *qpfile;
    // These defaults stand for a frame that has no line of its own, and whenever the function
    // leaves early.
    pic->i_type = OVIK_TYPE_AUTO;
    pic->i_qpplus1 = 0;
    for (;;) {
        // Remembered before reading, so that a line which turns out to be for a later frame can be
        // read again.
        off_t pos = ftello(f);
        char line[256];
        int got = read_qpfile_line(f, line, sizeof(line));
        // At the end of the file the picture keeps its automatic settings, and the stream stays
        // open for the caller.
        if (got == 0)
            break;
        if (got < 0) {
            fprintf(stderr, "ovik [error]: can't parse qpfile for frame %d\n", i_frame);
            fclose(f);
            *qpfile = nullptr;
            return;
        }
        const char *p = line;
        while (isspace((unsigned char)*p))
            p++;
        if (!*p)
            continue; // blank lines carry nothing

        // Fields: frame number, type letter, QP.
        int fields = 0;
        long num = 0, qp = 0;
        char type = 0;
        char *e;
        num = strtol(p, &e, 10);
        // strtol leaves e at p when it finds no number, which is how a missing field shows. "12 P
        // 26" gives three fields, "12 P" two and "12" one.
        if (e != p) {
            fields = 1;
            p = e;
            while (isspace((unsigned char)*p))
                p++;
            if (*p) {
                // The type is a single character, so the QP may follow it directly: "12 P26" reads
                // the same as "12 P 26".
                type = *p++;
                fields = 2;
                qp = strtol(p, &e, 10);
                if (e != p)
                    fields = 3;
            }
        }
        // A line without a frame number can't be assigned to any frame, so the file is given up at
        // once. Missing later fields matter only if the line is for this frame.
        if (fields == 0) {
            fprintf(stderr, "ovik [error]: can't parse qpfile for frame %d\n", i_frame);
            fclose(f);
            *qpfile = nullptr;
            return;
        }
        if (num > i_frame) {
            // With lines for frames 0 and 10, frame 1 reads the second line, returns with
            // automatic settings, and leaves the line to be read again until frame 10 comes.
            fseeko(f, pos, SEEK_SET); // this line belongs to a later frame
            return;
        }
        // Lines for frames already passed are skipped before their type and QP are checked.
        if (num < i_frame)
            continue;
        static const char letters[] = "IiPBb";
        // A zero type is kept away from strchr, which would otherwise find the string's terminator
        // and return a match.
        const char *t = type ? strchr(letters, type) : nullptr;
        if (fields < 3 || !t || qp < -1 || qp > 51) {
            fprintf(stderr, "ovik [error]: can't parse qpfile for frame %d\n", i_frame);
            fclose(f);
            *qpfile = nullptr;
            return;
        }
        pic->i_type = OVIK_TYPE_IDR + (int)(t - letters);
        // Stored with one added, so 26 becomes 27 and -1 becomes 0, the same value as the default
        // set at the top.
        pic->i_qpplus1 = (int)qp + 1;
        return;
    }
}

// Writes one progress line into buf, cut to size if necessary. elapsed is in microseconds and
// i_file in bytes; a total of 0 means that the number of frames isn't known, and the percentage
// and remaining time are left out.
void ovik::format_progress(char *buf, int size, int64_t elapsed, int i_frame, int i_frame_total, int64_t i_file,
                     int i_fps_num, int i_fps_den)
{
    // 100 frames in 4000000 microseconds give 25 fps. Before any time has passed the rate is shown
    // as 0 instead of dividing by zero.
    double fps = elapsed > 0 ? (double)i_frame * 1000000 / (double)elapsed : 0;
    // Bits written divided by the playing time of the frames so far: 250000 bytes over 50 frames
    // at 25/1 are 2000000 bits in 2 seconds, or 1000 kb/s.
    double kbps = (double)i_file * 8 * i_fps_num / ((double)i_frame * i_fps_den * 1000);
    if (i_frame_total) {
        // Assumes that the remaining frames take as long on average as those done: 100 of 400
        // frames in 10 seconds leave 300 frames, hence 30 seconds. The factor 1000000 turns
        // microseconds into whole seconds, and the cast keeps the divisor in 64 bits.
        int64_t eta = i_frame ? elapsed * (i_frame_total - i_frame) / ((int64_t)i_frame * 1000000) : 0;
        // Splits the seconds into hours, minutes and seconds: 3725 prints as 1:02:05.
        snprintf(buf, size, "ovik [%.1f%%] %d/%d frames, %.2f fps, %.2f kb/s, eta %d:%02d:%02d",
                 100. * i_frame / i_frame_total, i_frame, i_frame_total, fps, kbps, (int)(eta / 3600),
                 (int)(eta / 60 % 60), (int)(eta % 60));
    } else {
        snprintf(buf, size, "ovik %d frames: %.2f fps, %.2f kb/s", i_frame, fps, kbps);
    }
}
