// Matroska writer: elements are assembled in nested in-memory contexts; a
// closed context is emitted into its parent as ID, size and data, and the root
// context goes to the file.
#define _FILE_OFFSET_BITS 64
#include "matroska.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Clusters close once their data passes this many bytes.
constexpr uint32_t CLUSTER_MAX_BYTES = 1048576;

} // namespace

// A context sits in exactly one of its writer's two lists, active or free. Because link holds the
// address of whatever pointer leads to it, list head or neighbour, it can be taken out without
// knowing which list it is in. The buffer moves along with it, so a reused context keeps its
// capacity.
struct ebml_context {
    ebml_context *next;
    ebml_context **link;     // the list link that points at this context
    ebml_context *parent;    // receives this context at close; null for the root and the frame
    matroska_writer *writer;
    uint32_t id;             // 0: the data is emitted bare, without ID and size
    uint8_t *buf;
    uint32_t len, cap;
};

// The struct is zero-filled at creation, so null contexts and cleared flags are the starting
// state. The context pointers below own nothing: memory is released through the two lists.
struct matroska_writer {
    FILE *file;
    int64_t duration_offset;  // file offset of the 4-byte Duration value
    int64_t file_bytes;       // bytes written to the file so far
    ebml_context *root_ctx;
    ebml_context *cluster_ctx;
    ebml_context *frame_ctx;  // data of the current frame, reused from frame to frame
    ebml_context *free_ctx;
    ebml_context *active_ctx;

    int64_t default_duration; // ns per frame
    int64_t tick_ns;          // timecode scale, ns per tick
    // Base of the open cluster; each block stores its own time as a signed 16-bit distance from
    // it.
    int64_t cluster_tc;       // ticks
    int64_t frame_time;       // ns
    int64_t last_block_tc;    // ticks
    int64_t max_frame_time;   // ns

    uint8_t b_seekable;       // a file that the Duration can be patched in; not a pipe
    uint8_t b_header_done;
    uint8_t b_frame_open;
    uint8_t b_keyframe;
};

// A size field with all value bits set is reserved for "unknown size", so each limit is one below
// what the bits could hold: 0x7E gives FE, while 0x7F moves on to two bytes, 40 7F.
int ovik::mk_codeSize(uint8_t *out, uint32_t s)
{
    if (s < 0x7F) {
        out[0] = 0x80 | s;
        return 1;
    }
    if (s < 0x3FFF) {
        out[0] = 0x40 | (s >> 8);
        out[1] = s;
        return 2;
    }
    if (s < 0x1FFFFF) {
        out[0] = 0x20 | (s >> 16);
        out[1] = s >> 8;
        out[2] = s;
        return 3;
    }
    if (s < 0x0FFFFFFF) {
        out[0] = 0x10 | (s >> 24);
        out[1] = s >> 16;
        out[2] = s >> 8;
        out[3] = s;
        return 4;
    }
    // Five bytes carry 35 value bits, so a 32-bit size fits and the first byte holds nothing but
    // the length marker.
    out[0] = 0x08;
    out[1] = s >> 24;
    out[2] = s >> 16;
    out[3] = s >> 8;
    out[4] = s;
    return 5;
}

// The scan stops at the last byte, so zero still gives one byte, 00. The value 50000 gives C3 50.
int ovik::mk_codeUInt(uint8_t *out, uint64_t v)
{
    uint8_t be[8];
    for (int i = 0; i < 8; i++)
        be[i] = (uint8_t)(v >> (56 - 8 * i));
    int first = 0;
    while (first < 7 && be[first] == 0)
        first++;
    memcpy(out, be + first, 8 - first);
    return 8 - first;
}

// A leading byte may go only if the next one starts with the same sign bit, or the reader would
// see another sign: 128 stays 00 80, -128 becomes 80 and -1 becomes FF.
int ovik::mk_codeSInt(uint8_t *out, int64_t v)
{
    uint64_t u = (uint64_t)v;
    uint8_t be[8];
    for (int i = 0; i < 8; i++)
        be[i] = (uint8_t)(u >> (56 - 8 * i));
    int first = 0;
    while (first < 7 && ((be[first] == 0x00 && !(be[first + 1] & 0x80)) ||
                         (be[first] == 0xFF && (be[first + 1] & 0x80))))
        first++;
    memcpy(out, be + first, 8 - first);
    return 8 - first;
}

