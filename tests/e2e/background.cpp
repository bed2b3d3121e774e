// Running kestal in the background for the end-to-end tests.
#include "background.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace kestal::e2e {

namespace fs = std::filesystem;

// Starts kestal as a child process and collects its stdout and stderr through two pipes.
// WaitForOut and Wait both pump the pipes through ReadSome, which appends to out_ and err_ and
// marks a stream closed when its read ends. Both streams are drained together, so a child that
// fills one pipe cannot stall while the test waits on the other. The destructor kills and reaps a
// child that Wait has not already reaped.
Background::Background(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const fs::path& cwd,
                       int max_open_files) {
  std::vector<std::string> argv{KestalBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) {
    envs.push_back(k + "=" + v);
  }
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Soft and hard limit are set alike, and the limit carries over through execve.
    const rlimit files{static_cast<rlim_t>(max_open_files), static_cast<rlim_t>(max_open_files)};
    if ((max_open_files > 0 && ::setrlimit(RLIMIT_NOFILE, &files) != 0) ||
        ::chdir(cwd.c_str()) != 0) {
      ::_exit(127);
    }
    // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive execve while the
    // original pipe ends close.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> cargv;
    for (auto& a : argv) {
      cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (auto& e : envs) {
      cenv.push_back(e.data());
    }
    cenv.push_back(nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; if they stayed open, the reads would never see end
  // of file.
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Background::~Background() {
  // A reaped pid may be reused by another process, so it must not be signalled again.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

bool Background::WaitForOut(const std::regex& re, std::smatch* match) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    std::smatch m;
    // Buffered output is searched before reading more, so a line that arrived during an earlier
    // wait still matches.
    if (std::regex_search(out_, m, re)) {
      if (match != nullptr) {
        *match = m;
      }
      return true;
    }
    if (!ReadSome(until)) {
      return false;
    }
  }
}

void Background::Signal(int signo) const { ::kill(pid_, signo); }

int Background::Wait() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadSome(until)) {
  }
  // A stream still open means the deadline passed, and waitpid could then block without limit.
  if (out_open_ || err_open_) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exited_ = true;
  // Death by signal is reported as a shell does: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Background::ReadSome(std::chrono::steady_clock::time_point until) {
  if (!out_open_ && !err_open_) {
    return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return false;
  }
  // poll ignores a negative descriptor and leaves its revents at 0, so a closed stream is skipped
  // below.
  pollfd fds[2] = {{out_open_ ? out_fd_ : -1, POLLIN, 0}, {err_open_ ? err_fd_ : -1, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
    return std::chrono::steady_clock::now() < until;
  }
  char buf[4096];
  // Any event leads to a read, since a hangup may arrive without POLLIN and only the read tells
  // leftover data from the end.
  if (fds[0].revents != 0) {
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    n > 0 ? (void)out_.append(buf, static_cast<size_t>(n)) : (void)(out_open_ = false);
  }
  if (fds[1].revents != 0) {
    const ssize_t n = ::read(err_fd_, buf, sizeof buf);
    n > 0 ? (void)err_.append(buf, static_cast<size_t>(n)) : (void)(err_open_ = false);
  }
  return true;
}

}  // namespace kestal::e2e
