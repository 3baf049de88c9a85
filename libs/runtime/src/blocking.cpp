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

}  // namespace vostel::rt::detail
