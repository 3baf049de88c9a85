/*
 * Feeds bytes in call order into one OpenSSL context, so pieces hash the same as the whole.
 */
#pragma once
// Incremental SHA-256 over OpenSSL's EVP (several times faster here than libsodium's).

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vostel::agent::session {

class Sha256 {
public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

  void update(const void* data, std::size_t len) { EVP_DigestUpdate(ctx_.get(), data, len); }

  // Call once, after the last update: this finalises the context and nothing here starts it again.
  Digest finish() {
    Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    return out;
  }

private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // Sole owner: a running hash can be moved, not copied.
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace vostel::agent::session