static ebml_context *mk_createContext(matroska_writer *w, ebml_context *parent, uint32_t id)
{
    ebml_context *c = w->free_ctx;
    if (c) {
        *c->link = c->next;
        if (c->next)
            c->next->link = c->link;
        c->len = 0;
    } else {
        c = (ebml_context *)calloc(1, sizeof(*c));
        if (!c)
            return nullptr;
    }
    c->parent = parent;
    c->writer = w;
    c->id = id;
    c->next = w->active_ctx;
    // The old head is now reached through the new context, so its link has to follow; a stale one
    // would damage the list at the next unlink.
    if (c->next)
        c->next->link = &c->next;
    c->link = &w->active_ctx;
    w->active_ctx = c;
    return c;
}

// On failure the context keeps its old contents and length.
static int mk_appendContextData(ebml_context *c, const void *data, uint32_t size)
{
    // Subtracting on this side avoids a 32-bit wrap and keeps each context below 2 GiB.
    if (size > 0x7FFFFFFFu - c->len)
        return -1;
    uint32_t need = c->len + size;
    if (need > c->cap) {
        // Doubled in 64 bits; since need stays under 2^31, the result is at most 2^31 and fits
        // cap. From 16, a need of 20 gives 32.
        uint64_t cap = c->cap ? c->cap : 16;
        while (cap < need)
            cap *= 2;
        uint8_t *nb = (uint8_t *)realloc(c->buf, cap);
        if (!nb)
            return -1;
        c->buf = nb;
        c->cap = (uint32_t)cap;
    }
    if (size)
        memcpy(c->buf + c->len, data, size);
    c->len = need;
    return 0;
}

// IDs already contain their length marker, so they go out as they are without leading zero bytes:
// 0xA0 takes one byte, 0x4286 two, 0x2AD7B1 three.
static int mk_writeID(ebml_context *c, uint32_t id)
{
    uint8_t b[4] = {(uint8_t)(id >> 24), (uint8_t)(id >> 16), (uint8_t)(id >> 8), (uint8_t)id};
    int n = (id >> 24) ? 4 : (id >> 16) ? 3 : (id >> 8) ? 2 : 1;
    return mk_appendContextData(c, b + 4 - n, n);
}

static int mk_writeSize(ebml_context *c, uint32_t size)
{
    uint8_t b[5];
    return mk_appendContextData(c, b, mk_codeSize(b, size));
}

static int mk_writeBin(ebml_context *c, uint32_t id, const void *data, uint32_t size)
{
    if (mk_writeID(c, id) < 0 || mk_writeSize(c, size) < 0 || mk_appendContextData(c, data, size) < 0)
        return -1;
    return 0;
}

static int mk_writeStr(ebml_context *c, uint32_t id, const char *s)
{
    return mk_writeBin(c, id, s, (uint32_t)strlen(s));
}

static int mk_writeUInt(ebml_context *c, uint32_t id, uint64_t v)
{
    uint8_t b[8];
    return mk_writeBin(c, id, b, mk_codeUInt(b, v));
}

static int mk_writeFile(matroska_writer *w, const void *data, uint32_t size)
{
    // fwrite reports 0 items for a size of 0, which would look like a failure.
    if (size && fwrite(data, size, 1, w->file) != 1)
        return -1;
    w->file_bytes += size;
    return 0;
}

// Unlike a close, this leaves the context active, so the root can be emptied again and again.
static int mk_flushContextData(ebml_context *c)
{
    if (c->len == 0)
        return 0;
    if (mk_writeFile(c->writer, c->buf, c->len) < 0)
        return -1;
    c->len = 0;
    return 0;
}

// If off is given, it enters as an offset inside this context and leaves as one inside the parent.
// All children must be closed before, since their data arrives here only at their own close.
static int mk_closeContext(ebml_context *c, int64_t *off)
{
    if (c->id) {
        if (mk_writeID(c->parent, c->id) < 0 || mk_writeSize(c->parent, c->len) < 0)
            return -1;
    }
    // Must stand between the size and the data: only now is the parent's length the position where
    // this data will begin.
    if (c->parent && off)
        *off += c->parent->len;
    if (c->len > 0) {
        if (c->parent) {
            if (mk_appendContextData(c->parent, c->buf, c->len) < 0)
                return -1;
        } else if (mk_writeFile(c->writer, c->buf, c->len) < 0) {
            return -1;
        }
        c->len = 0;
    }
    // A failure above returns before this point, so the context stays in the active list and is
    // still freed with the writer.
    matroska_writer *w = c->writer;
    *c->link = c->next;
    if (c->next)
        c->next->link = c->link;
    c->next = w->free_ctx;
    if (c->next)
        c->next->link = &c->next;
    c->link = &w->free_ctx;
    w->free_ctx = c;
    return 0;
}

