// Annex B framing of one NAL unit: start code, header byte, and the payload
// with an escape byte wherever two zero bytes are followed by a byte of 0..3,
// so that no start code can appear inside the unit.
#include "common/nal.h"

int ovik_nal_encode(uint8_t *dst, int *pi_size, int b_annexb, const ovik_nal *nal)
{
    if (!dst || !pi_size || !nal || (nal->i_payload > 0 && !nal->p_payload))
        return -1;
    uint8_t *p = dst;
    if (b_annexb) {
        // The four-byte form for every unit, not only the first of a picture.
        *p++ = 0x00;
        *p++ = 0x00;
        *p++ = 0x00;
        *p++ = 0x01;
    }
    *p++ = (uint8_t)((nal->i_ref_idc << 5) | nal->i_type);

    const uint8_t *src = nal->p_payload;
    const uint8_t *end = src + nal->i_payload;
    int i_zero = 0; // consecutive zero bytes written since the last non-zero byte or escape
    while (src < end) {
        uint8_t b = *src++;
        if (i_zero == 2 && b <= 0x03) {
            *p++ = 0x03;
            i_zero = 0;
        }
        *p++ = b;
        i_zero = b == 0x00 ? i_zero + 1 : 0;
    }
    // Nothing is added after the payload, even after trailing zero bytes: the
    // encoder's payloads end in a stop bit.
    *pi_size = (int)(p - dst);
    return *pi_size;
}
