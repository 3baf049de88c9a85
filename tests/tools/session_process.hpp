#pragma once
// Runs the vostel-session binary as a child process: its standard input is ours to write, its
// standard output is read line by line, its standard error goes to a file shown on failure.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vostel/test/deadline.hpp"

namespace vostel::tools_test {


using nlohmann::json;
using namespace std::chrono_literals;

class SessionProcess {
public:
  explicit SessionProcess(std::vector<std::string> args) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that already ended must not take the test with it
    static int counter = 0;
    log_path_ = std::filesystem::temp_directory_path() /
                ("vostel-session-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".log");
    args.insert(args.begin(), VOSTEL_SESSION_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const int err = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (err >= 0) ::dup2(err, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0) ::close(err);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~SessionProcess() {
    close_stdin();
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
    std::error_code ec;
    std::filesystem::remove(log_path_, ec);
  }
  SessionProcess(const SessionProcess&) = delete;
  SessionProcess& operator=(const SessionProcess&) = delete;

  bool started() const { return pid_ > 0; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) < 0) close_stdin();
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Every line printed so far, in order.
  const std::vector<std::string>& lines() const { return lines_; }

  // The first event of this "tipo" from the start of the output, reading on as needed.
  std::optional<json> wait_event(const std::string& tipo, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + vostel::test::scaled(timeout);
    for (std::size_t i = 0;; ++i) {
      while (i >= lines_.size())
        if (!read_line(deadline)) return std::nullopt;
      json j = json::parse(lines_[i], nullptr, false);
      if (j.is_object() && j.value("tipo", "") == tipo) return j;
    }
  }

  // The exit code once the process ended (its output read to the end), or nothing on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + vostel::test::scaled(timeout);
    while (read_line(deadline)) {
    }
    if (!eof_) return std::nullopt;
    while (!exit_code_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return exit_code_;
  }

  std::string log() const {
    std::ifstream in(log_path_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

private:
  // One more complete line into lines_; false at the end of the output or the deadline.
  bool read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        lines_.push_back(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        return true;
      }
      if (eof_ || stdout_ < 0) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::filesystem::path log_path_;
  std::string buffer_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::optional<int> exit_code_;
};

}  // namespace vostel::tools_test