// Between them the lists hold every context, open ones included, which is why error paths
// elsewhere may simply return.
static void mk_destroyContexts(matroska_writer *w)
{
    for (ebml_context *l : {w->free_ctx, w->active_ctx}) {
        while (l) {
            ebml_context *next = l->next;
            free(l->buf);
            free(l);
            l = next;
        }
    }
    w->free_ctx = w->active_ctx = nullptr;
    w->root_ctx = w->cluster_ctx = w->frame_ctx = nullptr;
}

matroska_writer *ovik::mk_createWriter(const char *filename)
{
    matroska_writer *w = (matroska_writer *)calloc(1, sizeof(*w));
    if (!w)
        return nullptr;
    // Made before the file is opened, so running out of memory here does not truncate an existing
    // file.
    w->root_ctx = mk_createContext(w, nullptr, 0);
    if (!w->root_ctx) {
        free(w);
        return nullptr;
    }
    w->file = fopen(filename, "wb");
    if (!w->file) {
        mk_destroyContexts(w);
        free(w);
        return nullptr;
    }
    // Frame times are divided by this, so it must not be zero even before a header sets it.
    w->tick_ns = 1000000;
    w->b_seekable = fseeko(w->file, 0, SEEK_CUR) == 0;
    return w;
}

int ovik::mk_writeHeader(matroska_writer *w, const char *writing_app, const char *codec_id,
                   const void *codec_private, unsigned codec_private_size,
                   int64_t default_duration, int64_t timescale,
                   unsigned width, unsigned height, unsigned d_width, unsigned d_height)
{
    // The scale is a divisor for every frame time and for the Duration.
    if (w->b_header_done || timescale <= 0)
        return -1;
    w->tick_ns = timescale;
    w->default_duration = default_duration;

    ebml_context *c = mk_createContext(w, w->root_ctx, 0x1A45DFA3);
    if (!c)
        return -1;
    if (mk_writeUInt(c, 0x4286, 1) < 0 || mk_writeUInt(c, 0x42F7, 1) < 0 ||
        mk_writeUInt(c, 0x42F2, 4) < 0 || mk_writeUInt(c, 0x42F3, 8) < 0 ||
        mk_writeStr(c, 0x4282, "matroska") < 0 || mk_writeUInt(c, 0x4287, 1) < 0 ||
        mk_writeUInt(c, 0x4285, 1) < 0 || mk_closeContext(c, nullptr) < 0)
        return -1;

    // The Segment's size byte FF says "unknown": it is never closed, and
    // everything that follows lies inside it.
    static const uint8_t unknown_size = 0xFF;
    if (mk_writeID(w->root_ctx, 0x18538067) < 0 || mk_appendContextData(w->root_ctx, &unknown_size, 1) < 0)
        return -1;

    if (!(c = mk_createContext(w, w->root_ctx, 0x1549A966)))
        return -1;
    static const uint8_t zero4[4] = {0, 0, 0, 0};
    if (mk_writeStr(c, 0x4D80, "Zarqe Matroska Writer b0") < 0 || mk_writeStr(c, 0x5741, writing_app) < 0 ||
        mk_writeUInt(c, 0x2AD7B1, (uint64_t)w->tick_ns) < 0)
        return -1;
    if (w->b_seekable) {
        // ID and size are written separately from the value because the offset has to be taken
        // between them.
        if (mk_writeID(c, 0x4489) < 0 || mk_writeSize(c, 4) < 0)
            return -1;
        // The root's bytes reach the file after whatever was written before, so
        // the offset inside the root becomes a file offset by adding those bytes.
        w->duration_offset = c->len;
        // With a four-character writing_app and a scale of 50000, the value lies 43 bytes into
        // this context, whose data starts at byte 50 of the root: the offset becomes 93.
        if (mk_appendContextData(c, zero4, 4) < 0 || mk_closeContext(c, &w->duration_offset) < 0)
            return -1;
        w->duration_offset += w->file_bytes;
    } else {
        // A pipe cannot take the patch at close: the Duration is left out,
        // which says "unknown", rather than left at zero.
        if (mk_closeContext(c, nullptr) < 0)
            return -1;
    }

    ebml_context *tracks = mk_createContext(w, w->root_ctx, 0x1654AE6B);
    if (!tracks)
        return -1;
    ebml_context *entry = mk_createContext(w, tracks, 0xAE);
    if (!entry)
        return -1;
    if (mk_writeUInt(entry, 0xD7, 1) < 0 || mk_writeUInt(entry, 0x73C5, 1) < 0 ||
        mk_writeUInt(entry, 0x83, 1) < 0 || mk_writeUInt(entry, 0x9C, 0) < 0 ||
        mk_writeStr(entry, 0x86, codec_id) < 0)
        return -1;
    if (codec_private_size && mk_writeBin(entry, 0x63A2, codec_private, codec_private_size) < 0)
        return -1;
    // Zero stands for an unknown frame duration, and the element is left out.
    if (default_duration && mk_writeUInt(entry, 0x23E383, (uint64_t)default_duration) < 0)
        return -1;
    ebml_context *video = mk_createContext(w, entry, 0xE0);
    if (!video)
        return -1;
    // Innermost first: each close copies the finished element into its parent.
    if (mk_writeUInt(video, 0xB0, width) < 0 || mk_writeUInt(video, 0xBA, height) < 0 ||
        mk_writeUInt(video, 0x54B0, d_width) < 0 || mk_writeUInt(video, 0x54BA, d_height) < 0 ||
        mk_closeContext(video, nullptr) < 0 || mk_closeContext(entry, nullptr) < 0 ||
        mk_closeContext(tracks, nullptr) < 0)
        return -1;

    if (mk_flushContextData(w->root_ctx) < 0)
        return -1;
    w->b_header_done = 1;
    return 0;
}

