#pragma once
// Runs one real session (session task, central connection, peer connection) against the test
// signaling server and test device, and records what the front end would see.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vostel/runtime/runtime.hpp"
#include "vostel/test/deadline.hpp"
#include "vostel/test/signaling_server.hpp"
#include "vostel/test/test_device.hpp"
#include "vostel/viewer_core/central.hpp"
#include "vostel/viewer_core/session_handle.hpp"
#include "vostel/viewer_core/session_task.hpp"

namespace vostel::e2e {

namespace vc = viewer_core;
using nlohmann::json;
using namespace std::chrono_literals;

class SessionRun {
public:
  struct Options {
    vc::SessionParams params;
    std::optional<std::string> stored_fingerprint;
    // The user's answer to "verificar"; none: the test answers itself with decide().
    std::optional<vc::VerificationDecision> decision = vc::VerificationDecision::AcceptOnce;
    vc::SessionTaskOptions task;
    // What the viewer's ICE gathers from (VOSTEL_ICE_ADDRESSES).
    std::string ice_addresses = "127.0.0.1";
  };

  SessionRun(test::SignalingServer& server, Options options) : SessionRun(server.url(), std::move(options)) {}

  // Against a signaling server of another process.
  SessionRun(const std::string& server_url, Options options)
      : runtime_(4), handle_(std::make_shared<vc::SessionHandle>()), options_(std::move(options)) {
    ::setenv("VOSTEL_ICE_ADDRESSES", options_.ice_addresses.c_str(), 1);
    handle_->frame_subscriptions.push_back({"principal", std::nullopt, [this](const vc::SharedScreenFrame& f) {
      on_frame({f->bytes().begin(), f->bytes().end()});
    }});
    central_ = std::make_shared<vc::Central>(server_url, identity_);
    auto [tx, rx] = vc::event_channel_new();
    rx_ = std::make_shared<rt::Receiver<vc::ProgressEvent>>(std::move(rx));
    consumer_ = rt::spawn(runtime_.executor(), consume());
    session_ = rt::spawn(runtime_.executor(), run(std::move(tx)));
  }

  // Both tasks notify under the lock as their last use of this object: once the wait has seen
  // them done, the members they used may go.
  ~SessionRun() {
    handle_->request_stop();
    wait_finished(20s);
  }

