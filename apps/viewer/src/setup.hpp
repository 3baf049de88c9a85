#pragma once
// What start-up prepares before any command is served: the data folder, the store, the identity,
// the application state and the tray.

#include <QString>

#include <memory>

#include "vostel/app_core/app_state.hpp"
#include "vostel/runtime/error.hpp"

namespace vostel::viewer {

// The user's data folder (XDG data home) / organisation / "vostel-viewer" / "data"; the relative
// ".vostel-viewer" when the user's data or cache folder cannot be had.
QString resolve_data_folder();

// Creates the folder (and the missing folders above it) readable by the user only.
Status create_private_folder(const QString& folder);

// Opens the store and the identity in the data folder and builds the state; logs "visor listo".
Result<std::shared_ptr<app_core::AppState>> open_app_state(const QString& data_folder, rt::Executor executor);

}  // namespace vostel::viewer
