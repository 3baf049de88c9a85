#pragma once
// webrtcbin's promises as awaitable calls. A promise's reply arrives on webrtcbin's own
// thread, where waiting would deadlock: the reply is handed to the awaiting coroutine's
// executor instead.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vostel/runtime/error.hpp"
#include "vostel/runtime/task.hpp"

namespace vostel::agent::rtc {

std::string gerror_text(GError* err);

// The error carried by a promise reply, if any.
std::optional<std::string> reply_error(const GstStructure* reply);

// A promise's outcome reaches its waiter exactly once: replied, interrupted, or dropped
// by webrtcbin (the destroy notify), or cut short by teardown.
struct PromiseState {
  std::atomic<bool> fired{false};
  std::function<void(GstPromise*)> done;
  void fire(GstPromise* p) {
    if (!fired.exchange(true)) done(p);
  }
};

// The promises of one connection still waiting for webrtcbin, so teardown can end them.
class PromiseSet {
public:
  GstPromise* make(std::function<void(GstPromise*)> done);
  // Ends every waiting promise as "closed".
  void fire_all();

private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<PromiseState>> promises_;
};

// Resumes the awaiting coroutine on its own executor with the value passed to `complete`.
template <class T>
rt::Task<T> await_completion(std::function<void(std::function<void(T)>)>& start) {
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      [&start](auto handler) {
        // The completion may resume the coroutine (and free its frame) on another thread
        // before this returns: keep what is still used here off the frame.
        auto run = std::make_shared<std::function<void(std::function<void(T)>)>>(std::move(start));
        auto ex = boost::asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        (*run)([ex, h](T value) {
          boost::asio::post(ex, [h, value = std::move(value)]() mutable { std::move (*h)(std::move(value)); });
        });
      },
      boost::asio::use_awaitable);
}

// Runs a webrtcbin action with a promise and gives back the reply's error or, through
// `take`, what the caller wants from the reply.
// Arguments by reference to the caller's named values: lambdas made inside a co_await are
// destroyed twice by g++ 12 (see rt::Task).
template <class T>
rt::Task<Result<T>> promise_call(PromiseSet& promises, const std::function<void(GstPromise*)>& emit_ref,
                                 const std::function<Result<T>(const GstStructure*)>& take_ref) {
  auto emit = emit_ref;
  auto take = take_ref;
  std::function<void(std::function<void(Result<T>)>)> start = [&promises, emit,
                                                                take](std::function<void(Result<T>)> complete) {
    GstPromise* promise = promises.make([complete, take](GstPromise* p) {
      if (!p) return complete(fail("la conexión está cerrada"));
      if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return complete(fail("la operación se interrumpió"));
      const GstStructure* reply = gst_promise_get_reply(p);
      if (auto err = reply_error(reply)) return complete(fail(*err));
      complete(take(reply));
    });
    emit(promise);
    gst_promise_unref(promise);
  };
  co_return co_await await_completion<Result<T>>(start);
}

}  // namespace vostel::agent::rtc
