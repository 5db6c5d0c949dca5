// Command line of the ovik programs: the option table, the help texts, the
// start-up that binds and opens the input and output, the qpfile and the
// progress line. The encode loop itself is in ovik.cpp.
#pragma once
#include "muxers.h"
#include "ovik.h"

#include <getopt.h>

#include <cstdint>
#include <cstdio>

// Codes of the options that main handles itself and that have no letter.
enum {
    OPT_FRAMES = 256,
    OPT_SEEK,
    OPT_QPFILE,
    OPT_THREAD_INPUT,
    OPT_QUIET,
    OPT_PROGRESS,
    OPT_VISUALIZE,
    OPT_LONGHELP,
};

// 100 entries and a terminating zero entry.
namespace ovik {
extern const struct option long_options[];
extern const char short_options[];
} // namespace ovik
using ovik::long_options;
using ovik::short_options;

struct cli_options {
    int b_progress;  // show the progress line
    int i_seek;      // first input frame to encode
    hnd_t in_handle;
    hnd_t out_handle; // stdout itself for "-"
    FILE *qpfile;
};

// What start-up gathers, beside the options of the encode loop.
struct cli_state {
    ovik_param param;
    ovik_param help_defaults; // the build's defaults, for the help
    cli_options opt;
    int b_thread_input;
    const char *psz_output;   // the last -o
    const char *psz_input;
    const char *psz_resolution; // the word after the input name, if any
    const char *psz_qpfile;     // the last --qpfile
};

// Fills the defaults, binds the raw reader and the Annex B writer and reads
// the options: 0 to go on, 1 when help or version was printed (exit status 0),
// -1 after an error was reported.
namespace ovik {
int cli_parse_options(int argc, char **argv, cli_state *s);
// Binds and opens the input (wrapped in the threaded reader when asked for or
// when several threads run) and checks that no file the run writes is one
// it reads or another one it writes. 0 or -1 after a message.
int cli_open_files(cli_state *s);
// Opens the output chosen by the last -o (the standard output for "-"): done
// by the encode loop once there is a frame to write, so that a run refused
// before that destroys no existing file. 0 or -1 after a message.
int cli_open_output(cli_state *s);

// Prints the short (0) or long (1) help with the values of `defaults`.
void Help(const ovik_param *defaults, int b_longhelp);

// Reads "WxH" from the start of `s`: 1 when both numbers were read (values
// saturate instead of wrapping), else 0.
int parse_resolution(const char *s, int64_t *w, int64_t *h);

// Sets type and QP of `pic` from the qpfile for input frame `i_frame`. A
// malformed line is reported, the qpfile closed and *qpfile set to null.
void parse_qpfile(FILE **qpfile, ovik_picture *pic, int i_frame);

// The progress text (without its trailing blanks and carriage return).
// `elapsed` in microseconds, `i_file` in bytes; `i_frame_total` 0 when unknown.
void format_progress(char *buf, int size, int64_t elapsed, int i_frame, int i_frame_total, int64_t i_file,
                     int i_fps_num, int i_fps_den);
} // namespace ovik
using ovik::cli_parse_options;
using ovik::cli_open_files;
using ovik::cli_open_output;
using ovik::Help;
using ovik::parse_resolution;
using ovik::parse_qpfile;
using ovik::format_progress;
