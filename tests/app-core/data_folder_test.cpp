// Start-up makes the data folder and its files the user's alone.
#include "vostel/app_core/data_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "vostel/app_core/setup.hpp"
#include "vostel/runtime/runtime.hpp"

using namespace vostel;
using namespace vostel::app_core;
namespace fs = std::filesystem;

namespace {

// The mask keeps the nine permission bits and drops the file type. The struct starts zeroed, so a
// failed stat yields 0 besides the reported failure.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace

TEST(DataFolder, LooseModesOnAnExistingFolderAndFilesAreTightened) {
  test::TempDir dir;
  const fs::path data = dir.path / "data";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0755);
  // The database, its two side files and the key lose all group and other access. The last entry
  // is a name start-up does not know, and its mode must stay 0644.
  struct Case {
    const char* file;
    mode_t before, after;
  } cases[] = {{"vostel.db", 0644, 0600}, {"vostel.db-wal", 0664, 0600}, {"vostel.db-shm", 0604, 0600},
               {"device.key", 0640, 0600}, {"otro.txt", 0644, 0644}};
  for (const auto& c : cases) {
    // The mode is set after creation, because the umask would otherwise have a say in it.
    test::TempDir::write_to(data / c.file, "");
    ::chmod((data / c.file).c_str(), c.before);
  }
  ::setenv("VOSTEL_ALMACEN", "archivo", 1);
  // The loop left the key empty, and start-up refuses a key that is not 32 bytes long.
  test::TempDir::write_to(data / "device.key", std::string(32, '\x07'));
  rt::Runtime runtime(1);
  auto state = setup_state(data, nullptr, runtime.executor());
  ::unsetenv("VOSTEL_ALMACEN");
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  EXPECT_EQ(mode_of(data), 0700u);
  for (const auto& c : cases) EXPECT_EQ(mode_of(data / c.file), c.after) << c.file;
  // Stricter modes are left as they are.
  ::chmod((data / "device.key").c_str(), 0400);
  EXPECT_TRUE(make_data_folder_private(data).has_value());
  // Only excess bits are taken away: 0400 does not become 0600.
  EXPECT_EQ(mode_of(data / "device.key"), 0400u);
}

TEST(DataFolder, WhatIsNotAPlainFileOfTheUserIsRefusedWithItsPath) {
  test::TempDir dir;
  fs::create_directories(dir.path / "vostel.db");  // a folder where the database goes
  auto refused = make_data_folder_private(dir.path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "revisando " + (dir.path / "vostel.db").string() + ": no es un archivo común");
  // A folder that does not exist yet has nothing to tighten, so it counts as success.
  EXPECT_TRUE(make_data_folder_private(dir.path / "todavía-no-existe").has_value());
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  // The folder from the first half would be refused too; with it gone, the key's owner is the only
  // reason left.
  fs::remove(dir.path / "vostel.db");
  test::TempDir::write_to(dir.path / "device.key", "x");
  ASSERT_EQ(::chown((dir.path / "device.key").c_str(), 12345, 12345), 0);
  auto other = make_data_folder_private(dir.path);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().to_string(), "revisando " + (dir.path / "device.key").string() + ": pertenece a otro usuario");
}
