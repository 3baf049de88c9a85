#pragma once
// What start-up builds before the shell serves any command: the two store connections, the
// identity and the application state.

#include <filesystem>
#include <memory>

#include "vostel/app_core/app_state.hpp"
#include "vostel/app_core/credential_store.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::app_core {

// Opens the history connection, loads the identity, opens the commands' connection, builds the
// state and logs "visor listo". `credentials` may be null (key file only). Any failure releases
// what was built and is returned.
Result<std::shared_ptr<AppState>> setup_state(const std::filesystem::path& data_folder,
                                              std::shared_ptr<CredentialStore> credentials, rt::Executor executor);

}  // namespace vostel::app_core
