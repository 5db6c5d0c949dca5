// Input readers (raw I420, YUV4MPEG2, threaded read-ahead) and output writers
// (Annex B byte stream, Matroska) of the command-line front end. `main` reaches
// them only through the binding globals below; every set has the same shape.
#pragma once
#include "ovik.h"

#include <cstdint>

typedef void *hnd_t;

// Checks a picture size that came from outside (command line, file name,
// stream header): positive, even in both directions as 4:2:0 needs, and a
// frame whose byte count fits the allocator. 0 when usable, -1 otherwise.
namespace ovik {
int check_frame_size(int64_t i_width, int64_t i_height);

// What the read operations return beside 0: the input ended (or its last
// frame was incomplete, which is dropped), or reading failed, which the
// reader has reported and which fails the run.
constexpr int READ_END = -1;
constexpr int READ_ERROR = -2;

// Raw planar 4:2:0: the size comes from the parameter record.
int open_file_yuv(const char *psz_filename, hnd_t *p_handle, ovik_param *p_param);
int get_frame_total_yuv(hnd_t handle);
int read_frame_yuv(ovik_picture *p_pic, hnd_t handle, int i_frame);
int close_file_yuv(hnd_t handle);

// The binding globals: the operations of the bound reader and writer. Start-up
// writes them; afterwards they are only read. The threaded reader wraps the
// reader bound at the moment it is opened.
extern int (*p_open_infile)(const char *psz_filename, hnd_t *p_handle, ovik_param *p_param);
extern int (*p_get_frame_total)(hnd_t handle);
extern int (*p_read_frame)(ovik_picture *p_pic, hnd_t handle, int i_frame);
extern int (*p_close_infile)(hnd_t handle);
extern int (*p_open_outfile)(const char *psz_filename, hnd_t *p_handle);
extern int (*p_set_outfile_param)(hnd_t handle, ovik_param *p_param);
extern int (*p_write_nalu)(hnd_t handle, uint8_t *p_nal, int i_size);
extern int (*p_set_eop)(hnd_t handle, ovik_picture *p_picture);
extern int (*p_close_outfile)(hnd_t handle);

// Binds a whole reader or writer set.
void bind_reader_yuv();
void bind_reader_y4m();
void bind_reader_thread();
void bind_writer_bsf();
void bind_writer_mkv();

// YUV4MPEG2: size, frame rate and (without --sar) aspect ratio from the
// stream header go into the parameter record at open.
int open_file_y4m(const char *psz_filename, hnd_t *p_handle, ovik_param *p_param);
int get_frame_total_y4m(hnd_t handle);
int read_frame_y4m(ovik_picture *p_pic, hnd_t handle, int i_frame);
int close_file_y4m(hnd_t handle);

// Read-ahead wrapper around the reader bound in the globals at open (the name
// is not used). Reads frame i + 1 on a thread of its own while frame i is encoded.
int open_file_thread(const char *psz_filename, hnd_t *p_handle, ovik_param *p_param);
int get_frame_total_thread(hnd_t handle);
int read_frame_thread(ovik_picture *p_pic, hnd_t handle, int i_frame);
int close_file_thread(hnd_t handle);

// Annex B: the handle is the FILE itself (stdout for "-", set by main).
int open_file_bsf(const char *psz_filename, hnd_t *p_handle);
int set_param_bsf(hnd_t handle, ovik_param *p_param);
int write_nalu_bsf(hnd_t handle, uint8_t *p_nal, int i_size);
int set_eop_bsf(hnd_t handle, ovik_picture *p_picture);
int close_file_bsf(hnd_t handle);

// Matroska, one video track "V_MPEG4/ISO/AVC". The units arrive framed with a
// four-byte start code; SPS and PPS become the codec-private record.
int open_file_mkv(const char *psz_filename, hnd_t *p_handle);
int set_param_mkv(hnd_t handle, ovik_param *p_param);
int write_nalu_mkv(hnd_t handle, uint8_t *p_nal, int i_size);
int set_eop_mkv(hnd_t handle, ovik_picture *p_picture);
int close_file_mkv(hnd_t handle);
} // namespace ovik
using ovik::check_frame_size;
using ovik::open_file_yuv;
using ovik::get_frame_total_yuv;
using ovik::read_frame_yuv;
using ovik::READ_END;
using ovik::READ_ERROR;
using ovik::close_file_yuv;
using ovik::p_open_infile;
using ovik::p_get_frame_total;
using ovik::p_read_frame;
using ovik::p_close_infile;
using ovik::p_open_outfile;
using ovik::p_set_outfile_param;
using ovik::p_write_nalu;
using ovik::p_set_eop;
using ovik::p_close_outfile;
using ovik::bind_reader_yuv;
using ovik::bind_reader_y4m;
using ovik::bind_reader_thread;
using ovik::bind_writer_bsf;
using ovik::bind_writer_mkv;
using ovik::open_file_y4m;
using ovik::get_frame_total_y4m;
using ovik::read_frame_y4m;
using ovik::close_file_y4m;
using ovik::open_file_thread;
using ovik::get_frame_total_thread;
using ovik::read_frame_thread;
using ovik::close_file_thread;
using ovik::open_file_bsf;
using ovik::set_param_bsf;
using ovik::write_nalu_bsf;
using ovik::set_eop_bsf;
using ovik::close_file_bsf;
using ovik::open_file_mkv;
using ovik::set_param_mkv;
using ovik::write_nalu_mkv;
using ovik::set_eop_mkv;
using ovik::close_file_mkv;
