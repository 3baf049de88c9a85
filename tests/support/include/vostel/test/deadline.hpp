#pragma once
// Test deadlines scale with the build: a sanitizer slows the code it watches several times over
// (ThreadSanitizer most), so a wait that suffices in a plain build would fail there although
// nothing is wrong. Every wait of the test fixtures goes through scaled().

#include <chrono>

namespace vostel::test {

#if defined(__SANITIZE_THREAD__)
inline constexpr int build_slowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int build_slowdown = 2;
#else
inline constexpr int build_slowdown = 1;
#endif

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> wait) {
  return wait * build_slowdown;
}

}  // namespace vostel::test
