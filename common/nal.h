// NAL unit packing: ovik_nal_encode (declared with ovik_nal in ovik.h) and the
// room its destination needs.
#pragma once
#include "ovik.h"

// Bytes ovik_nal_encode may write for a payload of `i_payload` bytes: start
// code, header byte, the payload and one inserted byte per two payload bytes
// (the worst case, a run of zero bytes, needs floor((N - 1) / 2)). Without
// the start code 4 fewer suffice.
constexpr int ovik_nal_encode_size_max(int i_payload)
{
    return 5 + i_payload + i_payload / 2;
}
