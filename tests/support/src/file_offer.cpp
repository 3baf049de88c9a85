/*
 * Opens and hashes a file through run_blocking, then registers it as an outgoing transfer and
 * returns the resulting control message.
 */
#include "vostel/test/file_offer.hpp"

#include <atomic>
#include <utility>

#include "vostel/runtime/blocking.hpp"

namespace vostel::test {

namespace ses = agent::session;

rt::Task<Result<ses::ControlMessage>> offer_file(ses::TransferRegistry& registry, std::string transfer_id,
                                                 std::filesystem::path path) {
  struct Prepared {
    ses::OpenedFile file;
    std::string hash;
  };
  // Lambdas are named before co_await (see rt::Task).
  auto work = [path]() -> Result<Prepared> {
    auto opened = ses::open_file_for_offer(path);
    if (!opened) return fail(std::move(opened.error()));
    // Nothing else can reach this local flag, so it stays false for the whole hash.
    const std::atomic<bool> never{false};
    auto hash = ses::hash_file_for_offer(*opened, never);
    if (!hash) return fail(std::move(hash.error()));
    return Prepared{std::move(*opened), std::move(*hash)};
  };
  auto prepared = co_await rt::run_blocking(std::move(work));
  if (!prepared) co_return fail(std::move(prepared.error()));
  // The worker never sees the registry: it is touched here, once opening and hashing have both
  // succeeded, so a failure leaves it unchanged.
  co_return ses::register_file_offer(registry, std::move(transfer_id), path, std::move(prepared->file),
                                     std::move(prepared->hash));
}

}  // namespace vostel::test
