// A running `quillon-agent serve` for the benchmarks that deliver to the agent: started once per
// benchmark program in a private temporary directory (which also holds the pipe directory), stopped
// at exit. The agent is found beside this program's build tree, or through QUILLON_AGENT_BIN.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "transport/pipe.h"

extern char** environ;

namespace quillon::bench {

class AgentProcess {
 public:
  // The agent listening on the pipe `\\.\pipe\<pipe_name>`, started on the first call.
  static AgentProcess& Get(const std::string& pipe_name) {
    static AgentProcess agent(pipe_name);
    return agent;
  }
  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }
  const std::string& Pipe() const { return pipe_; }
  // The Unix-domain socket behind the pipe.
  const std::string& SocketPath() const { return socket_path_; }
  const std::string& Directory() const { return directory_; }

  ~AgentProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

 private:
  explicit AgentProcess(const std::string& pipe_name) : pipe_(R"(\\.\pipe\)" + pipe_name) {
    using namespace std::chrono_literals;
    char directory[] = "/tmp/quillon-bench-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
      error_ = "cannot make a pipe directory";
      return;
    }
    directory_ = directory;
    const std::string pipes = directory_ + "/pipes";
    ::setenv("QUILLON_PIPE_DIR", pipes.c_str(), 1);
    socket_path_ = pipes + "/" + pipe_name;

    std::string binary;
    if (const char* configured = std::getenv("QUILLON_AGENT_BIN")) {
      binary = configured;
    } else {
      binary = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                "tools/agent/quillon-agent")
                   .string();
    }
    if (!std::filesystem::exists(binary)) {
      error_ = "quillon-agent not found at " + binary + " (build it, or set QUILLON_AGENT_BIN)";
      return;
    }
    std::vector<std::string> argv = {binary, "serve", "--pipe", pipe_, "--out", "/dev/null"};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, args.data(), environ) != 0) {
      error_ = "cannot start quillon-agent";
      pid_ = -1;
      return;
    }
    // Wait until the agent listens.
    for (int attempt = 0; attempt < 500 && !ready_; ++attempt) {
      auto conn = transport::GetPipeClient().DialPipe(pipe_, 1s);
      if (conn) {
        (void)(*conn)->Close();
        ready_ = true;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    if (!ready_) error_ = "quillon-agent did not start listening";
  }

  std::string pipe_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string error_;
  std::string directory_;
  std::string socket_path_;
};

}  // namespace quillon::bench
