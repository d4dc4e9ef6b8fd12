// fork/exec with pipes; only async-signal-safe calls between fork and exec.
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

// Starts a child program with its standard streams tied to pipes and talks to it through the
// parent's ends. Both ways of running one go through spawn(). run_process() feeds the input and
// gathers both outputs in one poll loop, then reaps the child. ChildProcess keeps the pipes open
// for an exchange of lines and leaves stderr uncaptured. A descriptor of -1 means closed or not
// captured.
extern char** environ;

namespace vornitel::testing {

namespace {

struct Spawned {
  int pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// Overridden names are dropped before the new pairs are appended, so an inherited A=1 with the
// override {A, 2} leaves just A=2.
std::vector<std::string> merged_env(const EnvOverrides& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [k, v] : env) {
      overridden = overridden || k == name;
    }
    if (!overridden) {
      out.push_back(entry);
    }
  }
  for (const auto& [k, v] : env) {
    out.push_back(k + "=" + v);
  }
  return out;
}

Spawned spawn(const std::string& path, const std::vector<std::string>& args,
              const EnvOverrides& env, bool capture_err) {
  // Set for the whole process: writing to a child that has gone then fails with EPIPE instead of
  // killing the parent.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  const auto env_s = merged_env(env);
  // Built before the fork because allocating in the child is not async-signal-safe. The pointers
  // borrow from argv_s and env_s, which must stay unchanged until exec.
  std::vector<char*> argv;
  for (const auto& a : argv_s) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env_s) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec drops the original descriptors in the child, while the dup2 copies on 0, 1 and 2
  // lack the flag and survive.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const int pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  // A failed exec shows up as exit code 127, not as an exception.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (capture_err) {
      ::dup2(err[1], 2);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!capture_err) {
    ::close(err[0]);
    err[0] = -1;
  }
  // The child's ends are closed here by now; an open write end of its stdout would keep reads from
  // ever seeing end of file.
  return {pid, in[1], out[0], err[0]};
}

int wait_exit(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const EnvOverrides& env, const std::string& input) {
  const Spawned p = spawn(path, args, env, true);
  ProcessResult r;
  std::size_t written = 0;
  int in = p.in;
  if (input.empty()) {
    ::close(in);
    in = -1;
  }
  int out = p.out;
  int err = p.err;
  char buf[4096];
  // Runs until both outputs have closed, even if some input is still unwritten.
  while (out >= 0 || err >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in >= 0) {
      fds[n++] = {in, POLLOUT, 0};
    }
    if (out >= 0) {
      fds[n++] = {out, POLLIN, 0};
    }
    if (err >= 0) {
      fds[n++] = {err, POLLIN, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      if (fds[i].fd == in) {
        const auto k = ::write(in, input.data() + written, input.size() - written);
        if (k > 0) {
          written += static_cast<std::size_t>(k);
        }
        // A failed write ends the input but not the run, so the child's output is still collected.
        if (k < 0 || written == input.size()) {
          ::close(in);
          in = -1;
        }
        continue;
      }
      // A hang-up also lands here, and the read then returns 0 once the pipe is drained.
      const auto k = ::read(fds[i].fd, buf, sizeof buf);
      if (k <= 0) {
        ::close(fds[i].fd);
        (fds[i].fd == out ? out : err) = -1;
      } else {
        (fds[i].fd == out ? r.out : r.err).append(buf, static_cast<std::size_t>(k));
      }
    }
  }
  if (in >= 0) {
    ::close(in);
  }
  r.exit_code = wait_exit(p.pid);
  return r;
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const EnvOverrides& env) {
  const Spawned p = spawn(path, args, env, false);
  pid_ = p.pid;
  in_fd_ = p.in;
  out_fd_ = p.out;
}

// Stdin must close before the wait, or a child reading until end of input would never exit.
ChildProcess::~ChildProcess() {
  close_stdin();
  wait();
  if (out_fd_ >= 0) {
    ::close(out_fd_);
  }
}

bool ChildProcess::write_line(const std::string& line) {
  if (in_fd_ < 0) {
    return false;
  }
  std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const auto k = ::write(in_fd_, data.data() + done, data.size() - done);
    if (k < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(k);
  }
  return true;
}

// One read may bring several lines: after "a\nb\nc" this returns "a", the next call returns "b"
// from the buffer, and "c" stays until its newline arrives.
std::optional<std::string> ChildProcess::read_line() {
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    const auto k = ::read(out_fd_, buf, sizeof buf);
    if (k < 0 && errno == EINTR) {
      continue;
    }
    if (k <= 0) {
      return std::nullopt;
    }
    buffer_.append(buf, static_cast<std::size_t>(k));
  }
}

void ChildProcess::close_stdin() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
}

// The code is cached because a child can be reaped just once, and the destructor waits again after
// an explicit call.
int ChildProcess::wait() {
  if (!exit_code_ && pid_ > 0) {
    exit_code_ = wait_exit(pid_);
  }
  return exit_code_.value_or(-1);
}

} // namespace vornitel::testing
