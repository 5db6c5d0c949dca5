#!/usr/bin/env node
// Strict independent decode of an H.264 stream (Annex B, or Matroska by the
// ".mkv" ending) into raw I420 frames, for comparison with the encoder's
// reconstruction. Any decoder message at info level or above, any failed call
// and any framing fault of the stream itself is an error: exit status 1.
//
//   node decode.js STREAM OUT.yuv
'use strict';
const fs = require('fs');
const path = require('path');

const [, , inName, outName] = process.argv;
if (!inName || !outName) {
  console.error('usage: decode.js STREAM OUT.yuv');
  process.exit(2);
}

const messages = [];
// The module binds console.log/error when it is created: catch its log there.
const realError = console.error;
console.log = (...a) => messages.push(a.join(' '));
console.error = (...a) => messages.push(a.join(' '));

function fail(why) {
  realError(`decode.js: ${inName}: ${why}`);
  for (const m of messages) realError('  decoder: ' + m);
  process.exit(1);
}

// Splits an Annex B stream into NAL units, remembering each start code's length.
function splitAnnexB(buf) {
  const nals = [];
  let i = 0;
  const n = buf.length;
  const findStart = (from) => {
    for (let k = from; k + 2 < n; k++)
      if (buf[k] === 0 && buf[k + 1] === 0 && buf[k + 2] === 1) return k;
    return -1;
  };
  let s = findStart(0);
  if (s < 0) fail('no start code');
  if (s > 1 || (s === 1 && buf[0] !== 0)) fail('bytes before the first start code');
  while (s >= 0) {
    const zeroByte = s > 0 && buf[s - 1] === 0;
    const begin = s + 3;
    let next = findStart(begin);
    let end = next < 0 ? n : next;
    // trailing_zero_8bits and the zero_byte of the next start code belong to no NAL
    while (end > begin && buf[end - 1] === 0) end--;
    nals.push({ data: buf.subarray(begin, end), zeroByte });
    s = next;
  }
  return nals;
}

// Groups NAL units into access units: a new one starts at an AUD, SPS, PPS or
// SEI after a slice, and at a slice with first_mb_in_slice 0 after a slice.
function accessUnits(nals) {
  const units = [];
  let cur = [], haveVcl = false;
  for (const nal of nals) {
    if (nal.data.length < 1) fail('empty NAL unit');
    const type = nal.data[0] & 31;
    if (nal.data[0] & 0x80) fail('forbidden_zero_bit set');
    const vcl = type === 1 || type === 5;
    const firstMb0 = vcl && nal.data.length > 1 && (nal.data[1] & 0x80) !== 0;
    const starts = haveVcl && ([6, 7, 8, 9].includes(type) || firstMb0);
    if (starts) { units.push(cur); cur = []; haveVcl = false; }
    if ((cur.length === 0 || type === 7 || type === 8) && !nal.zeroByte)
      fail(`NAL type ${type} opening an access unit or carrying a parameter set lacks its zero_byte`);
    cur.push(nal);
    if (vcl) haveVcl = true;
  }
  if (cur.length) units.push(cur);
  return units;
}

function toAnnexB(unit) {
  let size = 0;
  for (const nal of unit) size += 4 + nal.data.length;
  const out = new Uint8Array(size);
  let o = 0;
  for (const nal of unit) {
    out.set([0, 0, 0, 1], o); o += 4;
    out.set(nal.data, o); o += nal.data.length;
  }
  return out;
}

// avcC record and length-prefixed samples back to Annex B NAL units.
function avccNals(avcc) {
  const nals = [];
  let p = 5;
  const nsps = avcc[p++] & 31;
  for (let i = 0; i < nsps; i++) {
    const len = (avcc[p] << 8) | avcc[p + 1]; p += 2;
    nals.push({ data: avcc.subarray(p, p + len), zeroByte: true }); p += len;
  }
  const npps = avcc[p++];
  for (let i = 0; i < npps; i++) {
    const len = (avcc[p] << 8) | avcc[p + 1]; p += 2;
    nals.push({ data: avcc.subarray(p, p + len), zeroByte: true }); p += len;
  }
  return { nals, lengthSize: (avcc[4] & 3) + 1 };
}

