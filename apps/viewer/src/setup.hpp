#pragma once
// What start-up prepares before any command is served: the data folder, the store, the identity,
// the application state and the tray.

#include <QString>

#include <memory>

#include "vostel/app_core/app_state.hpp"
#include "vostel/app_core/setup.hpp"
#include "vostel/runtime/error.hpp"

namespace vostel::viewer {

// The user's data folder (XDG data home) / organisation / "vostel-viewer" / "data"; the relative
// ".vostel-viewer" when the user's data or cache folder cannot be had.
QString resolve_data_folder();

// Creates the folder (and the missing folders above it) readable by the user only.
Status create_private_folder(const QString& folder);

// The system's credential store under the application's identifier.
std::shared_ptr<app_core::CredentialStore> make_credential_store();

// Opens the store and the identity in the data folder and builds the state; logs "visor listo".
// Blocks for as long as the credential store makes it wait: call it off the GUI thread.
Result<std::shared_ptr<app_core::AppState>> open_app_state(const QString& data_folder, rt::Executor executor,
                                                           std::shared_ptr<app_core::CredentialStore> credentials,
                                                           const app_core::StartHooks& hooks);

}  // namespace vostel::viewer
