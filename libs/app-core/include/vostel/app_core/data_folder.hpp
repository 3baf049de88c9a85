#pragma once
// The data folder holds the identity's key file and the store with its tokens: it and its files
// are the user's alone.

#include <filesystem>

#include "vostel/runtime/error.hpp"

namespace vostel::app_core {

// Makes an existing data folder 0700 and its "vostel.db", "-wal", "-shm" and "device.key" 0600
// when they are the user's and looser. One that belongs to someone else, or is not a plain folder
// or file, is refused with its path in the error. Missing ones are no error.
Status make_data_folder_private(const std::filesystem::path& folder);

}  // namespace vostel::app_core
