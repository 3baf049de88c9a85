// Names of received files as offered by the device. Invariant: an accepted name is one path
// component, and the destination chosen for it is that component (or a numbered alternative)
// directly inside the downloads folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "vostel/agent/session/files.hpp"

namespace fs = std::filesystem;
namespace s = vostel::agent::session;

namespace {

// Takes the sequence length from the lead byte's top bits, then requires each following byte to
// look like 10xxxxxx. For 0xE2, b >> 4 is 14, so two more bytes must follow; a stray 0x80 matches
// no pattern, gets length 0 and is refused. Empty text passes.
bool valid_utf8(std::string_view t) {
  for (std::size_t i = 0; i < t.size();) {
    const auto b = static_cast<unsigned char>(t[i]);
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > t.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

fs::path downloads;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // mkdtemp overwrites the six trailing X characters in place, so the template has to be a mutable
  // string ending in them.
  std::string dir = (fs::temp_directory_path() / "vostel-fuzz-names-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  downloads = dir;
  // Taken names so that numbered alternatives are reached.
  for (const char* taken : {"a", "a (1)", "a.txt", "a (1).txt", "a (2).txt", ".hidden", "x.tar.gz"})
    std::ofstream(downloads / taken) << "x";
  // Uses the error_code form so that a failed removal does not throw during exit.
  std::atexit([] { std::error_code ec; fs::remove_all(downloads, ec); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vostel::fuzz::check;
  const std::string_view offered(reinterpret_cast<const char*>(data), size);
  auto name = s::sanitize_file_name(offered);
  if (!name) {
    check(name.error().to_string() == s::kUnusableName, "one refusal text");
    return 0;
  }
  check(!name->empty() && *name != "." && *name != "..", "a real name");
  // The explicit length of 3 keeps the NUL in the set; a plain C string would end before it.
  check(name->find_first_of(std::string_view("/\\\0", 3)) == std::string::npos, "no separators or NUL");
  check(valid_utf8(*name), "UTF-8");
  check(name->size() <= 204, "length bound");

  auto dest = s::choose_destination(downloads, *name);
  check(dest.has_value(), "a destination is found");
  check(dest->parent_path() == downloads, "directly inside the downloads folder");
  const fs::path relative = dest->lexically_relative(downloads);
  check(std::distance(relative.begin(), relative.end()) == 1, "one path component");
  const std::string leaf = relative.string();
  check(leaf != "." && leaf != "..", "not the folder or its parent");
  // symlink_status does not follow links, so even a dangling link counts as taken.
  check(!fs::exists(fs::symlink_status(*dest)), "the destination is free");
  bool numbered = leaf == *name;
  // Three numbers suffice: the longest taken run is a.txt with its alternatives 1 and 2, leaving 3
  // free.
  for (unsigned n = 1; !numbered && n <= 3; ++n) numbered = leaf == s::numbered_name(*name, n);
  check(numbered, "the name or a numbered alternative");
  (void)s::partial_path_for(*dest);
  return 0;
}
