// What a picture stream carries of each picture: nothing, the changed tiles, or the whole picture.
#include <gtest/gtest.h>

#include <cstring>

#include "picture_diff.hpp"

using vostel::viewer::PictureDiff;
using vostel::viewer_core::ScreenFrame;

namespace {

struct Image {
  std::uint32_t w, h;
  std::vector<std::uint8_t> rgba;
  Image(std::uint32_t w_, std::uint32_t h_, std::uint8_t fill) : w(w_), h(h_), rgba(std::size_t(w_) * h_ * 4, fill) {}
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return rgba.data() + (std::size_t(y) * w + x) * 4; }
};

vostel::viewer_core::SharedScreenFrame frame(const std::string& monitor, const Image& image) {
  std::vector<std::uint8_t> m(1 + monitor.size() + 8);
  m[0] = static_cast<std::uint8_t>(monitor.size());
  std::memcpy(m.data() + 1, monitor.data(), monitor.size());
  for (int i = 0; i < 4; ++i) {
    m[1 + monitor.size() + i] = static_cast<std::uint8_t>(image.w >> (8 * i));
    m[5 + monitor.size() + i] = static_cast<std::uint8_t>(image.h >> (8 * i));
  }
  m.insert(m.end(), image.rgba.begin(), image.rgba.end());
  return ScreenFrame::from_message(std::move(m));
}

std::uint32_t u32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }

struct Region {
  std::uint32_t x, y, w, h;
  bool operator==(const Region&) const = default;
};

// The regions of a changed piece, checked against its length.
std::vector<Region> regions(const PictureDiff::Message& m, std::uint32_t& base) {
  const auto& b = m.body;
  base = u32(b.data());
  std::size_t at = 5 + b[4] + 8;
  const std::uint32_t count = u32(b.data() + at);
  at += 4;
  std::vector<Region> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    Region r{u32(b.data() + at), u32(b.data() + at + 4), u32(b.data() + at + 8), u32(b.data() + at + 12)};
    at += 16 + std::size_t(r.w) * r.h * 4;
    out.push_back(r);
  }
  EXPECT_EQ(at, b.size());
  return out;
}

}  // namespace

TEST(PictureDiff, CarriesOnlyWhatChanged) {
  PictureDiff diff;
  Image image(200, 130, 7);  // tiles that do not divide the picture: the last column and band are narrower
  auto first = diff.next(frame("0", image));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.head[0], PictureDiff::kWhole);
  EXPECT_EQ(first.body.size(), 1 + 1 + 8 + image.rgba.size());
  const std::uint32_t first_sequence = u32(first.head.data() + 1);  // the head is reused by the next call

  EXPECT_TRUE(diff.next(frame("0", image)).empty()) << "an identical picture is not carried";

  image.at(199, 129)[1] = 9;  // one pixel of the last, partial tile
  auto one = diff.next(frame("0", image));
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(one.head[0], PictureDiff::kChanged);
  std::uint32_t base = 0;
  EXPECT_EQ(regions(one, base), (std::vector<Region>{{192, 128, 8, 2}}));
  EXPECT_EQ(base, first_sequence);
  EXPECT_EQ(u32(one.head.data() + 1), base + 1);
  // The region's pixels are the new picture's.
  const std::uint8_t* pixels = one.body.data() + one.body.size() - 8 * 2 * 4;
  EXPECT_EQ(std::memcmp(pixels + (1 * 8 + 7) * 4, image.at(199, 129), 4), 0);

  image.at(0, 0)[0] = 1;  // two tiles of one band side by side make one region
  image.at(64, 10)[0] = 1;
  image.at(150, 100)[0] = 1;
  auto three = diff.next(frame("0", image));
  EXPECT_EQ(regions(three, base), (std::vector<Region>{{0, 0, 128, 64}, {128, 64, 64, 64}}));

  // Another monitor, then a new size: whole pictures.
  auto other = diff.next(frame("1", image));
  EXPECT_EQ(other.head[0], PictureDiff::kWhole);
  Image bigger(201, 130, 7);
  auto resized = diff.next(frame("0", bigger));
  EXPECT_EQ(resized.head[0], PictureDiff::kWhole);
  // Changed nearly everywhere: whole.
  Image changed(201, 130, 8);
  EXPECT_EQ(diff.next(frame("0", changed)).head[0], PictureDiff::kWhole);

  // Carried again whole, one per monitor, the newest of each.
  auto again = diff.again();
  ASSERT_EQ(again.size(), 2u);
  for (const auto& m : again) EXPECT_EQ(m.head[0], PictureDiff::kWhole);
  EXPECT_EQ(again[0].body.back(), 8);
}

// Something that is not a picture goes through as it came, each time.
TEST(PictureDiff, OtherMessagesGoThroughWhole) {
  PictureDiff diff;
  for (int i = 0; i < 2; ++i) {
    auto m = diff.next(ScreenFrame::from_message({3, 'a', 'b', 'c', 1, 2}));
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.head[0], PictureDiff::kWhole);
    EXPECT_EQ(m.body.size(), 6u);
  }
}