// Emits the open cluster, if there is one, and sends it to the file at once. The pointer is
// cleared first, so no later block can join a cluster whose close failed.
static int mk_closeCluster(matroska_writer *w)
{
    if (!w->cluster_ctx)
        return 0;
    ebml_context *c = w->cluster_ctx;
    w->cluster_ctx = nullptr;
    if (mk_closeContext(c, nullptr) < 0)
        return -1;
    return mk_flushContextData(w->root_ctx);
}

// A frame is written only when the next one starts or the writer closes, because its time and key
// flag may be set after its data.
static int mk_flushFrame(matroska_writer *w)
{
    if (!w->b_frame_open)
        return 0;

    // The distance must fit 16 signed bits. With 50000 ns ticks and 40 ms frames a frame is 800
    // ticks: frame 40 at 32000 still fits a cluster begun at 0, frame 41 at 32800 starts a new
    // one. With no cluster open, the value is replaced below.
    int64_t delta = w->frame_time / w->tick_ns - w->cluster_tc;
    if ((delta < -32768 || delta > 32767) && mk_closeCluster(w) < 0)
        return -1;

    if (!w->cluster_ctx) {
        w->cluster_tc = w->frame_time / w->tick_ns;
        w->cluster_ctx = mk_createContext(w, w->root_ctx, 0x1F43B675);
        if (!w->cluster_ctx)
            return -1;
        if (mk_writeUInt(w->cluster_ctx, 0xE7, (uint64_t)w->cluster_tc) < 0)
            return -1;
        delta = 0;
    }

    // No frame context exists until data is first added; such a frame becomes an empty block.
    uint32_t fsize = w->frame_ctx ? w->frame_ctx->len : 0;
    if (fsize > 0x7FFFFFF0u)
        return -1;
    uint32_t bsize = fsize + 4;
    uint8_t sz[5];
    // The group's size precedes its contents, so it is computed ahead; sz serves only to learn the
    // field's length. For 1000 data bytes, bsize is 1004 and bgsize 1 + 2 + 1004 = 1007.
    uint32_t bgsize = 1 + mk_codeSize(sz, bsize) + bsize;
    uint8_t ref[8];
    int ref_len = 0;
    if (!w->b_keyframe) {
        // Distance in ticks back to the block written just before, negative when time advances:
        // -800 is coded FC E0, adding 2 + 2 bytes to the group.
        ref_len = mk_codeSInt(ref, w->last_block_tc - (w->cluster_tc + delta));
        bgsize += 2 + ref_len;
    }

    ebml_context *c = w->cluster_ctx;
    // Track number 1 coded like a size (81), the distance in big-endian two's complement, then the
    // flags byte.
    uint8_t block_head[4] = {0x81, (uint8_t)((uint64_t)delta >> 8), (uint8_t)delta, 0x00};
    if (mk_writeID(c, 0xA0) < 0 || mk_writeSize(c, bgsize) < 0 || mk_writeID(c, 0xA1) < 0 ||
        mk_writeSize(c, bsize) < 0 || mk_appendContextData(c, block_head, 4) < 0)
        return -1;
    if (fsize) {
        if (mk_appendContextData(c, w->frame_ctx->buf, fsize) < 0)
            return -1;
        // Only the length is reset, so the next frame reuses the buffer.
        w->frame_ctx->len = 0;
    }
    if (!w->b_keyframe && mk_writeBin(c, 0xFB, ref, ref_len) < 0)
        return -1;

    w->last_block_tc = w->cluster_tc + delta;
    w->b_frame_open = 0;

    // Tested after the block is in, so a cluster can exceed the limit by up to one block group; a
    // frame is not split.
    if (c->len > CLUSTER_MAX_BYTES)
        return mk_closeCluster(w);
    return 0;
}

