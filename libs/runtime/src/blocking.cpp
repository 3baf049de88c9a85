#include "vostel/runtime/blocking.hpp"

#include <algorithm>
#include <thread>

namespace vostel::rt::detail {

boost::asio::thread_pool::executor_type blocking_executor() {
  // A few threads: the jobs are CPU or disk bound, and Argon2id bounds its own lanes.
  static boost::asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
  return pool.get_executor();
}

}  // namespace vostel::rt::detail
