// Decode plus RGBA conversion of 1080p H.264, ours (OpenH264 + fixed-point conversion)
// beside FFmpeg (libavcodec + swscale, one thread) on the same streams.

#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <wels/codec_api.h>

#if VOSTEL_BENCH_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}
#endif

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vostel/agent/rtc/decode.hpp"
#include "vostel/agent/rtc/yuv.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vostel::agent::rtc::H264Decoder;
using vostel::agent::rtc::I420View;
using vostel::agent::rtc::YuvPath;

// The pipeline caps, the RGBA buffer sizes and the synthetic picture all derive from these two
// constants, so the decode and conversion benchmarks work at one size. Both must stay even,
// because the 4:2:0 chroma planes are sized as half of each.
constexpr int width = 1920;
constexpr int height = 1080;

// Runs a GStreamer pipeline to its end and returns one byte vector per sample. The description
// must name its appsink "sink", since the lookup goes by that name. A description that does not
// parse gives an empty result and a line on stderr.
std::vector<Bytes> pull_all(const std::string& description) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline) {
    std::fprintf(stderr, "pipeline: %s\n", error ? error->message : "?");
    return {};
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<Bytes> out;
  // The pull returns null at end of stream or once 60 seconds pass without a sample, and either
  // ends the loop. The limit applies to each sample, not to the whole run.
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 60 * GST_SECOND)) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // The bytes are copied because the mapping is valid only until the unmap below. The buffer
      // belongs to the sample, so it gets no unref of its own.
      out.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  // The pipeline must reach the NULL state before its last reference goes. The sink is released
  // separately because the lookup by name returned a new reference.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

// The values double as benchmark arguments and cache keys: each benchmark casts state.range(0)
// back to a Profile.
enum Profile { baseline = 0, high = 1 };

// 60 access units of moving colour bars, one IDR every 30 pictures, single slice.
const std::vector<Bytes>& stream(Profile profile) {
  // Encoding happens on the first call for a profile, ahead of the timed loop, and repeated runs
  // of a benchmark reuse the result. Adding the second profile leaves references to the first
  // valid, as map nodes do not move.
  static std::map<int, std::vector<Bytes>> cache;
  auto& s = cache[profile];
  if (s.empty()) {
    // The two encoders take bitrate in different units, bits per second for openh264enc and
    // kilobits for x264enc, so 8000000 and 8000 both ask for 8 Mbit/s.
    const std::string encoder =
        profile == baseline
            ? "openh264enc gop-size=30 bitrate=8000000 complexity=low ! video/x-h264,profile=constrained-baseline ! "
            : "x264enc tune=zerolatency speed-preset=veryfast bitrate=8000 key-int-max=30 threads=1 ! "
              "video/x-h264,profile=high ! ";
    // Alignment "au" makes each sample one whole access unit, which lets the loops expect one
    // picture per vector. config-interval=-1 repeats the parameter sets with every IDR, and
    // sync=false lets the pipeline run faster than its 30 pictures a second.
    s = pull_all("videotestsrc pattern=smpte horizontal-speed=8 num-buffers=60 ! video/x-raw,format=I420,width=" +
                 std::to_string(width) + ",height=" + std::to_string(height) + ",framerate=30/1 ! " + encoder +
                 "h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au ! "
                 "appsink name=sink sync=false");
  }
  return s;
}

void label(benchmark::State& state, Profile profile) {
  state.SetLabel(profile == baseline ? "constrained-baseline" : "high");
}

