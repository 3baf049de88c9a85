#include "vostel/app_core/data_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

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
  for (const std::string& file : {db, db + "-wal", db + "-shm", std::string(key_file_name)})
    if (auto st = tighten(folder / file, false, 0600); !st) return st;
  return {};
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the file releases the lock
}

Result<DataFolderLock> lock_data_folder(const std::filesystem::path& folder, const std::function<void()>& on_wait,
                                        const std::function<bool()>& cancelled) {
  {
    const mode_t old = ::umask(077);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    ::umask(old);
    if (ec) return fail(Error("creando " + folder.string(), Error(ec.message())));
  }
  const std::filesystem::path file = folder / lock_file_name;
  const std::string name = file.string();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error("abriendo " + name, Error(text::errno_text(errno))));
  DataFolderLock lock(fd);
  bool told = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(Error("bloqueando " + name, Error(text::errno_text(errno))));
    if (!told) {
      told = true;
      if (on_wait) on_wait();
    }
    if (cancelled && cancelled()) return fail(Error("bloqueando " + name, Error("se dejó de esperar")));
    // The other start holds it for as long as its identity takes (an unlock prompt, maybe): a
    // short poll keeps quitting possible without a thread that cannot be woken.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lock;
}

}  // namespace vostel::app_core