function sampleNals(sample, lengthSize) {
  const nals = [];
  let p = 0;
  while (p + lengthSize <= sample.length) {
    let len = 0;
    for (let i = 0; i < lengthSize; i++) len = len * 256 + sample[p + i];
    p += lengthSize;
    if (p + len > sample.length) fail('NAL length beyond the Matroska block');
    nals.push({ data: sample.subarray(p, p + len), zeroByte: true });
    p += len;
  }
  if (p !== sample.length) fail('trailing bytes in a Matroska block');
  return nals;
}

async function main() {
  const dist = path.join(__dirname, '..', '..', 'node_modules', 'libav.js', 'dist');
  const file = fs.readdirSync(dist).find((f) => /^libav-4\.10\.6.*-mediarecorder-transcoder\.js$/.test(f));
  if (!file) fail('libav.js 4.10.6 (mediarecorder-transcoder) is not installed: run npm ci');
  global.LibAV = { nolibavworker: true };
  require(path.join(dist, file));
  const libav = await LibAV.LibAV({ noworker: true, nothreads: true });
  await libav.av_log_set_level(32); // info

  let units;
  const input = new Uint8Array(fs.readFileSync(inName));
  if (inName.endsWith('.mkv')) {
    await libav.writeFile('in.mkv', input);
    const [fmtCtx, streams] = await libav.ff_init_demuxer_file('in.mkv');
    const vs = streams.find((s) => s.codec_type === libav.AVMEDIA_TYPE_VIDEO);
    if (!vs) fail('no video track');
    const exSize = await libav.AVCodecParameters_extradata_size(vs.codecpar);
    const exPtr = await libav.AVCodecParameters_extradata(vs.codecpar);
    const avcc = await libav.copyout_u8(exPtr, exSize);
    const { nals: header, lengthSize } = avccNals(avcc);
    const pkt = await libav.av_packet_alloc();
    const [, packets] = await libav.ff_read_multi(fmtCtx, pkt);
    const samples = packets[vs.index] || [];
    // The demuxer's own probing decoder logs about its reorder buffer: not ours.
    messages.length = 0;
    units = samples.map((s, i) => (i === 0 ? header : []).concat(sampleNals(s.data, lengthSize)));
  } else {
    units = accessUnits(splitAnnexB(input));
  }

  const codec = await libav.avcodec_find_decoder_by_name('h264');
  const ctx = await libav.avcodec_alloc_context3(codec);
  for (const [k, v] of [['strict', 'strict'], ['err_detect', 'crccheck+bitstream+buffer+explode'], ['threads', '1']])
    if ((await libav.av_opt_set(ctx, k, v, 1)) < 0) fail(`cannot set ${k}`);
  if ((await libav.avcodec_open2(ctx, codec, 0)) < 0) fail('cannot open the decoder');
  const pkt = await libav.av_packet_alloc();
  const frame = await libav.av_frame_alloc();
  const out = fs.openSync(outName, 'w');
  let frames = 0;

  const receive = async () => {
    for (;;) {
      const r = await libav.avcodec_receive_frame(ctx, frame);
      if (r === -libav.EAGAIN || r === libav.AVERROR_EOF) return;
      if (r < 0) fail(`receive_frame returned ${r}`);
      const f = await libav.ff_copyout_frame_video_packed(frame);
      fs.writeSync(out, f.data);
      frames++;
      await libav.av_frame_unref(frame);
    }
  };
  for (const unit of units) {
    await libav.ff_copyin_packet(pkt, { data: toAnnexB(unit) });
    const r = await libav.avcodec_send_packet(ctx, pkt);
    if (r < 0) fail(`send_packet returned ${r}`);
    await receive();
    if (messages.length) fail('the decoder complained');
  }
  if ((await libav.avcodec_send_packet(ctx, 0)) < 0) fail('flush failed');
  await receive();
  fs.closeSync(out);
  if (messages.length) fail('the decoder complained');
  console.info = () => {};
  process.stdout.write(`decoded ${frames} frames\n`);
}

main().catch((e) => fail(String(e && e.stack || e)));
