#pragma once
// What start-up builds before the shell serves any command: the two store connections, the
// identity and the application state.

#include <filesystem>
#include <functional>
#include <memory>

#include "vostel/app_core/app_state.hpp"
#include "vostel/app_core/credential_store.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::app_core {

// What start-up waits for, as the window tells it.
enum class StartWait {
  CredentialStore,  // the system's credential store (to find or keep the identity)
  OtherStart,       // another start on the same data folder, finding or making the identity
  UnlockPrompt,     // the user's answer to the credential store's unlock prompt
};

struct StartHooks {
  // Called from the thread that runs setup_state, each time what it waits for changes.
  std::function<void(StartWait)> waiting;
  // Asked while it waits for another start: true ends start-up with an error (the user quit).
  std::function<bool()> cancelled;
};

// Under the data folder's lock: opens the history connection, loads the identity, opens the
// commands' connection. Then builds the state, logs "visor listo" and starts reading the trust
// tokens into memory. `credentials` may be null (key file only). It blocks (for as long as an
// unlock prompt waits): run it off the GUI thread. Any failure releases what was built and is
// returned.
Result<std::shared_ptr<AppState>> setup_state(const std::filesystem::path& data_folder,
                                              std::shared_ptr<CredentialStore> credentials, rt::Executor executor,
                                              const StartHooks& hooks = {});

}  // namespace vostel::app_core
