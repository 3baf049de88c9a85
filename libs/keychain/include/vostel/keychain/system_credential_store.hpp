#pragma once
// The desktop's credential store (the Secret Service) for one service name. Its jobs run on one
// Qt thread of this library; each call waits at most `timeout` for its answer, and while a job
// that ran out of time is still unanswered, later calls fail at once instead of queueing behind
// it. Works with or without a Qt application in the process. No insecure fallback: a store that
// cannot be reached is a failure the caller handles.

#include <chrono>
#include <memory>
#include <string>

#include "vostel/app_core/credential_store.hpp"

namespace vostel::keychain {

std::shared_ptr<app_core::CredentialStore> make_system_credential_store(
    std::string service, std::chrono::milliseconds timeout = app_core::credential_timeout);

}  // namespace vostel::keychain
