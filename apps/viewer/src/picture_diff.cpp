/*
 * Turns each incoming frame into a head and a body to send, by comparing it with the frame held
 * for the same monitor. next() looks up or creates the monitor's entry by the id in the frame,
 * compares pixels in bands of tiles, then picks nothing, a changed piece or the whole frame.
 * again() repeats the held frames through the same whole() path, so their sequences advance too.
 * Heads, the piece buffer and the held frames are reused between calls, so a returned message must
 * be consumed before the next call, and calls must not overlap.
 */
#include "picture_diff.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vostel::viewer {

namespace {

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* pixels = nullptr;
};

std::uint32_t read_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Advances the caller's pointer by four, so successive writes lay the fields out back to back.
void write_u32(std::uint8_t*& p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
}

// Accepts a message only if the bytes after the id and the two sizes are exactly width * height *
// 4; next() sends anything else whole.
std::optional<Picture> picture_of(std::span<const std::uint8_t> m) {
  if (m.empty()) return std::nullopt;
  const std::size_t n = m[0];
  if (m.size() < 9 + n) return std::nullopt;
  Picture p{read_u32(m.data() + 1 + n), read_u32(m.data() + 5 + n), m.data() + 9 + n};
  if (p.width == 0 || p.height == 0 || m.size() - 9 - n != std::size_t(p.width) * p.height * 4) return std::nullopt;
  return p;
}

// The length is clamped to the bytes present, so a truncated message still yields an id and gets
// an entry.
std::string id_of(std::span<const std::uint8_t> m) {
  if (m.empty()) return {};
  const std::size_t n = std::min<std::size_t>(m[0], m.size() - 1);
  return std::string(reinterpret_cast<const char*>(m.data() + 1), n);
}

}  // namespace

PictureDiff::Monitor& PictureDiff::monitor(const std::string& id) {
  ++uses_;
  auto it = std::find_if(monitors_.begin(), monitors_.end(), [&](const Monitor& m) { return m.id == id; });
  if (it == monitors_.end()) {
    // An evicted monitor loses its frame and its sequence; if it returns, it starts again with a
    // whole picture numbered 1. Erasing and inserting also invalidate references from earlier
    // calls.
    if (monitors_.size() >= kMonitors)
      monitors_.erase(std::min_element(monitors_.begin(), monitors_.end(),
                                       [](const Monitor& a, const Monitor& b) { return a.used < b.used; }));
    it = monitors_.insert(monitors_.end(), Monitor{id, nullptr, 0, 0});
  }
  it->used = uses_;
  return *it;
}

// The body points into the frame held by m.last, so nothing is copied, but replacing that frame
// ends the message's validity.
PictureDiff::Message PictureDiff::whole(Monitor& m, std::size_t slot) {
  if (heads_.size() <= slot) heads_.resize(slot + 1);
  auto& head = heads_[slot];
  std::uint8_t* p = head.data();
  *p++ = kWhole;
  write_u32(p, ++m.sequence);
  return {head, m.last->bytes()};
}

