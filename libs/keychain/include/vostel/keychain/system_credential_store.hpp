#pragma once
// The desktop's credential store: the Secret Service on the session bus, spoken to directly.
// Before any call the service's bus name must already have an owner (nothing is started through
// D-Bus activation), a session bus is only ever the one the environment names (never launched),
// writes go only into an existing, unlocked default collection, and only a read asked to wait for
// the user unlocks anything. Entries carry the attributes "user" and "server" (the service), so
// those written by earlier versions through qtkeychain are found. No insecure fallback: a store
// that cannot be reached is a failure the caller handles.

#include <chrono>
#include <memory>
#include <string>

#include "vostel/app_core/credential_store.hpp"

namespace vostel::keychain {

std::shared_ptr<app_core::CredentialStore> make_system_credential_store(
    std::string service, std::chrono::milliseconds timeout = app_core::credential_timeout);

}  // namespace vostel::keychain
