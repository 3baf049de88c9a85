#include "vostel/crypto/secret_string.hpp"

#include <utility>

#include "vostel/crypto/secret.hpp"

namespace vostel::crypto {

void wipe_string(std::string& text) noexcept {
  // The buffer holds capacity() characters and the terminator; a string emptied by a move keeps
  // its own short buffer, which may still hold the text.
  secure_zero(text.data(), text.capacity());
  text.clear();
}

SecretString::SecretString(std::string&& text) : text_(std::move(text)) { wipe_string(text); }

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe();
    text_ = other.text_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SecretString::wipe() noexcept { wipe_string(text_); }

}  // namespace vostel::crypto
