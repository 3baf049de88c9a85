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

INSTANTIATE_TEST_SUITE_P(Paths, YuvPaths, testing::Values(YuvPath::scalar, YuvPath::avx2),
                         [](const auto& info) { return info.param == YuvPath::scalar ? "scalar" : "avx2"; });

}  // namespace
}  // namespace vostel::agent::rtc
