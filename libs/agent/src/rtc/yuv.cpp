#include "vostel/agent/rtc/yuv.hpp"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VOSTEL_YUV_X86 1
#endif

namespace vostel::agent::rtc {
namespace {

// Everything is computed in 1/64 of a level in signed 16 bits, the shape that vector
// multiplies handle 16 lanes at a time. The scalar path mirrors the vector one exactly.
//   Y term:  ((Y << 8) * k_y) >> 16             = 74.5205 * Y   (1.16438353 * 64)
//   chroma:  ((c << 8) * k + 2^14) >> 15, c = U or V minus 128 (rounding multiply)
// Offsets: 16 * 74.5205 = 1192.33, applied as 1192. Worst-case error stays below 0.05
// of a level, so truncating the sum reproduces the float formula within one level.
constexpr int k_y = 19077;    // 1.16438353 * 64 * 256
constexpr int k_rv = 13075;   // 1.59602666 * 64 * 128
constexpr int k_gu = 3209;    // 0.391762227 * 64 * 128
constexpr int k_gv = 6660;    // 0.812967539 * 64 * 128
constexpr int k_bu = 16525;   // 2.01723194 * 64 * 128
constexpr int y_offset = 1192;

inline int mulhrs(int a, int b) { return (a * b + (1 << 14)) >> 15; }
inline int sat16(int x) { return std::clamp(x, -32768, 32767); }
inline std::uint8_t to_level(int x) { return static_cast<std::uint8_t>(std::clamp(x >> 6, 0, 255)); }

struct ChromaTerms {
  int r, g, b;
};

inline ChromaTerms chroma_terms(std::uint8_t u, std::uint8_t v) {
  const int us = (u - 128) * 256;
  const int vs = (v - 128) * 256;
  return {mulhrs(vs, k_rv) - y_offset, -mulhrs(us, k_gu) - mulhrs(vs, k_gv) - y_offset, mulhrs(us, k_bu) - y_offset};
}

inline void pixel(std::uint8_t y, const ChromaTerms& c, std::uint8_t* out) {
  const int yt = (y * 256 * k_y) >> 16;
  out[0] = to_level(sat16(yt + c.r));
  out[1] = to_level(sat16(yt + c.g));
  out[2] = to_level(sat16(yt + c.b));
  out[3] = 255;
}

// Converts columns [x0, width) of one row, or of two rows sharing their chroma row when
// `y1` is set; x0 is even.
void rows_scalar(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u, const std::uint8_t* v,
                 std::uint8_t* out0, std::uint8_t* out1, std::uint32_t x0, std::uint32_t width) {
  for (std::uint32_t x = x0; x < width; x += 2) {
    const ChromaTerms c = chroma_terms(u[x / 2], v[x / 2]);
    const bool second = x + 1 < width;
    pixel(y0[x], c, out0 + 4 * std::size_t{x});
    if (second) pixel(y0[x + 1], c, out0 + 4 * std::size_t{x} + 4);
    if (y1) {
      pixel(y1[x], c, out1 + 4 * std::size_t{x});
      if (second) pixel(y1[x + 1], c, out1 + 4 * std::size_t{x} + 4);
    }
  }
}

// Both paths walk the picture by pairs of rows, which share one chroma row.
template <class Rows>
void for_row_pairs(const I420View& p, std::uint8_t* rgba, Rows rows) {
  const std::size_t out_stride = std::size_t{p.width} * 4;
  for (std::uint32_t row = 0; row < p.height; row += 2) {
    const std::uint8_t* y0 = p.y + row * p.y_stride;
    const std::uint8_t* y1 = row + 1 < p.height ? y0 + p.y_stride : nullptr;
    const std::ptrdiff_t chroma = (row / 2) * p.uv_stride;
    std::uint8_t* out0 = rgba + row * out_stride;
    rows(y0, y1, p.u + chroma, p.v + chroma, out0, out0 + out_stride);
  }
}

void convert_scalar(const I420View& p, std::uint8_t* rgba) {
  for_row_pairs(p, rgba, [&](auto y0, auto y1, auto u, auto v, auto out0, auto out1) {
    rows_scalar(y0, y1, u, v, out0, out1, 0, p.width);
  });
}

#ifdef VOSTEL_YUV_X86

// 32 pixels of one row from 32 Y samples and the 16 chroma terms that cover them,
// already doubled to one term per pixel (lo: pixels 0-15, hi: 16-31).
__attribute__((target("avx2"))) inline void pixels32_avx2(const std::uint8_t* y, __m256i r_lo, __m256i r_hi,
                                                          __m256i g_lo, __m256i g_hi, __m256i b_lo, __m256i b_hi,
                                                          std::uint8_t* out) {
  const __m256i ky = _mm256_set1_epi16(static_cast<short>(k_y));
  const __m256i y_lo =
      _mm256_mulhi_epu16(_mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y))), 8), ky);
  const __m256i y_hi = _mm256_mulhi_epu16(
      _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 16))), 8), ky);

  // packus interleaves 128-bit lanes: lane 0 holds pixels 0-7 and 16-23, lane 1 8-15 and 24-31.
  const __m256i r = _mm256_packus_epi16(_mm256_srai_epi16(_mm256_adds_epi16(y_lo, r_lo), 6),
                                        _mm256_srai_epi16(_mm256_adds_epi16(y_hi, r_hi), 6));
  const __m256i g = _mm256_packus_epi16(_mm256_srai_epi16(_mm256_adds_epi16(y_lo, g_lo), 6),
                                        _mm256_srai_epi16(_mm256_adds_epi16(y_hi, g_hi), 6));
  const __m256i b = _mm256_packus_epi16(_mm256_srai_epi16(_mm256_adds_epi16(y_lo, b_lo), 6),
                                        _mm256_srai_epi16(_mm256_adds_epi16(y_hi, b_hi), 6));
  const __m256i a = _mm256_set1_epi8(static_cast<char>(0xFF));

  const __m256i rg_lo = _mm256_unpacklo_epi8(r, g);  // lane 0: px 0-7,   lane 1: px 8-15
  const __m256i rg_hi = _mm256_unpackhi_epi8(r, g);  // lane 0: px 16-23, lane 1: px 24-31
  const __m256i ba_lo = _mm256_unpacklo_epi8(b, a);
  const __m256i ba_hi = _mm256_unpackhi_epi8(b, a);
  const __m256i p0 = _mm256_unpacklo_epi16(rg_lo, ba_lo);  // px 0-3   | 8-11
  const __m256i p1 = _mm256_unpackhi_epi16(rg_lo, ba_lo);  // px 4-7   | 12-15
  const __m256i p2 = _mm256_unpacklo_epi16(rg_hi, ba_hi);  // px 16-19 | 24-27
  const __m256i p3 = _mm256_unpackhi_epi16(rg_hi, ba_hi);  // px 20-23 | 28-31
  auto* o = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(o + 0, _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p0, p1, 0x31));
  _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(p2, p3, 0x20));
  _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

