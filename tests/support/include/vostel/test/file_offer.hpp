#pragma once
// A file offered the way the attempt offers one: opened and hashed on the blocking pool, then
// registered under its transfer id. Nothing is registered on an error.

#include <filesystem>
#include <string>

#include "vostel/agent/session/transfer.hpp"
#include "vostel/runtime/error.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::test {

rt::Task<Result<agent::session::ControlMessage>> offer_file(agent::session::TransferRegistry& registry,
                                                            std::string transfer_id, std::filesystem::path path);

}  // namespace vostel::test
