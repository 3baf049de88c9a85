#include "vostel/crypto/secret_string.hpp"

#include <sodium.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

using vostel::crypto::SecretString;

namespace {

constexpr std::string_view kShort = "clave-corta";  // fits in the string object itself
const std::string kLong(200, 'k');

bool holds(const void* memory, std::size_t size, std::string_view text) {
  return std::string_view(static_cast<const char*>(memory), size).find(text) != std::string_view::npos;
}

// Storage that outlives the objects built in it, so that what they leave behind can be read.
struct Arena {
  Arena() : memory(sodium_malloc(kSize)) {}
  ~Arena() { sodium_free(memory); }
  static constexpr std::size_t kSize = 2 * sizeof(SecretString) + 2 * sizeof(std::string);
  void* memory;
};

}  // namespace

TEST(SecretString, DestructionMovesAndClearingLeaveNoCopy) {
  ASSERT_GE(sodium_init(), 0);
  {
    // Destroyed in place: the object's own buffer is wiped.
    Arena arena;
    auto* s = new (arena.memory) SecretString(kShort);
    EXPECT_TRUE(holds(arena.memory, sizeof(SecretString), kShort));
    s->~SecretString();
    EXPECT_FALSE(holds(arena.memory, sizeof(SecretString), kShort));
  }
  {
    // Taken from a string and moved on: neither the string nor the moved-from secret keeps it.
    Arena arena;
    auto* text = new (arena.memory) std::string(kShort);
    auto* first = new (static_cast<char*>(arena.memory) + sizeof(std::string)) SecretString(std::move(*text));
    EXPECT_FALSE(holds(text, sizeof(std::string), kShort));
    SecretString second(std::move(*first));
    EXPECT_EQ(second, kShort);
    EXPECT_FALSE(holds(first, sizeof(SecretString), kShort));
    SecretString third;
    third = std::move(second);
    EXPECT_EQ(third, kShort);
    EXPECT_TRUE(second.empty());
    first->~SecretString();
    text->~basic_string();
  }
  {
    // A long text lives on the heap: clearing wipes that buffer, which it still owns.
    std::string text = kLong;
    const char* heap = text.data();
    SecretString s(std::move(text));
    ASSERT_EQ(s.data(), heap);
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_FALSE(holds(heap, kLong.size(), std::string_view(kLong).substr(0, 8)));
    // Assigning over a secret wipes the old text first.
    SecretString other(kLong);
    const char* old = other.data();
    other = SecretString("x");
    EXPECT_EQ(other, "x");
    if (other.data() == old) {
      EXPECT_FALSE(holds(old + 1, kLong.size() - 1, std::string_view(kLong).substr(0, 8)));
    }
  }
}
