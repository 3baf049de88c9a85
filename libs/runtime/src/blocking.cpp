#include "vostel/runtime/blocking.hpp"

#include <algorithm>
#include <thread>

#include "vostel/runtime/openssl.hpp"

namespace vostel::rt::detail {

boost::asio::thread_pool::executor_type blocking_executor() {
  static boost::asio::thread_pool pool = [] {
    // Jobs hash with OpenSSL, and exit handlers run in the reverse order of their registration.
    // OpenSSL registers its exit clean-up at its first initialisation if that one asks for it
    // (another library's may): initialised before the pool exists, it is cleaned up only after
    // the pool's destructor has stopped and joined the threads and destroyed the jobs left.
    init_openssl();
    // A few threads: the jobs are CPU or disk bound, and Argon2id bounds its own lanes.
    return boost::asio::thread_pool(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
  }();
  return pool.get_executor();
}

namespace {

// Keeps a context's PoolReturns and closes it when the context shuts down, before the context's
// strands and scheduler go (services shut down newest first, and this one comes after them).
class PoolReturnsService : public boost::asio::execution_context::service {
public:
  static boost::asio::execution_context::id id;
  explicit PoolReturnsService(boost::asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override { returns->close(); }
  const std::shared_ptr<PoolReturns> returns = std::make_shared<PoolReturns>();
};

boost::asio::execution_context::id PoolReturnsService::id;

}  // namespace

std::shared_ptr<PoolReturns> PoolReturns::of(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<PoolReturnsService>(ctx).returns;
}

std::uint64_t PoolReturns::add(std::unique_ptr<PoolReturn> r) {
  std::unique_lock lock(m_);
  if (closed_) {
    lock.unlock();
    r.reset();
    return 0;
  }
  const std::uint64_t id = ++next_;
  waiting_.emplace(id, std::move(r));
  return id;
}

bool PoolReturns::begin(std::uint64_t id) {
  std::lock_guard lock(m_);
  if (closed_ || !waiting_.count(id)) return false;
  ++running_;
  return true;
}

void PoolReturns::finish(std::uint64_t id, std::exception_ptr error) {
  std::unique_ptr<PoolReturn> done;
  {
    std::lock_guard lock(m_);
    --running_;
    if (!closed_) {
      auto it = waiting_.find(id);
      done = std::move(it->second);
      waiting_.erase(it);
      // Under the lock: the context cannot finish shutting down between the check and the post.
      done->post(std::move(error));
    }
  }
  idle_.notify_all();
}

void PoolReturns::close() {
  std::map<std::uint64_t, std::unique_ptr<PoolReturn>> left;
  {
    std::unique_lock lock(m_);
    closed_ = true;
    idle_.wait(lock, [&] { return running_ == 0; });
    left.swap(waiting_);
  }
  // Outside the lock: a frame's destructors may start other pool work, refused above.
}

}  // namespace vostel::rt::detail