// Doubles 16 chroma terms to one per pixel: lo covers pixels 0-15, hi 16-31.
__attribute__((target("avx2"))) inline void double_terms(__m256i t, __m256i& lo, __m256i& hi) {
  const __m256i a = _mm256_unpacklo_epi16(t, t);  // t0..t3 | t8..t11
  const __m256i b = _mm256_unpackhi_epi16(t, t);  // t4..t7 | t12..t15
  lo = _mm256_permute2x128_si256(a, b, 0x20);
  hi = _mm256_permute2x128_si256(a, b, 0x31);
}

__attribute__((target("avx2"))) void rows_avx2(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u,
                                                const std::uint8_t* v, std::uint8_t* out0, std::uint8_t* out1,
                                                std::uint32_t width) {
  const std::uint32_t vector_width = width / 32 * 32;
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
  const __m256i offset = _mm256_set1_epi16(y_offset);
  const __m256i krv = _mm256_set1_epi16(k_rv);
  const __m256i kgu = _mm256_set1_epi16(k_gu);
  const __m256i kgv = _mm256_set1_epi16(k_gv);
  const __m256i kbu = _mm256_set1_epi16(k_bu);
  for (std::uint32_t x = 0; x < vector_width; x += 32) {
    // (c - 128) << 8 is c << 8 with its top bit flipped.
    const __m256i us = _mm256_xor_si256(
        _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2))), 8), bias);
    const __m256i vs = _mm256_xor_si256(
        _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2))), 8), bias);
    const __m256i rt = _mm256_sub_epi16(_mm256_mulhrs_epi16(vs, krv), offset);
    const __m256i gt = _mm256_sub_epi16(
        _mm256_sub_epi16(_mm256_sub_epi16(_mm256_setzero_si256(), _mm256_mulhrs_epi16(us, kgu)), _mm256_mulhrs_epi16(vs, kgv)),
        offset);
    const __m256i bt = _mm256_sub_epi16(_mm256_mulhrs_epi16(us, kbu), offset);
    __m256i r_lo, r_hi, g_lo, g_hi, b_lo, b_hi;
    double_terms(rt, r_lo, r_hi);
    double_terms(gt, g_lo, g_hi);
    double_terms(bt, b_lo, b_hi);
    pixels32_avx2(y0 + x, r_lo, r_hi, g_lo, g_hi, b_lo, b_hi, out0 + 4 * std::size_t{x});
    if (y1) pixels32_avx2(y1 + x, r_lo, r_hi, g_lo, g_hi, b_lo, b_hi, out1 + 4 * std::size_t{x});
  }
  rows_scalar(y0, y1, u, v, out0, out1, vector_width, width);
}

