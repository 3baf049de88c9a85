#pragma once
// I420 (BT.601 limited range) to RGBA (full range), in fixed point.

#include <cstddef>
#include <cstdint>

namespace vostel::agent::rtc {

// A decoded picture as the decoder hands it out: U and V are half the width and height,
// rounded up, sharing one row stride.
struct I420View {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::ptrdiff_t y_stride = 0;
  std::ptrdiff_t uv_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// `best` takes AVX2 where the processor has it, else SSSE3, else the scalar loop.
enum class YuvPath { best, scalar, avx2, ssse3 };

bool avx2_supported();
bool ssse3_supported();

// Writes width * height * 4 bytes to `rgba`: rows without padding, R G B A with A = 255.
// Each channel is within one level of the truncated BT.601 result computed in float.
// A vector path the processor lacks falls back to the next one down (AVX2, SSSE3, scalar).
void i420_to_rgba(const I420View& picture, std::uint8_t* rgba, YuvPath path = YuvPath::best);

}  // namespace vostel::agent::rtc
