// Running vornitel-cli from tests and benchmarks: one-shot runs with captured output, and a
// long-lived child spoken to line by line (serve mode).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornitel::testing {

using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

struct ProcessResult {
  int exit_code = -1; // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs `path` with `args` (argv[1..]), the current environment plus `env`, and `input` on
// stdin; waits for it and returns everything it wrote.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const EnvOverrides& env, const std::string& input = {});

class ChildProcess {
public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const EnvOverrides& env);
  ~ChildProcess(); // closes stdin and waits
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool write_line(const std::string& line);
  // Next stdout line without its newline; nothing at end of output.
  std::optional<std::string> read_line();
  void close_stdin();
  int wait(); // exit code, -1 when it did not exit normally
  int pid() const { return pid_; }

private:
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::optional<int> exit_code_;
};

} // namespace vornitel::testing
