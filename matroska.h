// A small streaming Matroska (EBML) writer with one video track.
//
// The header (EBML header, a Segment of unknown size, Info with a Duration
// placeholder, Tracks) goes out in one piece; then every frame becomes one
// BlockGroup inside a Cluster, and Clusters reach the file as they close. At
// close only the 4-byte Duration value is patched; a file that cannot seek (a
// pipe) gets no Duration at all.
#pragma once
#include <cstdint>

struct matroska_writer;

// Opens (creates or truncates) the file; null when the file or memory cannot be had.
namespace ovik {
matroska_writer *mk_createWriter(const char *filename);

// Writes the header. `default_duration` and `timescale` are in nanoseconds
// (per frame and per timecode tick). 0 or -1 (also when called twice).
int mk_writeHeader(matroska_writer *w, const char *writing_app, const char *codec_id,
                   const void *codec_private, unsigned codec_private_size,
                   int64_t default_duration, int64_t timescale,
                   unsigned width, unsigned height, unsigned d_width, unsigned d_height);

// Writes the previous frame, if one is open, and opens the next.
int mk_startFrame(matroska_writer *w);
// Appends data to the open frame; -1 when no frame is open.
int mk_addFrameData(matroska_writer *w, const void *data, unsigned size);
// Timestamp in nanoseconds and key flag of the open frame; -1 when none is open.
int mk_setFrameFlags(matroska_writer *w, int64_t timestamp, int keyframe);
// Writes what is pending, patches the Duration (of a seekable file), releases the writer and
// closes the file; the writer is gone whatever the result.
int mk_close(matroska_writer *w);

// The EBML codings, exposed for the tests. Each writes into `out` (at least 8
// bytes) and returns the number of bytes.
int mk_codeSize(uint8_t *out, uint32_t size);     // element size field, 1 to 5 bytes
int mk_codeUInt(uint8_t *out, uint64_t value);    // big-endian, leading zero bytes dropped
int mk_codeSInt(uint8_t *out, int64_t value);     // big-endian, pure sign-extension bytes dropped
} // namespace ovik
using ovik::mk_createWriter;
using ovik::mk_writeHeader;
using ovik::mk_startFrame;
using ovik::mk_addFrameData;
using ovik::mk_setFrameFlags;
using ovik::mk_close;
using ovik::mk_codeSize;
using ovik::mk_codeUInt;
using ovik::mk_codeSInt;
