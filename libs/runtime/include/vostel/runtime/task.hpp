#pragma once
// The coroutine and executor types every library awaits on.

#include <boost/asio.hpp>

namespace vostel::rt {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

}  // namespace vostel::rt