__attribute__((target("avx2"))) void convert_avx2(const I420View& p, std::uint8_t* rgba) {
  for_row_pairs(p, rgba, [&](auto y0, auto y1, auto u, auto v, auto out0, auto out1) {
    rows_avx2(y0, y1, u, v, out0, out1, p.width);
  });
  // g++ emits no vzeroupper for target("avx2") functions; with the upper halves left dirty,
  // every later SSE instruction of the thread (the decoder's among them) runs several times slower.
  _mm256_zeroupper();
}

// The same arithmetic 16 pixels at a time for processors without AVX2 (SSSE3 brings the rounding
// multiply; everything else is SSE2).
__attribute__((target("ssse3"))) inline __m128i widen_shifted(const std::uint8_t* p) {
  // Eight samples to the high byte of eight 16-bit lanes: the sample << 8.
  return _mm_unpacklo_epi8(_mm_setzero_si128(), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// 16 pixels of one row from 16 Y samples and their per-pixel chroma terms (lo: 0-7, hi: 8-15).
__attribute__((target("ssse3"))) inline void pixels16_ssse3(const std::uint8_t* y, __m128i r_lo, __m128i r_hi,
                                                            __m128i g_lo, __m128i g_hi, __m128i b_lo, __m128i b_hi,
                                                            std::uint8_t* out) {
  const __m128i ky = _mm_set1_epi16(static_cast<short>(k_y));
  const __m128i y_lo = _mm_mulhi_epu16(widen_shifted(y), ky);
  const __m128i y_hi = _mm_mulhi_epu16(widen_shifted(y + 8), ky);
  const __m128i r = _mm_packus_epi16(_mm_srai_epi16(_mm_adds_epi16(y_lo, r_lo), 6), _mm_srai_epi16(_mm_adds_epi16(y_hi, r_hi), 6));
  const __m128i g = _mm_packus_epi16(_mm_srai_epi16(_mm_adds_epi16(y_lo, g_lo), 6), _mm_srai_epi16(_mm_adds_epi16(y_hi, g_hi), 6));
  const __m128i b = _mm_packus_epi16(_mm_srai_epi16(_mm_adds_epi16(y_lo, b_lo), 6), _mm_srai_epi16(_mm_adds_epi16(y_hi, b_hi), 6));
  const __m128i a = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i rg_lo = _mm_unpacklo_epi8(r, g);  // px 0-7
  const __m128i rg_hi = _mm_unpackhi_epi8(r, g);  // px 8-15
  const __m128i ba_lo = _mm_unpacklo_epi8(b, a);
  const __m128i ba_hi = _mm_unpackhi_epi8(b, a);
  auto* o = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(o + 0, _mm_unpacklo_epi16(rg_lo, ba_lo));
  _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(rg_lo, ba_lo));
  _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(rg_hi, ba_hi));
  _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(rg_hi, ba_hi));
}

