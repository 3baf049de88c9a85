#pragma once
// Calls the dispatcher as the shell does, with fake page channels and a fake window host.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vostel/app_core/app_state.hpp"
#include "vostel/app_core/dispatcher.hpp"
#include "vostel/app_core/store.hpp"
#include "vostel/crypto/identity.hpp"
#include "vostel/runtime/runtime.hpp"
#include "vostel/test/deadline.hpp"

namespace vostel::app_core::testing {

using nlohmann::json;
using namespace std::chrono_literals;

class FakeChannel : public Channel {
public:
  bool send_json(std::string text) override {
    {
      std::lock_guard lock(m_);
      messages_.push_back(json::parse(text));
    }
    cv_.notify_all();
    return true;
  }
  bool send_bytes(std::vector<std::uint8_t> bytes) override {
    {
      std::lock_guard lock(m_);
      frames_.push_back(std::move(bytes));
    }
    cv_.notify_all();
    return true;
  }
  std::vector<json> messages() const {
    std::lock_guard lock(m_);
    return messages_;
  }
  std::size_t frame_count() const {
    std::lock_guard lock(m_);
    return frames_.size();
  }
  // The first message whose "tipo" is `tipo` (the nth when several).
  std::optional<json> wait_tipo(const std::string& tipo, std::chrono::milliseconds timeout = 20s, std::size_t nth = 0) {
    std::unique_lock lock(m_);
    std::optional<json> found;
    cv_.wait_for(lock, vostel::test::scaled(timeout), [&] {
      std::size_t n = 0;
      for (auto& e : messages_)
        if (e.value("tipo", "") == tipo && n++ == nth) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  bool wait_frames(std::size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, vostel::test::scaled(timeout), [&] { return frames_.size() >= n; });
  }

private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> messages_;
  std::vector<std::vector<std::uint8_t>> frames_;
};

struct Outcome {
  bool handled = false;
  bool answered = false;
  bool ok = false;
  std::string payload;
  bool inline_answer = false;  // answered on the calling thread
};

class Harness {
public:
  // With a store in a fresh temporary folder (two connections, as start-up opens them).
  explicit Harness(bool with_store = true) : runtime_(4) {
    std::shared_ptr<LockedDatabase> history, commands;
    if (with_store) {
      char tmpl[] = "/tmp/vostel-commands-XXXXXX";
      folder_.path = ::mkdtemp(tmpl);
      history = std::make_shared<LockedDatabase>(open_database(folder_.path).value());
      commands = std::make_shared<LockedDatabase>(open_database(folder_.path).value());
    }
    state_ = std::make_shared<AppState>(crypto::Identity::generate(), history, commands, runtime_.executor());
  }
  ~Harness() { state_.reset(); }

  // A channel the page created: "__CHANNEL__:<id>".
  std::string channel(std::shared_ptr<FakeChannel> c) {
    std::lock_guard lock(m_);
    channels_[++next_id_] = std::move(c);
    return "__CHANNEL__:" + std::to_string(next_id_);
  }

  // Starts a call; `wait()` on the result's future gives its outcome.
  struct Pending {
    Outcome first;
    std::shared_future<Outcome> answer;
  };
  Pending start(const std::string& name, const std::string& args, ShellHost* shell = nullptr) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    const auto caller = std::this_thread::get_id();
    Pending p;
    p.answer = promise->get_future().share();
    CallContext ctx;
    ctx.window_label = "main";
    ctx.shell = shell;
    ctx.channel = [this](std::uint64_t id, bool) -> std::shared_ptr<Channel> {
      std::lock_guard lock(m_);
      auto it = channels_.find(id);
      return it == channels_.end() ? nullptr : it->second;
    };
    auto reply = [promise, caller](bool ok, std::string payload) {
      Outcome o;
      o.handled = o.answered = true;
      o.ok = ok;
      o.payload = std::move(payload);
      o.inline_answer = std::this_thread::get_id() == caller;
      promise->set_value(std::move(o));
    };
    p.first.handled = dispatch(state_, name, args, std::move(ctx), reply) == Dispatched::Handled;
    return p;
  }

  // One call and its answer (waits for a task's).
  Outcome call(const std::string& name, const std::string& args, ShellHost* shell = nullptr,
               std::chrono::milliseconds timeout = 20s) {
    Pending p = start(name, args, shell);
    if (!p.first.handled) return p.first;
    if (p.answer.wait_for(vostel::test::scaled(timeout)) != std::future_status::ready) return p.first;
    return p.answer.get();
  }

  std::shared_ptr<AppState>& state() { return state_; }
  rt::Runtime& runtime() { return runtime_; }

private:
  // Removed only after the runtime has gone: a session still ending on its workers holds the store
  // open, and SQLite deletes its own files as it closes.
  struct Folder {
    std::filesystem::path path;
    ~Folder() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
  };
  Folder folder_;
  rt::Runtime runtime_;
  std::shared_ptr<AppState> state_;
  std::mutex m_;
  std::map<std::uint64_t, std::shared_ptr<FakeChannel>> channels_;
  std::uint64_t next_id_ = 0;
};

}  // namespace vostel::app_core::testing