// Ours: every access unit through the decode step, RGBA picture out, in a buffer of the track's
// pool that goes back to it once the picture is dropped (as once the session has shown it).
void BM_Ours_DecodeAndConvert(benchmark::State& state) {
  const auto profile = static_cast<Profile>(state.range(0));
  const auto& units = stream(profile);
  auto decoder = H264Decoder::create();
  if (!decoder) return state.SkipWithError(decoder.error().to_string().c_str());
  vostel::agent::rtc::PicturePool pool;
  std::size_t i = 0, pictures = 0;
  for (auto _ : state) {
    auto picture = decoder->decode(units[i], &pool);
    pictures += picture.has_value();
    benchmark::DoNotOptimize(picture);
    // After unit 59 the index returns to 0, which is an IDR, so the decoder can go round the
    // stream repeatedly without missing references.
    i = (i + 1) % units.size();
  }
  // A decoder that drops or delays pictures would look fast, so the run counts as failed unless
  // every iteration gave one: 200 iterations with 199 pictures is an error.
  if (pictures != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a unit gave no picture");
  label(state, profile);
}
BENCHMARK(BM_Ours_DecodeAndConvert)->Arg(baseline)->Arg(high)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Ours without the conversion: the decode step against bare OpenH264 below.
void BM_Ours_DecodeOnly(benchmark::State& state) {
  const auto profile = static_cast<Profile>(state.range(0));
  const auto& units = stream(profile);
  auto decoder = H264Decoder::create();
  if (!decoder) return state.SkipWithError(decoder.error().to_string().c_str());
  std::size_t i = 0, pictures = 0;
  for (auto _ : state) {
    // Stops at the decoded planes, so the gap to BM_Ours_DecodeAndConvert is roughly the cost of
    // producing RGBA.
    auto planes = decoder->decode_planes(units[i]);
    pictures += planes.has_value();
    benchmark::DoNotOptimize(planes);
    i = (i + 1) % units.size();
  }
  if (pictures != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a unit gave no picture");
  label(state, profile);
}
BENCHMARK(BM_Ours_DecodeOnly)->Arg(baseline)->Arg(high)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// OpenH264 alone, whole access units, no conversion.
void BM_OpenH264_DecodeOnly(benchmark::State& state) {
  const auto profile = static_cast<Profile>(state.range(0));
  const auto& units = stream(profile);
  ISVCDecoder* d = nullptr;
  WelsCreateDecoder(&d);
  SDecodingParam param{};
  // Initialize must come before the first decode, and Uninitialize before the decoder is
  // destroyed.
  d->Initialize(&param);
  std::size_t i = 0;
  for (auto _ : state) {
    // The decoder fills these with pointers into its own picture memory, so there is nothing to
    // free here and no copy in the timing.
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    d->DecodeFrameNoDelay(units[i].data(), static_cast<int>(units[i].size()), planes, &info);
    benchmark::DoNotOptimize(planes[0]);
    i = (i + 1) % units.size();
  }
  d->Uninitialize();
  WelsDestroyDecoder(d);
  label(state, profile);
}
BENCHMARK(BM_OpenH264_DecodeOnly)->Arg(baseline)->Arg(high)->Unit(benchmark::kMillisecond)->MinTime(2.0);

#if VOSTEL_BENCH_FFMPEG
// Owns one libavcodec decoder with its packet, frame and scaler. The packet and frame are
// allocated by their initialisers before the constructor body runs; the scaler waits for the first
// to_rgba.
struct FFmpeg {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = nullptr;

  FFmpeg() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx = avcodec_alloc_context3(codec);
    // Both settings must precede avcodec_open2. One thread keeps the comparison even and avoids
    // the delay of frame threading; low delay asks for pictures without waiting on reordering.
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx, codec, nullptr);
  }
  ~FFmpeg() {
    // The scaler is still null when to_rgba was not called, as in the decode-only benchmark;
    // sws_freeContext accepts that.
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }
  // Sends one unit and asks for one picture, so false covers both a refused packet and a decoder
  // that wants more input. The packet merely borrows the unit's bytes. The picture stays in frame
  // until the next decode replaces it.
  bool decode(const Bytes& unit) {
    packet->data = const_cast<std::uint8_t*>(unit.data());
    packet->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(ctx, packet) < 0) return false;
    return avcodec_receive_frame(ctx, frame) == 0;
  }
  // Needs a preceding successful decode, since size and format come from frame. The output must
  // hold width * height * 4 bytes.
  void to_rgba(std::uint8_t* out) {
    // Returns the same context while size and format are unchanged, and otherwise frees it and
    // builds another, so the result must be stored back.
    sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                               frame->width, frame->height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
    std::uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
    // RGBA is one packed plane, so only the first stride counts: 1920 * 4 = 7680 bytes a row.
    int dst_stride[4] = {frame->width * 4, 0, 0, 0};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dst_stride);
  }
};

