#pragma once
// The data folder holds the identity's key file and the store with its tokens: it and its files
// are the user's alone.

#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "vostel/runtime/error.hpp"

namespace vostel::app_core {

// Makes an existing data folder 0700 and its "vostel.db", "-wal", "-shm" and "device.key" 0600
// when they are the user's and looser. One that belongs to someone else, or is not a plain folder
// or file, is refused with its path in the error. Missing ones are no error.
Status make_data_folder_private(const std::filesystem::path& folder);

inline constexpr std::string_view lock_file_name = "vostel.lock";

// An exclusive lock of the data folder, held while the value lives: two starts on one folder open
// the store and find or make the identity one after the other, so the second reads what the first
// made. The lock file stays (removing it would let a third start lock another file).
class DataFolderLock {
public:
  DataFolderLock() = default;
  explicit DataFolderLock(int fd) : fd_(fd) {}
  DataFolderLock(DataFolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DataFolderLock& operator=(DataFolderLock&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~DataFolderLock();

private:
  int fd_ = -1;
};

// Creates the folder when missing and takes its lock, waiting while another process holds it:
// `on_wait` is called once when it must wait, and `cancelled` is asked while waiting (true ends
// the wait with an error).
Result<DataFolderLock> lock_data_folder(const std::filesystem::path& folder, const std::function<void()>& on_wait = {},
                                        const std::function<bool()>& cancelled = {});

}  // namespace vostel::app_core
