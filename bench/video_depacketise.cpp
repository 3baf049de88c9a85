// Throughput of the H.264 depacketiser on the RTP packets of a 1080p stream.

#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vostel/agent/rtc/decode.hpp"
#include "vostel/agent/rtc/h264.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects each sample of the sink named "sink" as its own vector, here one RTP packet apiece.
// Pulling stops at end of stream or after 30 seconds without a sample; a description that does not
// parse yields an empty list.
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
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND)) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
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

// Holds what push needs from one packet: its payload and the sequence number that shows order and
// gaps.
struct Payload {
  Bytes bytes;
  std::uint16_t sequence;
};

const std::vector<Payload>& payloads() {
  // Encoding and RTP parsing happen once, on the first call, so later runs measure the same
  // packets.
  static const std::vector<Payload> all = [] {
    std::vector<Payload> out;
    for (const auto& packet : pull_all(
             "videotestsrc pattern=smpte horizontal-speed=8 num-buffers=30 ! "
             "video/x-raw,format=I420,width=1920,height=1080,framerate=30/1 ! "
             "x264enc tune=zerolatency speed-preset=ultrafast bitrate=8000 key-int-max=30 threads=1 ! "
             "rtph264pay config-interval=-1 mtu=1200 aggregate-mode=zero-latency ! appsink name=sink sync=false")) {
      // The parsed payload points into the packet, which is gone after this loop, hence the copy.
      // Packets that do not parse are left out.
      if (auto rtp = vostel::agent::rtc::parse_rtp(packet))
        out.push_back({Bytes(rtp->payload.begin(), rtp->payload.end()), rtp->sequence});
    }
    return out;
  }();
  return all;
}

void BM_DepacketiseStream(benchmark::State& state) {
  const auto& all = payloads();
  std::size_t bytes = 0;
  for (const auto& p : all) bytes += p.bytes.size();
  for (auto _ : state) {
    // A fresh depacketiser per pass matters because the sequence numbers start over; a kept one
    // would see a jump from the last packet to the first.
    vostel::agent::rtc::H264Depacketizer d;
    std::size_t out = 0;
    for (const auto& p : all)
      if (auto units = d.push(p.bytes, p.sequence)) out += units->size();
    benchmark::DoNotOptimize(out);
  }
  // Counts payload bytes without RTP headers: one pass's total times the number of passes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["packets"] = static_cast<double>(all.size());
}
BENCHMARK(BM_DepacketiseStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