PictureDiff::Message PictureDiff::next(viewer_core::SharedScreenFrame frame) {
  const auto bytes = frame->bytes();
  Monitor& m = monitor(id_of(bytes));
  const auto now = picture_of(bytes);
  const auto before = m.last ? picture_of(m.last->bytes()) : std::nullopt;
  if (!now || !before || now->width != before->width || now->height != before->height) {
    m.last = std::move(frame);
    return whole(m, 0);
  }

  // Tiles compared a row at a time: a whole row that matches (most rows of most pictures) costs one
  // compare; only a row that differs is compared tile by tile, and a tile known to differ is skipped.
  const std::uint32_t w = now->width, h = now->height;
  const std::size_t stride = std::size_t(w) * 4;
  // Rounded up so a partial last column counts: a width of 100 gives 2 tiles, the second 36 pixels
  // wide.
  const std::uint32_t tiles = (w + kTileWidth - 1) / kTileWidth;
  rects_.clear();
  std::uint64_t area = 0;
  for (std::uint32_t band = 0; band < h; band += kTileHeight) {
    const std::uint32_t rows = std::min(kTileHeight, h - band);
    dirty_.assign(tiles, 0);
    // Counts the tiles not yet known to differ; at zero the remaining rows of the band need no
    // comparing.
    std::uint32_t clean = tiles;
    for (std::uint32_t y = band; y < band + rows && clean; ++y) {
      const std::uint8_t* a = now->pixels + y * stride;
      const std::uint8_t* b = before->pixels + y * stride;
      if (std::memcmp(a, b, stride) == 0) continue;
      for (std::uint32_t t = 0; t < tiles; ++t) {
        if (dirty_[t]) continue;
        const std::size_t at = std::size_t(t) * kTileWidth * 4;
        const std::size_t n = std::size_t(std::min(kTileWidth, w - t * kTileWidth)) * 4;
        if (std::memcmp(a + at, b + at, n) != 0) {
          dirty_[t] = 1;
          --clean;
        }
      }
    }
    // Neighbouring changed tiles of a band make one region.
    for (std::uint32_t t = 0; t < tiles;) {
      if (!dirty_[t]) {
        ++t;
        continue;
      }
      // With tiles 1 and 2 dirty in a wide picture, the region starts at x 64 and is 128 wide.
      // Regions never span bands.
      std::uint32_t end = t;
      while (end < tiles && dirty_[end]) ++end;
      const std::uint32_t x = t * kTileWidth;
      const std::uint32_t rw = std::min(end * kTileWidth, w) - x;
      rects_.push_back({x, band, rw, rows});
      area += std::uint64_t(rw) * rows;
      t = end;
    }
  }
  // This may free the previous frame, so `before` must not be read from here on. When nothing
  // changed the sequence stays put, since the page's picture still matches.
  m.last = std::move(frame);
  if (rects_.empty()) return {};
  // Most of it changed: the whole picture costs no more and is rebuilt with no work at all.
  if (area * 4 > std::uint64_t(w) * h * 3) return whole(m, 0);

  const std::string& id = m.id;
  const std::size_t n = std::min<std::size_t>(id.size(), 255);
  // Base sequence, id length, id, three u32 fields, 16 bytes per region, then pixels: one 64x64
  // tile with a 2-byte id takes 4 + 1 + 2 + 12 + 16 + 16384 = 16419 bytes.
  const std::size_t size = 4 + 1 + n + 12 + rects_.size() * 16 + area * 4;
  if (piece_capacity_ < size) {
    piece_capacity_ = std::max(size, piece_capacity_ * 2);
    piece_ = std::make_unique_for_overwrite<std::uint8_t[]>(piece_capacity_);
  }
  std::uint8_t* p = piece_.get();
  // The base must be written before the head increments the sequence below.
  write_u32(p, m.sequence);
  *p++ = static_cast<std::uint8_t>(n);
  std::memcpy(p, id.data(), n);
  p += n;
  write_u32(p, w);
  write_u32(p, h);
  write_u32(p, static_cast<std::uint32_t>(rects_.size()));
  const std::uint8_t* pixels = picture_of(m.last->bytes())->pixels;
  for (const Rect& r : rects_) {
    write_u32(p, r.x);
    write_u32(p, r.y);
    write_u32(p, r.w);
    write_u32(p, r.h);
    const std::size_t row = std::size_t(r.w) * 4;
    for (std::uint32_t y = r.y; y < r.y + r.h; ++y, p += row) std::memcpy(p, pixels + y * stride + std::size_t(r.x) * 4, row);
  }
  if (heads_.empty()) heads_.resize(1);
  std::uint8_t* head = heads_[0].data();
  *head++ = kChanged;
  write_u32(head, ++m.sequence);
  return {heads_[0], {piece_.get(), size}};
}

std::vector<PictureDiff::Message> PictureDiff::again() {
  std::vector<Message> out;
  if (heads_.size() < monitors_.size()) heads_.resize(monitors_.size());  // no head moves under a message
  for (Monitor& m : monitors_)
    if (m.last) out.push_back(whole(m, out.size()));
  return out;
}

}  // namespace vostel::viewer
