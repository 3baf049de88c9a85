#include "vostel/agent/rtc/yuv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <vector>

namespace vostel::agent::rtc {
namespace {

using Rgb = std::array<int, 3>;

// The conversion written out in single precision, truncating after the clamp.
Rgb reference(int y, int u, int v) {
  const float yv = (static_cast<float>(y) - 16.0f) * 1.16438353f;
  const float uf = static_cast<float>(u) - 128.0f;
  const float vf = static_cast<float>(v) - 128.0f;
  const float r = yv + 1.59602666f * vf;
  const float g = yv - 0.391762227f * uf - 0.812967539f * vf;
  const float b = yv + 2.01723194f * uf;
  auto level = [](float c) { return static_cast<int>(std::clamp(c, 0.0f, 255.0f)); };
  return {level(r), level(g), level(b)};
}

struct Planes {
  std::uint32_t width, height;
  std::ptrdiff_t y_stride, uv_stride;
  std::vector<std::uint8_t> y, u, v;

  Planes(std::uint32_t w, std::uint32_t h, std::ptrdiff_t pad = 0)
      : width(w), height(h), y_stride(w + pad), uv_stride((w + 1) / 2 + pad),
        y(y_stride * h), u(uv_stride * ((h + 1) / 2)), v(uv_stride * ((h + 1) / 2)) {}

