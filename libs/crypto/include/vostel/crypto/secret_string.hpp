#pragma once
// A text secret (a password, a one-time code, a trust token) that wipes its storage when it is
// destroyed, cleared, assigned over or moved from, so that no stale copy stays in freed memory.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vostel::crypto {

class SecretString {
public:
  SecretString() = default;
  SecretString(const char* text) : text_(text) {}
  SecretString(std::string_view text) : text_(text) {}
  SecretString(const std::string& text) : text_(text) {}
  // Takes the text over and wipes what the moved-from string still holds (a short text stays in
  // the string object itself).
  SecretString(std::string&& text);
  SecretString(const SecretString& other) : text_(other.text_) {}
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  // Wipes the storage and leaves the text empty (its capacity is kept).
  void clear() { wipe(); }

  std::string_view view() const { return text_; }
  const char* data() const { return text_.data(); }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
  }

  friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }

private:
  void wipe() noexcept;
  std::string text_;
};

// Wipes the whole buffer of `text` (its capacity, not only its size) and empties it.
void wipe_string(std::string& text) noexcept;

}  // namespace vostel::crypto
