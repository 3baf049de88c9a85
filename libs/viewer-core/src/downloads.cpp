#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "vostel/viewer_core/attempt.hpp"

namespace vostel::viewer_core {
namespace {

std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

// XDG_DOWNLOAD_DIR from the environment or from user-dirs.dirs, with $HOME expanded.
std::string xdg_download_dir(const std::string& home) {
  auto expand = [&](std::string v) {
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    return v;
  };
  if (const char* env = std::getenv("XDG_DOWNLOAD_DIR"); env && *env) return expand(env);
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) config = xdg;
  else config = home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOWNLOAD_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    v = expand(v);
    if (!v.empty() && v.front() == '/') return v;
  }
  return home + "/Downloads";
}

// A folder of this user only, in the temporary folder: created 0700, never a symlink or another
// user's folder, so nobody else can plant or read received files.
std::string private_temp_folder() {
  std::string tmp = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') tmp = t;
  const std::string path = tmp + "/vostel-descargas-" + std::to_string(getuid());
  ::mkdir(path.c_str(), 0700);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return {};
  if ((st.st_mode & 0077) != 0) ::chmod(path.c_str(), 0700);
  return path;
}

}  // namespace

std::string downloads_folder() {
  const std::string home = home_folder();
  if (!home.empty()) return xdg_download_dir(home) + "/Vostel";
  return private_temp_folder();
}

}  // namespace vostel::viewer_core