  I420View view() const { return {y.data(), u.data(), v.data(), y_stride, uv_stride, width, height}; }
  std::uint8_t& Y(std::uint32_t x, std::uint32_t r) { return y[r * y_stride + x]; }
  std::uint8_t& U(std::uint32_t cx, std::uint32_t cr) { return u[cr * uv_stride + cx]; }
  std::uint8_t& V(std::uint32_t cx, std::uint32_t cr) { return v[cr * uv_stride + cx]; }
};

std::vector<std::uint8_t> convert(const Planes& p, YuvPath path) {
  std::vector<std::uint8_t> out(std::size_t{p.width} * p.height * 4 + 64, 0xEE);
  i420_to_rgba(p.view(), out.data(), path);
  for (std::size_t i = out.size() - 64; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "wrote past the picture";
  out.resize(out.size() - 64);
  return out;
}

class YuvPaths : public testing::TestWithParam<YuvPath> {
protected:
  void SetUp() override {
    if (GetParam() == YuvPath::avx2 && !avx2_supported()) GTEST_SKIP() << "no AVX2 here";
    if (GetParam() == YuvPath::ssse3 && !ssse3_supported()) GTEST_SKIP() << "no SSSE3 here";
  }
};

TEST_P(YuvPaths, KnownColours) {
  struct Case {
    std::uint8_t y, u, v;
    Rgb rgb;
  };
  const Case cases[] = {
      {16, 128, 128, {0, 0, 0}},
      {235, 128, 128, {255, 255, 255}},
      {128, 128, 128, {130, 130, 130}},
      {100, 50, 200, {212, 69, 0}},
  };
  for (const auto& c : cases) {
    for (std::uint32_t width : {2u, 64u}) {  // 2 x 2 alone and a width the vector loop covers
      Planes p(width, 2);
      std::fill(p.y.begin(), p.y.end(), c.y);
      std::fill(p.u.begin(), p.u.end(), c.u);
      std::fill(p.v.begin(), p.v.end(), c.v);
      const auto out = convert(p, GetParam());
      for (std::size_t i = 0; i < out.size(); i += 4) {
        ASSERT_EQ((Rgb{out[i], out[i + 1], out[i + 2]}), c.rgb) << "Y " << int(c.y) << " U " << int(c.u) << " V "
                                                                 << int(c.v) << " width " << width;
        ASSERT_EQ(out[i + 3], 255);
      }
    }
  }
}

// Every (Y, U, V) triple: 64 pictures of 512 x 512 whose chroma samples run through all
// U (column) and V (row) values while the four Y samples of each block run through 4k..4k+3.
TEST_P(YuvPaths, EveryInputWithinOneLevelOfTheFormula) {
  Planes p(512, 512);
  for (std::uint32_t c = 0; c < 256; ++c)
    for (std::uint32_t r = 0; r < 256; ++r) {
      p.U(c, r) = static_cast<std::uint8_t>(c);
      p.V(c, r) = static_cast<std::uint8_t>(r);
    }
  int worst = 0;
  std::size_t off_by_one = 0;
  for (int k = 0; k < 64; ++k) {
    for (std::uint32_t r = 0; r < 512; ++r)
      for (std::uint32_t x = 0; x < 512; ++x) p.Y(x, r) = static_cast<std::uint8_t>(4 * k + (r % 2) * 2 + x % 2);
    const auto out = convert(p, GetParam());
    for (std::uint32_t r = 0; r < 512; ++r)
      for (std::uint32_t x = 0; x < 512; ++x) {
        const std::uint8_t* px = &out[(std::size_t{r} * 512 + x) * 4];
        const Rgb want = reference(p.Y(x, r), x / 2, r / 2);
        for (int ch = 0; ch < 3; ++ch) {
          const int diff = std::abs(px[ch] - want[ch]);
          worst = std::max(worst, diff);
          off_by_one += diff != 0;
        }
        if (px[3] != 255) FAIL() << "alpha at " << x << "," << r;
      }
  }
  EXPECT_LE(worst, 1);
  RecordProperty("channels_off_by_one", static_cast<int>(off_by_one));
}

// Odd sizes and padded strides: the vector path with its scalar tail gives the same bytes
// as the scalar path, and each pixel takes the chroma of its own 2 x 2 block.
TEST_P(YuvPaths, OddSizesAndStrides) {
  std::mt19937 rng(7);
  for (auto [w, h] : {std::pair{67u, 5u}, std::pair{1u, 1u}, std::pair{33u, 3u}, std::pair{96u, 2u}}) {
    Planes p(w, h, 13);
    for (auto* plane : {&p.y, &p.u, &p.v})
      for (auto& b : *plane) b = static_cast<std::uint8_t>(rng());
    const auto out = convert(p, GetParam());
    for (std::uint32_t r = 0; r < h; ++r)
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t* px = &out[(std::size_t{r} * w + x) * 4];
        const Rgb want = reference(p.Y(x, r), p.U(x / 2, r / 2), p.V(x / 2, r / 2));
        for (int ch = 0; ch < 3; ++ch) ASSERT_LE(std::abs(px[ch] - want[ch]), 1) << w << "x" << h << " at " << x << "," << r;
      }
    EXPECT_EQ(out, convert(p, YuvPath::scalar)) << w << "x" << h;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, YuvPaths, testing::Values(YuvPath::scalar, YuvPath::avx2, YuvPath::ssse3),
                         [](const auto& info) {
                           return info.param == YuvPath::scalar ? "scalar" : info.param == YuvPath::avx2 ? "avx2" : "ssse3";
                         });

}  // namespace
}  // namespace vostel::agent::rtc

// ---- Decoding ----------------------------------------------------------------------------

#include "vostel/agent/rtc/decode.hpp"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <functional>
#include <mutex>
#include <string>

#include "vostel/runtime/callback_order.hpp"
#include "vostel/runtime/log.hpp"

namespace vostel::agent::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects the log lines of the video targets while alive.
class LogCapture {
public:
  LogCapture() {
    log::set_filter("vostel_agent::rtc=debug");
    log::set_color(false);
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(m_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::set_sink({});
    log::set_filter(log::default_filter);
  }
  std::size_t count(std::string_view text) {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  std::string all() {
    std::lock_guard lock(m_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Runs a GStreamer pipeline ending in an appsink named "sink" and returns every buffer.
// `prepare` sees the pipeline before it starts.
std::vector<Bytes> pull_all(const std::string& description, const std::function<void(GstElement*)>& prepare = {}) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (!pipeline) {
    ADD_FAILURE() << "pipeline: " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return {};
  }
  if (prepare) prepare(pipeline);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<Bytes> out;
  // To the end of the stream, however slowly the machine encodes it (a large picture takes seconds
  // each); the bound only stops a pipeline that never ends.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!gst_app_sink_is_eos(GST_APP_SINK(sink)) && std::chrono::steady_clock::now() < give_up) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND);
    if (!sample) continue;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      out.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

std::string source(const char* pattern, int frames) {
  return std::string("videotestsrc pattern=") + pattern + " num-buffers=" + std::to_string(frames) +
         " ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! ";
}

constexpr const char* baseline_encoder = "openh264enc gop-size=30 ! video/x-h264,profile=constrained-baseline ! ";
constexpr const char* high_encoder =
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 threads=1 ! video/x-h264,profile=high ! ";

std::vector<Bytes> rtp_packets(const char* pattern, int frames, const char* encoder, const char* payloader_options) {
  return pull_all(source(pattern, frames) + encoder + "rtph264pay config-interval=-1 mtu=1000 " + payloader_options +
                  " ! appsink name=sink sync=false");
}

std::vector<Bytes> access_units(const char* pattern, int frames, const char* encoder) {
  return pull_all(source(pattern, frames) + encoder +
                  "h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au ! "
                  "appsink name=sink sync=false");
}

using Rgb = std::array<int, 3>;

Rgb at(const Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &f.rgba[(std::size_t{y} * f.width + x) * 4];
  return {p[0], p[1], p[2]};
}

void expect_near(Rgb got, Rgb want, int tolerance, const std::string& where) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << where << " channel " << c;
}

// The seven upper bars of the SMPTE pattern at full intensity.
void expect_smpte_bars(const Frame& f) {
  ASSERT_EQ(f.width, 320u);
  ASSERT_EQ(f.height, 240u);
  ASSERT_EQ(f.rgba.size(), 320u * 240u * 4u);
  const Rgb bars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                      {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};
  for (int i = 0; i < 7; ++i) {
    const auto x = static_cast<std::uint32_t>((2 * i + 1) * 320 / 14);
    expect_near(at(f, x, 60), bars[i], 12, "bar " + std::to_string(i));
  }
  for (std::size_t i = 3; i < f.rgba.size(); i += 4) ASSERT_EQ(f.rgba[i], 255);
}

struct Profile {
  const char* name;
  const char* encoder;
  const char* payloader;  // the high-profile stream aggregates SPS and PPS into STAP-A
};

class DecodeProfiles : public testing::TestWithParam<Profile> {};

TEST_P(DecodeProfiles, RtpStreamDecodesToThePatternColours) {
  const auto packets = rtp_packets("smpte", 3, GetParam().encoder, GetParam().payloader);
  ASSERT_FALSE(packets.empty());
  VideoReceiver receiver("vostel-1");
  ASSERT_TRUE(receiver.has_decoder());
  std::vector<Frame> frames;
  for (const auto& p : packets) {
    auto out = receiver.on_packet(p);
    if (out.frame) frames.push_back(std::move(*out.frame));
  }
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.monitor, "1");
    expect_smpte_bars(f);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodeProfiles,
                         testing::Values(Profile{"constrained_baseline", baseline_encoder, ""},
                                         Profile{"high", high_encoder, "aggregate-mode=zero-latency"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Payloads counted and reported after packets 1, 30 and 60, a picture completed by the 30th
// packet comes out together with those stats, and undecodable data costs only its unit.
TEST(VideoReceiver, StatsCadenceAndFrameBeforeStats) {
  const auto units = access_units("smpte", 1, baseline_encoder);
  ASSERT_EQ(units.size(), 1u);
  const auto nals = split_annex_b(units[0]);
  ASSERT_GE(nals.size(), 3u);  // SPS, PPS, IDR slice

  LogCapture log;
  VideoReceiver receiver("vostel-1");
  std::uint64_t bytes = 0;
  std::vector<std::uint64_t> stats_at;
  auto feed = [&](std::span<const std::uint8_t> payload, std::uint16_t seq) {
    bytes += payload.size();
    auto out = receiver.on_payload(payload, seq);
    if (out.stats) {
      EXPECT_EQ(out.stats->bytes, bytes);
      stats_at.push_back(out.stats->packets);
    }
    return out;
  };
  std::uint16_t seq = 0;
  feed({}, seq++);
  const Bytes garbage = {0x65, 0xFF, 0xFF, 0xFF};  // an IDR slice before any parameter set
  feed(garbage, seq++);
  while (seq < 30 - nals.size()) feed({}, seq++);
  VideoReceiver::Output last;
  for (const auto nal : nals) last = feed(nal.subspan(4), seq++);  // payload without the start code
  ASSERT_EQ(seq, 30);
  ASSERT_TRUE(last.frame);
  EXPECT_TRUE(last.stats);
  expect_smpte_bars(*last.frame);
  while (seq < 61) feed(Bytes{0x00}, seq++);
  EXPECT_EQ(stats_at, (std::vector<std::uint64_t>{1, 30, 60}));
  EXPECT_EQ(log.count("DEBUG vostel_agent::rtc::decode: cuadro descartado error="), 1u) << log.all();
}

TEST(VideoReceiver, StapAWithTwoPicturesYieldsTheSecond) {
  const auto units = access_units("blink", 2, "x264enc key-int-max=1 speed-preset=ultrafast tune=zerolatency threads=1 ! ");
  ASSERT_EQ(units.size(), 2u);
  Bytes stap = {0x78};
  Rgb colours[2];
  for (int i = 0; i < 2; ++i) {
    VideoReceiver alone("m");
    auto out = alone.on_payload(Bytes{}, 0);
    Frame f;
    for (const auto nal : split_annex_b(units[i])) {
      const auto body = nal.subspan(nal[2] == 1 ? 3 : 4);
      if (auto o = alone.on_payload(body, 1); o.frame) f = std::move(*o.frame);
      stap.push_back(static_cast<std::uint8_t>(body.size() >> 8));
      stap.push_back(static_cast<std::uint8_t>(body.size()));
      stap.insert(stap.end(), body.begin(), body.end());
    }
    ASSERT_FALSE(f.rgba.empty());
    colours[i] = at(f, 160, 120);
  }
  ASSERT_NE(colours[0], colours[1]) << "the two pictures must differ";
  VideoReceiver receiver("m");
  auto out = receiver.on_payload(stap, 7);
  ASSERT_TRUE(out.frame);
  expect_near(at(*out.frame, 160, 120), colours[1], 0, "STAP-A picture");
}

TEST(VideoReceiver, WithoutDecoderStillCountsAndWarnsOnce) {
  LogCapture log;
  VideoReceiver receiver("vostel-2", fail(Error("OpenH264 WelsCreateDecoder devolvió 1")));
  EXPECT_EQ(log.count("WARN vostel_agent::rtc::viewer: sin decodificador de video error=\"no se pudo crear el "
                      "decodificador H.264: OpenH264 WelsCreateDecoder devolvió 1\""),
            1u)
      << log.all();
  EXPECT_FALSE(receiver.has_decoder());
  const auto packets = rtp_packets("smpte", 1, baseline_encoder, "");
  ASSERT_FALSE(packets.empty());
  auto first = receiver.on_packet(packets[0]);
  EXPECT_FALSE(first.frame);
  ASSERT_TRUE(first.stats);
  EXPECT_EQ(first.stats->packets, 1u);
  for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_FALSE(receiver.on_packet(packets[i]).frame);
  EXPECT_EQ(log.count("sin decodificador de video"), 1u);
}

TEST(VideoReceiver, OversizePictureIsDroppedWithAWarning) {
  const auto wide = pull_all(
      "videotestsrc num-buffers=1 ! video/x-raw,format=I420,width=8208,height=16,framerate=30/1 ! "
      "x264enc speed-preset=ultrafast tune=zerolatency threads=1 ! video/x-h264,profile=high ! "
      "h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false");
  ASSERT_EQ(wide.size(), 1u);
  LogCapture log;
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  EXPECT_FALSE(decoder->decode(wide[0]));
  EXPECT_FALSE(decoder->decode(wide[0]));  // the same size again: no second line
  EXPECT_EQ(log.count("WARN vostel_agent::rtc::decode: cuadro demasiado grande, descartado ancho=8208 alto=16"), 1u)
      << log.all();
  // The decoder stays usable for pictures within the bound.
  const auto normal = access_units("smpte", 1, high_encoder);
  ASSERT_EQ(normal.size(), 1u);
  auto picture = decoder->decode(normal[0]);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 320u);
}

// A stream the decoder refuses (8192 x 8192, beyond the levels OpenH264 decodes) is reported once for
// its monitor, as a sentence for the user and a WARN, after a few refusals in a row; a stream that
// decodes is never reported.
TEST(VideoReceiver, AStreamTheDecoderRefusesIsReportedOncePerMonitorAndCause) {
  const auto huge = pull_all(
      "videotestsrc pattern=black num-buffers=6 ! video/x-raw,format=I420,width=8192,height=8192,framerate=30/1 ! "
      "x264enc speed-preset=ultrafast tune=zerolatency threads=1 key-int-max=1 ! video/x-h264,profile=high ! "
      "rtph264pay config-interval=-1 mtu=1200 ! appsink name=sink sync=false");
  ASSERT_FALSE(huge.empty());
  LogCapture log;
  VideoReceiver receiver("vostel-3");
  std::vector<Undecodable> reports;
  for (const auto& p : huge) {
    auto out = receiver.on_packet(p);
    EXPECT_FALSE(out.frame);
    if (out.undecodable) reports.push_back(std::move(*out.undecodable));
  }
  ASSERT_EQ(reports.size(), 1u) << log.all();
  EXPECT_EQ(reports[0].monitor, "3");
  EXPECT_TRUE(reports[0].reason.starts_with("La imagen de la pantalla 3 no se puede mostrar: el decodificador la rechaza: "))
      << reports[0].reason;
  EXPECT_EQ(log.count("WARN vostel_agent::rtc::decode: la imagen de la pantalla no se puede mostrar monitor=3 motivo="), 1u)
      << log.all();

  VideoReceiver fine("vostel-0");
  const auto normal = rtp_packets("smpte", 6, baseline_encoder, "");
  for (const auto& p : normal) EXPECT_FALSE(fine.on_packet(p).undecodable);

  // The monitor shows pictures again, then stops again for the same cause: the user hears it again.
  std::size_t frames = 0;
  for (const auto& p : normal) {
    auto out = receiver.on_packet(p);
    if (out.frame) ++frames;
    EXPECT_FALSE(out.undecodable);
  }
  EXPECT_GT(frames, 0u);
  for (const auto& p : huge)
    if (auto out = receiver.on_packet(p); out.undecodable) reports.push_back(std::move(*out.undecodable));
  ASSERT_EQ(reports.size(), 2u) << log.all();
  EXPECT_EQ(reports[1].reason, reports[0].reason);
}

// Packets of whole pictures (RTP marker on the last packet of each): one picture per access unit.
// A packet missing inside the first picture costs that picture and the one that refers to it;
// decoding resumes at the next key picture and the missing and skipped packets are counted.
TEST(VideoReceiver, AfterLostPacketsDecodingWaitsForTheNextKeyPicture) {
  const auto packets = rtp_packets("smpte", 6, "openh264enc gop-size=2 ! video/x-h264,profile=constrained-baseline ! ", "mtu=400");
  ASSERT_GT(packets.size(), 6u);
  auto run = [&](std::optional<std::size_t> lose) {
    VideoReceiver receiver("m");
    std::vector<Frame> frames;
    VideoStats last{};
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (lose && i == *lose) continue;
      auto out = receiver.on_packet(packets[i]);
      if (out.frame) frames.push_back(std::move(*out.frame));
      if (out.stats) last = *out.stats;
    }
    return std::pair{std::move(frames), last};
  };
  const auto [all, clean_stats] = run(std::nullopt);
  ASSERT_EQ(all.size(), 6u);
  for (const auto& f : all) expect_smpte_bars(f);
  EXPECT_EQ(clean_stats.dropped_packets, 0u);

  // The first picture's slice spans several packets at this MTU: lose a middle fragment of it.
  std::optional<std::size_t> middle;
  for (std::size_t i = 0; i < packets.size() && !middle; ++i) {
    const auto rtp = parse_rtp(packets[i]);
    ASSERT_TRUE(rtp);
    const auto& pl = rtp->payload;
    if (pl.size() > 2 && (pl[0] & 0x1F) == 28 && (pl[1] & 0xC0) == 0 && (pl[1] & 0x1F) == 5) middle = i;
  }
  ASSERT_TRUE(middle) << "no middle fragment of an IDR slice";
  const auto [after_loss, stats] = run(middle);
  EXPECT_EQ(after_loss.size(), 4u);
  for (const auto& f : after_loss) expect_smpte_bars(f);
  if (packets.size() >= 30) {
    EXPECT_GE(stats.dropped_packets, 1u);
  }
}

// Packets of a stream whose picture size is set before each picture, as a device whose screen
// changes size does: the encoder starts afresh (parameter sets and a key picture) at each change.
std::vector<Bytes> rtp_of_sizes(const std::vector<std::pair<int, int>>& sizes) {
  struct Sizes {
    const std::vector<std::pair<int, int>>* sizes;
    std::size_t next = 0;
    GstElement* filter = nullptr;
  } state{&sizes};
  const auto [w0, h0] = sizes.front();
  const std::string size = "width=" + std::to_string(w0) + ",height=" + std::to_string(h0);
  auto packets = pull_all(
      "videotestsrc pattern=smpte num-buffers=" + std::to_string(sizes.size()) + " ! video/x-raw,format=I420," + size +
          ",framerate=30/1 ! videoscale name=scale ! capsfilter name=size caps=video/x-raw," + size + " ! " + high_encoder +
          "rtph264pay config-interval=-1 aggregate-mode=zero-latency ! appsink name=sink sync=false",
      [&](GstElement* pipeline) {
        state.filter = gst_bin_get_by_name(GST_BIN(pipeline), "size");
        rt::callbacks_may_start(&state);
        GstElement* scale = gst_bin_get_by_name(GST_BIN(pipeline), "scale");
        GstPad* in = gst_element_get_static_pad(scale, "sink");
        gst_pad_add_probe(
            in, GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
              rt::CallbackScope done(data);
              auto* s = static_cast<Sizes*>(data);
              if (s->next >= s->sizes->size()) return GST_PAD_PROBE_OK;
              const auto [w, h] = (*s->sizes)[s->next++];
              GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, w, "height", G_TYPE_INT, h, nullptr);
              g_object_set(s->filter, "caps", caps, nullptr);
              gst_caps_unref(caps);
              return GST_PAD_PROBE_OK;
            },
            &state, nullptr);
        gst_object_unref(in);
        gst_object_unref(scale);
        gst_object_unref(state.filter);
      });
  // The pipeline has gone to NULL: its streaming thread no longer runs the probe.
  rt::callbacks_stopped(&state);
  return packets;
}

// A size with every picture, small and large and none a multiple of 16, then a steady size: each
// picture comes out, at the size it was sent, in order, and none is refused.
TEST(VideoReceiver, EveryPictureOfAChangingSizeComesOutAtItsSize) {
  std::vector<std::pair<int, int>> sizes;
  for (int k = 0; k < 24; ++k) sizes.emplace_back(162 + 86 * (k % 21), 94 + 46 * (k % 19));
  sizes.insert(sizes.end(), 12, {640, 360});
  const auto packets = rtp_of_sizes(sizes);
  ASSERT_FALSE(packets.empty());
  VideoReceiver receiver("vostel-0");
  std::vector<std::pair<int, int>> out;
  VideoStats stats{};
  for (const auto& p : packets) {
    auto o = receiver.on_packet(p);
    EXPECT_FALSE(o.undecodable) << o.undecodable->reason;
    if (o.frame) {
      out.emplace_back(o.frame->width, o.frame->height);
      EXPECT_EQ(o.frame->rgba.size(), std::size_t{o.frame->width} * o.frame->height * 4);
    }
    if (o.stats) stats = *o.stats;
  }
  EXPECT_EQ(out, sizes);
  EXPECT_EQ(stats.dropped_packets, 0u);
}

// One damaged picture in a stream of pictures that refer to the one before: the decoder refuses it,
// and would refuse each picture after it up to the next key picture. Those are skipped, not fed,
// so the monitor is not said unshowable for one damaged picture, and it shows again from the key
// picture on.
TEST(VideoReceiver, ADamagedPictureCostsThePicturesUpToTheNextKeyPictureWithoutAReport) {
  const auto clean = rtp_packets("ball", 20, "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 threads=1 ! ", "");
  ASSERT_FALSE(clean.empty());
  std::vector<std::uint32_t> stamps;  // of each picture, in order
  for (const auto& p : clean)
    if (const auto rtp = parse_rtp(p); rtp && (stamps.empty() || stamps.back() != rtp->timestamp)) stamps.push_back(rtp->timestamp);
  ASSERT_EQ(stamps.size(), 20u);
  auto damaged = clean;
  for (auto& p : damaged) {
    const auto rtp = parse_rtp(p);
    if (rtp->timestamp != stamps[3]) continue;
    const std::size_t start = p.size() - rtp->payload.size();
    for (std::size_t i = start + 4; i < p.size(); i += 3) p[i] ^= 0x5A;
  }
  LogCapture log;
  VideoReceiver receiver("vostel-4");
  std::vector<std::uint32_t> shown;
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    auto out = receiver.on_packet(damaged[i]);
    EXPECT_FALSE(out.undecodable) << out.undecodable->reason;
    if (out.frame) shown.push_back(parse_rtp(damaged[i])->timestamp);
  }
  // Pictures 0-2, then none up to the key picture at 10, then every one.
  std::vector<std::uint32_t> want(stamps.begin(), stamps.begin() + 3);
  want.insert(want.end(), stamps.begin() + 10, stamps.end());
  EXPECT_EQ(shown, want);
  EXPECT_EQ(log.count("no se puede mostrar"), 0u) << log.all();
}

// Requests while decoding waits: at once when a wait begins, then one per interval until the key
// picture, and never closer together than the interval, even across waits. The 10th request of one
// wait is logged at INFO, and the key picture's arrival with the requests it took.
TEST(KeyPictureAsker, AsksAtOnceThenOncePerIntervalUntilTheKeyPictureAndNeverCloser) {
  LogCapture log;
  using Clock = KeyPictureAsker::Clock;
  const Clock::time_point t0{};
  std::size_t sent = 0;
  KeyPictureAsker asker("1", [&] { ++sent; });
  struct Step {
    int at_ms;
    bool waiting;
    bool asks;
  };
  const Step steps[] = {
      {0, false, false},   {10, true, true},     {20, true, false},    {509, true, false}, {510, true, true},
      {900, true, false},  {1010, true, true},   {1100, false, false}, {1200, false, false},
      {1300, true, false},  // a new wait 290 ms after the last request
      {1509, true, false}, {1510, true, true},   {3000, false, false}, {3001, true, true},
  };
  std::size_t asked = 0;
  for (const auto& step : steps) {
    const bool asks = asker.update(step.waiting, t0 + std::chrono::milliseconds(step.at_ms));
    EXPECT_EQ(asks, step.asks) << "at " << step.at_ms << " ms";
    EXPECT_EQ(asker.waiting(), step.waiting);
    asked += asks;
  }
  EXPECT_EQ(sent, asked);
  EXPECT_EQ(asker.requests(), asked);
  EXPECT_EQ(log.count("DEBUG vostel_agent::rtc::viewer: pidiendo un cuadro clave monitor=1"), 3u) << log.all();
  EXPECT_EQ(log.count("DEBUG vostel_agent::rtc::viewer: llegó el cuadro clave pedido monitor=1 pedidos=3 espera_ms=1090"),
            1u)
      << log.all();
  EXPECT_EQ(log.count("INFO"), 0u) << log.all();

  // A wait the device does not answer: a request every interval, the 10th and 20th said at INFO.
  const auto t1 = t0 + std::chrono::seconds(10);
  asker.update(false, t1 - std::chrono::seconds(1));
  for (int ms = 0; ms <= 10'000; ms += 100) asker.update(true, t1 + std::chrono::milliseconds(ms));
  EXPECT_EQ(asker.requests(), asked + 21);
  EXPECT_EQ(log.count("INFO vostel_agent::rtc::viewer: el cuadro clave pedido no llega monitor=1 pedidos=10 espera_ms=4500"),
            1u)
      << log.all();
  EXPECT_EQ(log.count("INFO"), 2u) << log.all();

  // A track that cannot ask.
  KeyPictureAsker mute("2", {});
  EXPECT_FALSE(mute.update(true, t0));
  EXPECT_EQ(mute.requests(), 0u);
}

TEST(VideoReceiver, MonitorFromStreamId) {
  const std::pair<const char*, const char*> cases[] = {
      {"vostel-1", "1"}, {"vostel-", ""}, {"Vostel-1", "Vostel-1"}, {"screen-1", "screen-1"}, {"vostel-vostel-1", "vostel-1"}};
  for (auto [id, monitor] : cases) {
    VideoReceiver r(id, fail(Error("sin decodificador")));
    EXPECT_EQ(r.stream_id(), id);
    EXPECT_EQ(r.monitor(), monitor) << id;
  }
}

TEST(SplitAnnexB, UnitsKeepTheirStartCodes) {
  const Bytes stream = {0xAA, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0, 0, 0, 0, 1, 0x65, 0x00};
  const auto units = split_annex_b(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0, 0, 1, 0x67, 0x42}));
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0, 0, 0, 1, 0x68, 0}));
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0, 0, 0, 1, 0x65, 0x00}));
  EXPECT_TRUE(split_annex_b(Bytes{0x65, 0, 0, 2}).empty());
}

