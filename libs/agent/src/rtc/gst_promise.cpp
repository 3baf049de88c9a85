#include "rtc/gst_promise.hpp"

#include <algorithm>

namespace vostel::agent::rtc {

std::string gerror_text(GError* err) {
  return err && err->message ? std::string(err->message) : std::string("error desconocido");
}

std::optional<std::string> reply_error(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* err = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
  std::string text = gerror_text(err);
  if (err) g_error_free(err);
  return text;
}

GstPromise* PromiseSet::make(std::function<void(GstPromise*)> done) {
  auto state = std::make_shared<PromiseState>();
  state->done = std::move(done);
  // Published by a release store that fire()'s exchange acquires: webrtcbin hands the promise
  // to its own thread under GLib's locks, an ordering invisible to the memory model's tools.
  state->fired.store(false, std::memory_order_release);
  {
    std::lock_guard lock(mutex_);
    std::erase_if(promises_, [](auto& w) { return w.expired(); });
    promises_.push_back(state);
  }
  using Box = std::shared_ptr<PromiseState>;
  return gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) { (*static_cast<Box*>(data))->fire(p); }, new Box(state),
      [](gpointer data) {
        auto* b = static_cast<Box*>(data);
        (*b)->fire(nullptr);
        delete b;
      });
}

void PromiseSet::fire_all() {
  std::vector<std::shared_ptr<PromiseState>> pending;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : promises_)
      if (auto p = w.lock()) pending.push_back(std::move(p));
  }
  for (auto& p : pending) p->fire(nullptr);
}

}  // namespace vostel::agent::rtc
