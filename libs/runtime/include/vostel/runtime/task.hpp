#pragma once
// The coroutine and executor types every library awaits on.

#include <boost/asio.hpp>

namespace vostel::rt {

// g++ 12 destroys twice a temporary of class type made inside a co_await expression by a braced
// aggregate initialiser (`co_await f(Agg{...})`), by a capturing lambda, or by a conditional
// expression (`co_await f(c ? a : std::string("b"))`); it also destroys twice the result of a
// conditional expression whose arms await (`Status s = c ? co_await a() : co_await b();`), and a
// variable declared in a loop condition that awaits. A plain temporary (`f(std::string("x"))`, or
// `f("x")` converted to a class), a value a function returns and a moved variable are fine. Name the
// others first, or write an if/else. scripts/check-coawait refuses these shapes.
template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

}  // namespace vostel::rt
