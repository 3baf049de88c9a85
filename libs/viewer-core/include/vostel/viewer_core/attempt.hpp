#pragma once
// One connection attempt of a session: from the connect request to the end of the connection.

#include <memory>
#include <optional>
#include <string>

#include "vostel/crypto/identity.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/viewer_core/attempt_options.hpp"
#include "vostel/viewer_core/session_handle.hpp"
#include "vostel/viewer_core/session_task.hpp"

namespace vostel::viewer_core {

struct Central;

rt::Task<AttemptEnd> drive_session(SessionParams params, std::optional<std::string> stored_fingerprint,
                               std::shared_ptr<Central> central, std::shared_ptr<SessionHandle> handle,
                               ProgressSender events, std::shared_ptr<ResolvedDeviceSlot> resolved,
                               crypto::Identity identity, AttemptOptions options = {});

// Where received files go: "Vostel" in the user's download folder, else a private temporary folder.
std::string downloads_folder();

}  // namespace vostel::viewer_core
