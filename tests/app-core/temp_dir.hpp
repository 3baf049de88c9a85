/*
 * Gives a test its own folder, with helpers that write and read whole files as bytes.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace vostel::test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    // The random number and the process id keep parallel runs apart.
    path = std::filesystem::temp_directory_path() / ("vostel-app-" + std::to_string(rd()) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    // With an error code remove_all reports trouble without throwing, as a destructor must.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // A copy would remove the folder while the first object still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  static void write_to(const std::filesystem::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
  void write(const std::filesystem::path& name, const std::string& content) const {
    // Parent folders are not created.
    std::ofstream(path / name, std::ios::binary | std::ios::trunc) << content;
  }
  std::string read(const std::filesystem::path& name) const { return read_from(path / name); }
  static std::string read_from(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

}  // namespace vostel::test
