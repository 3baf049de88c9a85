#pragma once
// The state every command receives: identity, the two store connections, the running sessions and
// the signaling connection in use. Built once at start-up; no Qt here.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vostel/app_core/credential_store.hpp"
#include "vostel/app_core/trust_tokens.hpp"
#include "vostel/crypto/identity.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/viewer_core/central_state.hpp"
#include "vostel/viewer_core/session_handle.hpp"

namespace vostel::app_core {

// One store connection under a blocking lock (defined with the store).
struct LockedDatabase;

// Keeps each session's forwarded commands in the order of their calls (the dispatcher's).
struct CommandOrder;
std::shared_ptr<CommandOrder> make_command_order();

struct AppState {
  AppState(crypto::Identity identity, std::shared_ptr<LockedDatabase> history, std::shared_ptr<LockedDatabase> commands,
           rt::Executor exec, std::shared_ptr<CredentialStore> credential_store = nullptr)
      : core(std::move(identity)),
        history_db(std::move(history)),
        db(std::move(commands)),
        executor(std::move(exec)),
        credentials(std::move(credential_store)),
        tokens(std::make_shared<TrustTokens>(credentials)) {}

  // The identity and the signaling connection in use (what the session core reads).
  viewer_core::CentralState core;

  // First connection: only the event bridges use it.
  const std::shared_ptr<LockedDatabase> history_db;
  // Second connection: the commands.
  const std::shared_ptr<LockedDatabase> db;

  struct Sessions {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<viewer_core::SessionHandle>> by_device;
  } sessions;

  // Where task commands, sessions and bridges run.
  const rt::Executor executor;

  // The system credential store (trust tokens); null: the settings only.
  const std::shared_ptr<CredentialStore> credentials;
  // The trust tokens, with the copy in memory every connection reads.
  const std::shared_ptr<TrustTokens> tokens;

  const std::shared_ptr<CommandOrder> command_order = make_command_order();

  const crypto::Identity& identity() const { return core.identity; }
};

}  // namespace vostel::app_core
