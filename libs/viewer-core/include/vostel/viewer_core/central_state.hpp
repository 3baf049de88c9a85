#pragma once
// What the central connection needs of the application's state: the identity it registers with
// and the Central in use.

#include <memory>
#include <mutex>

#include "vostel/crypto/identity.hpp"

namespace vostel::viewer_core {

struct Central;

struct CentralState {
  explicit CentralState(crypto::Identity id) : identity(std::move(id)) {}

  // Loaded at start-up, read only afterwards.
  const crypto::Identity identity;

  // The signaling connection in use; only central_for_url writes it, never across a wait.
  struct CentralSlot {
    std::mutex mutex;
    std::shared_ptr<Central> value;
  } central;
};

}  // namespace vostel::viewer_core