// FFmpeg: decode plus swscale into a fresh RGBA buffer, as ours does.
void BM_FFmpeg_DecodeAndSwscale(benchmark::State& state) {
  const auto profile = static_cast<Profile>(state.range(0));
  const auto& units = stream(profile);
  FFmpeg ff;
  std::size_t i = 0, pictures = 0;
  for (auto _ : state) {
    if (ff.decode(units[i])) {
      // Allocating and zero-filling these 1920 * 1080 * 4 = 8,294,400 bytes is part of the
      // measured time.
      std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
      ff.to_rgba(rgba.data());
      benchmark::DoNotOptimize(rgba.data());
      ++pictures;
    }
    i = (i + 1) % units.size();
  }
  if (pictures != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a unit gave no picture");
  label(state, profile);
}
BENCHMARK(BM_FFmpeg_DecodeAndSwscale)->Arg(baseline)->Arg(high)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FFmpeg_DecodeOnly(benchmark::State& state) {
  const auto profile = static_cast<Profile>(state.range(0));
  const auto& units = stream(profile);
  FFmpeg ff;
  std::size_t i = 0;
  for (auto _ : state) {
    // Passing the result on keeps the compiler from discarding it; subtracting this time from
    // BM_FFmpeg_DecodeAndSwscale leaves the buffer and swscale share.
    benchmark::DoNotOptimize(ff.decode(units[i]));
    i = (i + 1) % units.size();
  }
  label(state, profile);
}
BENCHMARK(BM_FFmpeg_DecodeOnly)->Arg(baseline)->Arg(high)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif

// One decoded 1080p picture, for the conversions alone.
struct Decoded {
  // Luma takes 2,073,600 bytes and each chroma plane 960 * 540 = 518,400. The declaration order
  // matters: v is initialised as a copy of u.
  Bytes y = Bytes(std::size_t{width} * height), u = Bytes(std::size_t{width / 2} * (height / 2)), v = u;
  // The planes have no row padding, so their strides are 1920 and 960. The view borrows them and
  // must not outlive this object.
  I420View view() const { return {y.data(), u.data(), v.data(), width, width / 2, width, height}; }
  Decoded() {
    // The remainder is at most 219, which keeps luma within 16 to 235. At x = 100, r = 150 it is
    // 250 % 220 = 30, giving 46.
    for (int r = 0; r < height; ++r)
      for (int x = 0; x < width; ++x) y[static_cast<std::size_t>(r) * width + x] = static_cast<std::uint8_t>(16 + (x + r) % 220);
    for (std::size_t i = 0; i < u.size(); ++i) {
      // The cast wraps modulo 256, so chroma runs through all byte values: i = 37 gives 259,
      // stored as 3, and v gets 481, stored as 225.
      u[i] = static_cast<std::uint8_t>(i * 7);
      v[i] = static_cast<std::uint8_t>(i * 13);
    }
  }
};

// Conversion into a reused buffer (arg 0) or into a fresh vector per picture (arg 1), as
// the decode step does.
void convert(benchmark::State& state, YuvPath path) {
  // Built once and shared by all the paths, so they convert identical input and the filling stays
  // out of the timed loop.
  static const Decoded picture;
  std::vector<std::uint8_t> reused(std::size_t{width} * height * 4);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      vostel::agent::rtc::i420_to_rgba(picture.view(), reused.data(), path);
      benchmark::DoNotOptimize(reused.data());
    } else {
      std::vector<std::uint8_t> fresh(std::size_t{width} * height * 4);
      vostel::agent::rtc::i420_to_rgba(picture.view(), fresh.data(), path);
      benchmark::DoNotOptimize(fresh.data());
    }
  }
  state.SetLabel(state.range(0) == 0 ? "reused buffer" : "fresh buffer");
}
void BM_Convert_Best(benchmark::State& state) {
  if (!vostel::agent::rtc::avx2_supported()) state.SetLabel("no AVX2: SSSE3");
  convert(state, YuvPath::best);
}
void BM_Convert_Scalar(benchmark::State& state) { convert(state, YuvPath::scalar); }
// What a processor without AVX2 runs.
void BM_Convert_Ssse3(benchmark::State& state) {
  // Must come before convert, because running SSSE3 instructions on a processor without them would
  // end the whole program.
  if (!vostel::agent::rtc::ssse3_supported()) return state.SkipWithError("no SSSE3 here");
  convert(state, YuvPath::ssse3);
}
BENCHMARK(BM_Convert_Best)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert_Ssse3)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert_Scalar)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#if VOSTEL_BENCH_FFMPEG
void BM_Swscale(benchmark::State& state) {
  static const Decoded picture;
  // Created ahead of the loop, so the timing covers the scaling call alone. Source and target
  // sizes match, leaving just the format conversion.
  SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_RGBA, SWS_POINT,
                                   nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  const std::uint8_t* src[4] = {picture.y.data(), picture.u.data(), picture.v.data(), nullptr};
  const int src_stride[4] = {width, width / 2, width / 2, 0};
  std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {width * 4, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(sws, src, src_stride, 0, height, dst, dst_stride);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(sws);
}
BENCHMARK(BM_Swscale)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
