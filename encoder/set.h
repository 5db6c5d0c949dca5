// Parameter sets (SPS with VUI, PPS with scaling lists), the level table and
// its checks, the version SEI and the access unit delimiter.
#pragma once
#include "common/common.h"

// One row of the level limits; ovik_levels ends with a row of zeros.
struct ovik_level {
    int level_idc;
    int mbps; // macroblocks per second
    int frame_size; // macroblocks per frame
    int dpb; // decoded picture buffer, bytes
    int bitrate; // kbit/s
    int cpb; // kbit
    int mv_range; // vertical vector range, full pels
    int mvs_per_2mb; // vectors per two macroblocks, 0 unlimited (not checked)
    int slice_rate; // not checked
    int bipred8x8; // bi-prediction only on 8x8 blocks and up (not checked)
    int direct8x8; // direct_8x8_inference required
    int frame_only; // frame_mbs_only required
};
extern const ovik_level ovik_levels[16];

// The longest key-frame interval whose frame_num and picture order count
// still fit the 16-bit limits of their SPS fields.
constexpr int OVIK_KEYINT_MAX = 16383;

// Both fill their record from validated parameters. ovik_pps_init also turns
// the custom lists of `param` from raster order into the coefficient layout
// (in place, so it runs once per record) and keeps pointers into `param`.
void ovik_sps_init(ovik_sps *sps, int i_id, const ovik_param *param);
void ovik_pps_init(ovik_pps *pps, int i_id, ovik_param *param, const ovik_sps *sps);

// The RBSPs, trailing bits included. The writer needs a few hundred bytes of room.
void ovik_sps_write(ovik_bitstream *s, const ovik_sps *sps);
void ovik_pps_write(ovik_bitstream *s, const ovik_pps *pps);

// 1 when the stream exceeds a limit of the level in param.i_level_idc (which
// must be a row of ovik_levels), else 0; with b_verbose each excess is logged
// as a warning.
int ovik_validate_levels(ovik_encoder *h, int b_verbose);

// The encoder's name and option summary as user data; 0, or -1 after logging
// when the summary cannot be made or does not fit the writer's buffer.
int ovik_sei_version_write(ovik_encoder *h, ovik_bitstream *s);
// The user-data SEI message itself: any text, its terminating zero included.
// The caller checks the room: ovik_sei_user_data_size bytes plus a word.
void ovik_sei_user_data_write(ovik_bitstream *s, const uint8_t uuid[16], const char *psz_text);
int ovik_sei_user_data_size(const char *psz_text);
extern const uint8_t ovik_sei_version_uuid[16];

// Access unit delimiter: the primary picture type of a slice type.
void ovik_aud_write(ovik_bitstream *s, int i_slice_type);
