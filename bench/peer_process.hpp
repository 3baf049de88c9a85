#pragma once
// The test signaling server and device in a process of their own (vostel-test-peer), so that a
// benchmark's process holds only the viewer; its standard input takes the peer's actions.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace vostel::bench {

class PeerProcess {
public:
  explicit PeerProcess(const std::string& program) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl(program.c_str(), program.c_str(), "--size", "200x40", "--fps", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    out_ = ::fdopen(from_child[0], "r");
    // The first line names the server and the device.
    char* line = nullptr;
    std::size_t cap = 0;
    if (out_ && ::getline(&line, &cap, out_) > 0) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("server") && j.contains("device")) {
        server_ = j["server"].get<std::string>();
        device_ = j["device"].get<std::string>();
      }
    }
    std::free(line);
    // Later lines are not needed; a reader keeps the pipe from filling.
    if (out_) drain_ = std::thread([f = out_] {
      char buf[4096];
      while (std::fread(buf, 1, sizeof buf, f) > 0) {
      }
    });
  }
  ~PeerProcess() {
    if (stdin_ >= 0) ::close(stdin_);  // the peer ends when its standard input closes
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (drain_.joinable()) drain_.join();
    if (out_) std::fclose(out_);
  }
  bool up() const { return !server_.empty(); }
  const std::string& server() const { return server_; }
  const std::string& device() const { return device_; }
  std::string pid() const { return std::to_string(pid_); }
  void act(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(stdin_, l.data(), l.size());
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  std::thread drain_;
  std::string server_, device_;
};

}  // namespace vostel::bench
