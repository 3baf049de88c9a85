#include "rtc/gst_promise.hpp"

#include <algorithm>
#include <atomic>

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

namespace {

// What webrtcbin carries to its own thread as the promise's user data. webrtcbin hands it over
// under GLib's locks, an ordering invisible to the memory model's tools, so the box is published
// by a release store that the reading thread acquires before it looks inside.
struct PromiseBox {
  std::atomic<bool> published{false};
  std::shared_ptr<PromiseState> state;
  PromiseState& open() {
    published.load(std::memory_order_acquire);
    return *state;
  }
};

}  // namespace

GstPromise* PromiseSet::make(std::function<void(GstPromise*)> done) {
  auto state = std::make_shared<PromiseState>();
  state->done = std::move(done);
  {
    std::lock_guard lock(mutex_);
    std::erase_if(promises_, [](auto& w) { return w.expired(); });
    promises_.push_back(state);
  }
  auto* box = new PromiseBox{};
  box->state = std::move(state);
  box->published.store(true, std::memory_order_release);
  return gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) { static_cast<PromiseBox*>(data)->open().fire(p); }, box,
      [](gpointer data) {
        auto* b = static_cast<PromiseBox*>(data);
        b->open().fire(nullptr);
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