__attribute__((target("ssse3"))) void rows_ssse3(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u,
                                                  const std::uint8_t* v, std::uint8_t* out0, std::uint8_t* out1,
                                                  std::uint32_t width) {
  const std::uint32_t vector_width = width / 16 * 16;
  const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i offset = _mm_set1_epi16(y_offset);
  const __m128i krv = _mm_set1_epi16(k_rv);
  const __m128i kgu = _mm_set1_epi16(k_gu);
  const __m128i kgv = _mm_set1_epi16(k_gv);
  const __m128i kbu = _mm_set1_epi16(k_bu);
  for (std::uint32_t x = 0; x < vector_width; x += 16) {
    // (c - 128) << 8 is c << 8 with its top bit flipped.
    const __m128i us = _mm_xor_si128(widen_shifted(u + x / 2), bias);
    const __m128i vs = _mm_xor_si128(widen_shifted(v + x / 2), bias);
    const __m128i rt = _mm_sub_epi16(_mm_mulhrs_epi16(vs, krv), offset);
    const __m128i gt = _mm_sub_epi16(
        _mm_sub_epi16(_mm_sub_epi16(_mm_setzero_si128(), _mm_mulhrs_epi16(us, kgu)), _mm_mulhrs_epi16(vs, kgv)), offset);
    const __m128i bt = _mm_sub_epi16(_mm_mulhrs_epi16(us, kbu), offset);
    const __m128i r_lo = _mm_unpacklo_epi16(rt, rt), r_hi = _mm_unpackhi_epi16(rt, rt);
    const __m128i g_lo = _mm_unpacklo_epi16(gt, gt), g_hi = _mm_unpackhi_epi16(gt, gt);
    const __m128i b_lo = _mm_unpacklo_epi16(bt, bt), b_hi = _mm_unpackhi_epi16(bt, bt);
    pixels16_ssse3(y0 + x, r_lo, r_hi, g_lo, g_hi, b_lo, b_hi, out0 + 4 * std::size_t{x});
    if (y1) pixels16_ssse3(y1 + x, r_lo, r_hi, g_lo, g_hi, b_lo, b_hi, out1 + 4 * std::size_t{x});
  }
  rows_scalar(y0, y1, u, v, out0, out1, vector_width, width);
}

void convert_ssse3(const I420View& p, std::uint8_t* rgba) {
  for_row_pairs(p, rgba, [&](auto y0, auto y1, auto u, auto v, auto out0, auto out1) {
    rows_ssse3(y0, y1, u, v, out0, out1, p.width);
  });
}

#endif

}  // namespace

bool avx2_supported() {
#ifdef VOSTEL_YUV_X86
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
#else
  return false;
#endif
}

bool ssse3_supported() {
#ifdef VOSTEL_YUV_X86
  static const bool supported = __builtin_cpu_supports("ssse3");
  return supported;
#else
  return false;
#endif
}

void i420_to_rgba(const I420View& picture, std::uint8_t* rgba, YuvPath path) {
#ifdef VOSTEL_YUV_X86
  if ((path == YuvPath::best || path == YuvPath::avx2) && avx2_supported()) {
    convert_avx2(picture, rgba);
    return;
  }
  if (path != YuvPath::scalar && ssse3_supported()) {
    convert_ssse3(picture, rgba);
    return;
  }
#endif
  convert_scalar(picture, rgba);
}

}  // namespace vostel::agent::rtc