TEST(ParseRtp, HeaderFieldsAreSkipped) {
  struct Case {
    const char* name;
    Bytes packet;
    std::optional<std::pair<std::uint16_t, Bytes>> want;
  };
  const Case cases[] = {
      {"plain", {0x80, 0x60, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0x65, 0x01}, {{0x1234, {0x65, 0x01}}}},
      {"one_csrc", {0x81, 0xE0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 0x41}, {{0xFFFF, {0x41}}}},
      {"extension", {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 1, 7, 7, 7, 7, 0x41, 0x02}, {{1, {0x41, 0x02}}}},
      {"padding", {0xA0, 0x60, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x41, 0x02, 0, 0, 3}, {{2, {0x41, 0x02}}}},
      {"empty_payload", {0x80, 0x60, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}, {{3, {}}}},
      {"short", {0x80, 0x60, 0, 3, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"version_1", {0x40, 0x60, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0x41}, std::nullopt},
      {"csrc_beyond_end", {0x8F, 0x60, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0x41}, std::nullopt},
      {"extension_beyond_end", {0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 9, 7}, std::nullopt},
      {"padding_beyond_payload", {0xA0, 0x60, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x41, 9}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_rtp(c.packet);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->sequence, c.want->first) << c.name;
    EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), c.want->second) << c.name;
  }
}

}  // namespace
}  // namespace vostel::agent::rtc