  // Every event so far as its JSON object.
  std::vector<json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> tipos() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e["tipo"]);
    return out;
  }
  // The nth (from 0) event of this "tipo".
  std::optional<json> wait_event(const std::string& tipo, std::chrono::milliseconds timeout = 20s, std::size_t nth = 0) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    cv_.wait_for(lock, test::scaled(timeout), [&] {
      std::size_t n = 0;
      for (auto& e : events_)
        if (e["tipo"] == tipo && n++ == nth) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  // The first event that satisfies `match`.
  std::optional<json> wait_match(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    cv_.wait_for(lock, test::scaled(timeout), [&] {
      for (auto& e : events_)
        if (match(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  // The first event that satisfies `match`, waited for as long as events keep coming: a long
  // transfer's progress keeps the wait going at any pacing, and `silence` without any event ends it.
  std::optional<json> wait_match_while_moving(const std::function<bool(const json&)>& match,
                                              std::chrono::milliseconds silence = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    std::size_t scanned = 0;
    for (;;) {
      const std::size_t before = events_.size();
      const bool moved = cv_.wait_for(lock, test::scaled(silence), [&] {
        for (; scanned < events_.size(); ++scanned)
          if (match(events_[scanned])) {
            found = events_[scanned];
            return true;
          }
        return events_.size() > before;
      });
      if (found || !moved) return found;
    }
  }
  // The session task has returned and every event has been read.
  bool wait_finished(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, test::scaled(timeout), [&] { return done_ && result_set_; });
  }
  Status result() const {
    std::lock_guard lock(mutex_);
    return result_;
  }

  void command(vc::SessionCommand command) {
    rt::block_on(runtime_, vc::send_session_command(handle_, std::move(command)));
  }
  void decide(vc::VerificationDecision decision) { rt::block_on(runtime_, answer(handle_, decision)); }
  void disconnect() { handle_->request_stop(); }

  // The latest picture of a monitor as a ScreenFrame message.
  std::optional<std::vector<std::uint8_t>> frame_of(const std::string& monitor) const {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(monitor);
    if (it == frames_.end()) return std::nullopt;
    return it->second;
  }
  // How many pictures of a monitor have been shown so far.
  std::uint64_t frame_count(const std::string& monitor) const {
    std::lock_guard lock(mutex_);
    auto it = frame_counts_.find(monitor);
    return it == frame_counts_.end() ? 0 : it->second;
  }
  bool wait_frame(const std::string& monitor, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, test::scaled(timeout), [&] { return frames_.count(monitor) > 0; });
  }

  std::shared_ptr<vc::SessionHandle> handle() { return handle_; }
  rt::Runtime& runtime() { return runtime_; }
  const crypto::Identity& identity() const { return identity_; }

private:
  static rt::Task<void> answer(std::shared_ptr<vc::SessionHandle> handle, vc::VerificationDecision decision) {
    std::optional<rt::OneShotSender<vc::VerificationDecision>> sender;
    for (int i = 0; i < 200 && !sender; ++i) {
      {
        auto lock = co_await handle->verification_lock.lock();
        sender.swap(handle->pending_verification);
      }
      if (!sender) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 10ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
    }
    if (sender) sender->send(decision);
  }

  rt::Task<void> run(vc::ProgressSender tx) {
    Status r = co_await vc::run_session_task(options_.params, options_.stored_fingerprint, central_, handle_, std::move(tx),
                                             identity_, options_.task);
    std::lock_guard lock(mutex_);
    result_ = std::move(r);
    result_set_ = true;
    cv_.notify_all();
  }

  rt::Task<void> consume() {
    for (;;) {
      std::optional<vc::ProgressEvent> event = co_await rx_->recv();
      if (!event) break;
      json j = json::parse(vc::progress_event_json(*event));
      const bool verify = j["tipo"] == "verificar";
      {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(j));
      }
      cv_.notify_all();
      if (verify && options_.decision) co_await answer(handle_, *options_.decision);
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }

  void on_frame(std::vector<std::uint8_t> frame) {
    if (frame.empty() || frame.size() < 9u + frame[0]) return;
    std::string monitor(frame.begin() + 1, frame.begin() + 1 + frame[0]);
    {
      std::lock_guard lock(mutex_);
      frames_[monitor] = std::move(frame);
      ++frame_counts_[monitor];
    }
    cv_.notify_all();
  }

  rt::Runtime runtime_;
  crypto::Identity identity_ = crypto::Identity::generate();
  std::shared_ptr<vc::SessionHandle> handle_;
  Options options_;
  std::shared_ptr<vc::Central> central_;
  std::shared_ptr<rt::Receiver<vc::ProgressEvent>> rx_;
  rt::TaskHandle consumer_, session_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> events_;
  std::map<std::string, std::vector<std::uint8_t>> frames_;
  std::map<std::string, std::uint64_t> frame_counts_;
  Status result_;
  bool result_set_ = false;
  bool done_ = false;
};

// A test device registered with `server`; a failure to start is the test's failure.
inline std::unique_ptr<test::TestDevice> start_device(test::SignalingServer& server, test::TestDeviceConfig config = {}) {
  auto device = test::TestDevice::start(server.url(), std::move(config));
  EXPECT_TRUE(device) << (device ? "" : device.error().to_string());
  return device ? std::move(*device) : nullptr;
}

inline vc::SessionParams params_for(const test::TestDevice& device, std::string password = "secreto") {
  vc::SessionParams p;
  p.device_id = device.id();
  p.password = std::move(password);
  return p;
}

}  // namespace vostel::e2e
