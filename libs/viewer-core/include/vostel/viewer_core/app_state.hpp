#pragma once
// The application state shared by every command: the part the central connection uses.

#include <memory>
#include <mutex>

#include "vostel/crypto/identity.hpp"

namespace vostel::viewer_core {

struct Central;

struct AppState {
  explicit AppState(crypto::Identity id) : identity(std::move(id)) {}

  // Loaded at start-up, read only afterwards.
  const crypto::Identity identity;

  // The signaling connection in use; only central_for_url writes it, never across a wait.
  struct CentralSlot {
    std::mutex mutex;
    std::shared_ptr<Central> value;
  } central;
};

}  // namespace vostel::viewer_core