// ---- The task ------------------------------------------------------------------------------

#include "vostel/agent/rtc/decode_task.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/test/deadline.hpp"

#include <atomic>
#include <thread>
#include <variant>

namespace vostel::agent::rtc {
namespace {

using TaskEvent = std::variant<TrackId, VideoStats, Frame, Undecodable>;

rt::Task<void> feed(rt::Sender<RtpPacket> tx, std::vector<Bytes> packets) {
  for (auto& p : packets) {
    RtpPacket packet{std::move(p)};  // named: g++ 12 frees awaited temporaries twice
    co_await tx.send(std::move(packet));
  }
}

rt::Task<std::vector<TaskEvent>> drain(rt::Receiver<TaskEvent> rx) {
  std::vector<TaskEvent> out;
  for (;;) {
    std::optional<TaskEvent> e = co_await rx.recv();
    if (!e) break;
    out.push_back(std::move(*e));
  }
  co_return out;
}

TEST(VideoTask, TrackIdThenFramesAndStatsUntilTheTrackEnds) {
  auto packets = rtp_packets("smpte", 2, baseline_encoder, "");
  ASSERT_GE(packets.size(), 2u);
  const std::size_t count = packets.size();
  rt::Runtime runtime(2);
  auto [packet_tx, packet_rx] = rt::make_queue<RtpPacket>(4);
  auto [event_tx, event_rx] = rt::make_queue<TaskEvent>(2);
  auto task = rt::spawn(runtime, video_receive_decode_task(RemoteTrack{"vostel-7", std::move(packet_rx)}, std::move(event_tx)));
  rt::spawn(runtime, feed(std::move(packet_tx), std::move(packets)));
  const auto events = rt::block_on(runtime, drain(std::move(event_rx)));

  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<TrackId>(events[0]));
  EXPECT_EQ(std::get<TrackId>(events[0]).stream_id, "vostel-7");
  std::size_t frames = 0;
  std::vector<std::uint64_t> stats;
  for (const auto& e : events) {
    if (const auto* f = std::get_if<Frame>(&e)) {
      ++frames;
      EXPECT_EQ(f->monitor, "7");
      expect_smpte_bars(*f);
    }
    if (const auto* s = std::get_if<VideoStats>(&e)) stats.push_back(s->packets);
  }
  EXPECT_EQ(frames, 2u);
  std::vector<std::uint64_t> want = {1};
  for (std::uint64_t n = 30; n <= count; n += 30) want.push_back(n);
  EXPECT_EQ(stats, want);
  rt::block_on(runtime, task.join());  // the event stream ended because the task did
  EXPECT_FALSE(task.error());
}

// A session that takes no picture: at most kPicturesWaiting wait for it, the newest replaces the
// one held back, and when the track ends the last picture still comes.
TEST(VideoTask, AtMostTheWaitingPicturesWaitAndTheNewestIsKept) {
  auto packets = rtp_packets("ball", 8, "openh264enc gop-size=30 ! video/x-h264,profile=constrained-baseline ! ", "");
  ASSERT_FALSE(packets.empty());
  std::vector<Frame> decoded;  // every picture, decoded alone
  {
    VideoReceiver receiver("m");
    for (const auto& p : packets)
      if (auto out = receiver.on_packet(p); out.frame) decoded.push_back(std::move(*out.frame));
  }
  ASSERT_EQ(decoded.size(), 8u);
  rt::Runtime runtime(2);
  auto [packet_tx, packet_rx] = rt::make_queue<RtpPacket>(4);
  auto [event_tx, event_rx] = rt::make_queue<TaskEvent>(64);
  auto task = rt::spawn(runtime, video_receive_decode_task(RemoteTrack{"m", std::move(packet_rx)}, std::move(event_tx)));
  rt::block_on(runtime, feed(std::move(packet_tx), std::move(packets)));
  const auto events = rt::block_on(runtime, drain(std::move(event_rx)));
  std::vector<const Frame*> frames;
  for (const auto& e : events)
    if (const auto* f = std::get_if<Frame>(&e)) frames.push_back(f);
  ASSERT_EQ(frames.size(), kPicturesWaiting + 1);
  for (std::size_t i = 0; i < kPicturesWaiting; ++i)
    EXPECT_TRUE(std::equal(frames[i]->rgba.begin(), frames[i]->rgba.end(), decoded[i].rgba.begin())) << i;
  EXPECT_TRUE(std::equal(frames.back()->rgba.begin(), frames.back()->rgba.end(), decoded[7].rgba.begin())) << "not the newest";
  rt::block_on(runtime, task.join());
}

TEST(VideoTask, ClosedEventQueueDoesNotStopTheTask) {
  rt::Runtime runtime(2);
  auto [packet_tx, packet_rx] = rt::make_queue<RtpPacket>(4);
  auto queue = rt::make_queue<TaskEvent>(1);
  queue.second = {};  // the driver is gone
  auto task = rt::spawn(runtime, video_receive_decode_task(RemoteTrack{"m", std::move(packet_rx)}, std::move(queue.first)));
  auto packets = rtp_packets("smpte", 1, baseline_encoder, "");
  ASSERT_FALSE(packets.empty());
  rt::block_on(runtime, feed(packet_tx, std::move(packets)));
  EXPECT_FALSE(task.finished()) << "the task must read on until its track ends";
  packet_tx = {};
  rt::block_on(runtime, task.join());
  EXPECT_TRUE(task.finished());
}

// One packet lost from a stream with a single key picture: the task asks the device for a key
// picture, again while none comes (without packets too), and no more once one has come; the
// pictures come back from it.
TEST(VideoTask, WhileAKeyPictureIsAwaitedTheDeviceIsAskedAgainUntilOneComes) {
  using namespace std::chrono_literals;
  auto first = rtp_packets("smpte", 8, "openh264enc gop-size=1000 ! video/x-h264,profile=constrained-baseline ! ",
                           "seqnum-offset=100");
  auto second = rtp_packets("smpte", 3, baseline_encoder, "seqnum-offset=1000");
  ASSERT_GT(first.size(), 4u);
  ASSERT_FALSE(second.empty());
  first.erase(first.end() - 3);  // a picture near the end: the ones after it refer to it

  rt::Runtime runtime(2);
  std::atomic<int> asked{0};
  auto [packet_tx, packet_rx] = rt::make_queue<RtpPacket>(4);
  auto [event_tx, event_rx] = rt::make_queue<TaskEvent>(256);
  auto task = rt::spawn(runtime, video_receive_decode_task(RemoteTrack{"m", std::move(packet_rx), [&] { ++asked; }},
                                                           std::move(event_tx)));
  // Takes the task's events as they come (a picture not taken holds the next ones back).
  std::size_t frames = 0;
  auto wait_for = [&](auto done, std::chrono::milliseconds limit = vostel::test::scaled(10s)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto e = event_rx.try_recv()) frames += std::holds_alternative<Frame>(*e);
      if (done() || std::chrono::steady_clock::now() >= deadline) return done();
      std::this_thread::sleep_for(5ms);
    }
  };
  rt::block_on(runtime, feed(packet_tx, std::move(first)));
  EXPECT_TRUE(wait_for([&] { return asked.load() >= 2; })) << "asked " << asked.load() << " times";
  const std::size_t before = frames;
  EXPECT_GE(before, 1u);

  rt::block_on(runtime, feed(packet_tx, std::move(second)));
  EXPECT_TRUE(wait_for([&] { return frames > before; })) << "no picture after the key picture";
  const int asked_by_then = asked.load();
  wait_for([] { return false; }, 2 * KeyPictureAsker::interval + 100ms);
  EXPECT_EQ(asked.load(), asked_by_then) << "asked again after the key picture";
  packet_tx = {};
  rt::block_on(runtime, task.join());
}

// A burst leaves spare buffers behind; a stream that then needs one at a time keeps only that one.
TEST(PicturePool, SparesFollowWhatTheStreamUses) {
  PicturePool pool;
  {
    std::vector<PictureBuffer> burst;
    for (int i = 0; i < 4; ++i) burst.push_back(pool.take(64));
    EXPECT_EQ(pool.outstanding(), 4u);
  }
  EXPECT_EQ(pool.spare(), 3u);
  for (int i = 0; i < 1000; ++i) {
    auto one = pool.take(64);
    EXPECT_EQ(one.size(), 64u);
  }
  EXPECT_EQ(pool.spare(), 1u);
  EXPECT_EQ(pool.outstanding(), 0u);
}

}  // namespace
}  // namespace vostel::agent::rtc