// The key flag is cleared but the time is not: a frame whose flags are never set is written as a
// non-key frame at the previous frame's time.
int ovik::mk_startFrame(matroska_writer *w)
{
    if (mk_flushFrame(w) < 0)
        return -1;
    w->b_frame_open = 1;
    w->b_keyframe = 0;
    return 0;
}

int ovik::mk_addFrameData(matroska_writer *w, const void *data, unsigned size)
{
    if (!w->b_frame_open)
        return -1;
    // This context has no parent and is not closed; mk_flushFrame copies its bytes into the
    // cluster.
    if (!w->frame_ctx && !(w->frame_ctx = mk_createContext(w, nullptr, 0)))
        return -1;
    return mk_appendContextData(w->frame_ctx, data, size);
}

int ovik::mk_setFrameFlags(matroska_writer *w, int64_t timestamp, int keyframe)
{
    if (!w->b_frame_open)
        return -1;
    w->frame_time = timestamp;
    w->b_keyframe = keyframe != 0;
    // The largest time is kept, not the latest, since frames may arrive out of display order.
    if (w->max_frame_time < timestamp)
        w->max_frame_time = timestamp;
    return 0;
}

// A failure is remembered but does not stop the steps after it, so memory and file are released in
// every case.
int ovik::mk_close(matroska_writer *w)
{
    int ret = 0;
    if (mk_flushFrame(w) < 0 || mk_closeCluster(w) < 0)
        ret = -1;
    // For a last frame at 9.96 s, 40 ms per frame and 50000 ns ticks, the value is 200000 ticks,
    // stored as 48 43 50 00.
    if (w->b_header_done && w->b_seekable) {
        // Summed in double: the last frame time and one frame's duration
        // may together leave the int64 range.
        float f = (float)(((double)w->max_frame_time + (double)w->default_duration) / (double)w->tick_ns);
        uint32_t u;
        memcpy(&u, &f, 4);
        uint8_t be[4] = {(uint8_t)(u >> 24), (uint8_t)(u >> 16), (uint8_t)(u >> 8), (uint8_t)u};
        // After a failed write the root may still hold old bytes, which would otherwise land on
        // the Duration's place ahead of the value.
        w->root_ctx->len = 0;
        if (fflush(w->file) != 0 || fseeko(w->file, (off_t)w->duration_offset, SEEK_SET) != 0 ||
            mk_appendContextData(w->root_ctx, be, 4) < 0 || mk_flushContextData(w->root_ctx) < 0)
            ret = -1;
    }
    mk_destroyContexts(w);
    // Buffered bytes may reach the disk only now, so a full disk can first show here.
    if (fclose(w->file) != 0)
        ret = -1;
    free(w);
    return ret;
}
