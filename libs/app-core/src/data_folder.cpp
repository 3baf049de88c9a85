#include "vostel/app_core/data_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vostel/app_core/identity_store.hpp"
#include "vostel/app_core/store.hpp"
#include "vostel/runtime/text.hpp"

namespace vostel::app_core {

namespace {

// One path: nothing when it does not exist; refused when it is someone else's or of the wrong
// kind; its mode narrowed to `mode` when it allows more.
Status tighten(const std::filesystem::path& path, bool folder, mode_t mode) {
  const std::string name = path.string();
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error("revisando " + name, Error(text::errno_text(errno))));
  }
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return fail(Error("revisando " + name, Error(folder ? "no es una carpeta" : "no es un archivo común")));
  if (st.st_uid != ::geteuid()) return fail(Error("revisando " + name, Error("pertenece a otro usuario")));
  if ((st.st_mode & 0777 & ~mode) == 0) return {};
  if (::chmod(path.c_str(), st.st_mode & 0777 & mode) != 0)
    return fail(Error("revisando " + name, Error(text::errno_text(errno))));
  return {};
}

}  // namespace

Status make_data_folder_private(const std::filesystem::path& folder) {
  if (auto st = tighten(folder, true, 0700); !st) return st;
  const std::string db(database_file_name);
  for (const std::string file : {db, db + "-wal", db + "-shm", std::string(key_file_name)})
    if (auto st = tighten(folder / file, false, 0600); !st) return st;
  return {};
}

}  // namespace vostel::app_core
