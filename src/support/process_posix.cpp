// POSIX processes through posix_spawn and execve.
#include "support/child.h"
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "support/strings.h"

namespace kestal::support {
namespace {

// How long StartDetached watches a program for a failing exit. An opener that cannot open
// anything fails within milliseconds; one still running by then has handed the address on
// (or is the browser itself) and is left to run.
constexpr std::chrono::seconds kDetachedGrace{2};

// Starts children with posix_spawn from a program, an argument list and a complete environment.
// RunChild streams stdout to a callback and can be stopped, Run feeds stdin and collects stdout,
// StartDetached watches briefly and lets go, and Exec replaces this process instead. The spawning
// paths share Resolve for the lookup and SpawnAttr for the signal state; the two that capture
// output close their copy of the write end, read, then reap. The pointers made here point into the
// given strings, which must stay alive and unchanged until the spawn or exec call is over.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) {
    out.push_back(const_cast<char*>(s.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

// stat follows symlinks, so a link to an executable counts. Directories are ruled out because
// their x bits mean search permission. One x bit of the three is enough, whoever it applies to.
bool IsExecutableFile(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string PathOf(const std::vector<std::string>& env) {
  for (const auto& kv : env) {
    if (kv.starts_with("PATH=")) {
      return kv.substr(5);
    }
  }
  return "";
}

// A name with a slash is taken unchecked, so a missing file surfaces as the spawn's own error.
// Other names are looked up on the PATH the child will get, not on ours.
Expected<std::filesystem::path> Resolve(const std::string& program,
                                        const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) {
    return std::filesystem::path(program);
  }
  auto found = LookPath(program, PathOf(env));
  if (!found) {
    return Fail(Error("exec: " + Quote(program) + ": executable file not found in $PATH",
                      ErrorKind::kFileNotExist));
  }
  return *found;
}

// Spawn attributes every child gets: no blocked signal, and SIGPIPE back to its default
// action, so a child whose reader went away ends instead of looping on write errors when we
// were started with it ignored; SIGINT and SIGTERM, which we may be handling, also start at
// their defaults. Other signals the invoker ignored (nohup's SIGHUP) are passed on.
// `flags` adds further POSIX_SPAWN_* flags.
class SpawnAttr {
 public:
  explicit SpawnAttr(short flags = 0) {
    posix_spawnattr_init(&attr_);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signo : {SIGPIPE, SIGINT, SIGTERM}) {
      sigaddset(&defaults, signo);
    }
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    // The signal set and mask stored above take effect only through these two flags.
    posix_spawnattr_setflags(
        &attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | flags));
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  // The attributes are destroyed once per init, so the object must not be copied.
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

Error ChildError(std::string message, ChildFailure failure, ErrorKind kind = ErrorKind::kGeneric) {
  return Error::WithDetail(std::move(message), failure, kind);
}

// Waits for the child; a stop request meanwhile kills it first.
int ReapChild(pid_t pid, const std::stop_token& stop, bool& killed) {
  int status = 0;
  // A token that can never be stopped leaves nothing to watch for, so a blocking wait does,
  // repeated when a signal interrupts it.
  if (!stop.stop_possible()) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
  while (true) {
    // Looks without blocking until the child is killed, then blocks, since SIGKILL cannot be
    // caught. RunChild may already have sent it, in which case `killed` is true on entry.
    const pid_t r = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      return status;
    }
    if (r == 0) {
      if (stop.stop_requested()) {
        ::kill(pid, SIGKILL);  // not reaped yet, so the pid is still this child
        killed = true;
      } else {
        ::poll(nullptr, 0, 20);
      }
    }
  }
}

}  // namespace

// The child reads /dev/null and keeps our stderr. The callback gets whatever one read returned, up
// to 8192 bytes, so a line or a multi-byte character may be split between two calls.
Expected<ChildExit> RunChild(const ChildOptions& options) {
  if (options.argv.empty()) {
    return Fail(ChildError("exec: no command", ChildFailure::kStart));
  }
  auto program = Resolve(options.argv[0], options.env);
  if (!program) {
    return Fail(ChildError(program.error().what(), ChildFailure::kStart, program.error().kind()));
  }
  int out_pipe[2];
  // O_CLOEXEC keeps both pipe ends from leaking into children. The copy that dup2 puts on
  // descriptor 1 does not carry the flag and survives the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return Fail(ChildError(std::string("pipe: ") + std::strerror(errno), ChildFailure::kPipe));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // The child changes directory before its exec, so a program given as a relative path is found
  // from there.
  if (!options.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  }
  auto argv = CStrings(options.argv);
  auto envp = CStrings(options.env);
  pid_t pid = 0;
  const SpawnAttr attr;
  const int rc =
      ::posix_spawn(&pid, program->c_str(), &actions, attr.get(), argv.data(), envp.data());
  // Our copy of the write end has to go as well: while it is open, the read below would never
  // report end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    ::close(out_pipe[0]);
    return Fail(ChildError("fork/exec " + program->string() + ": " + std::strerror(rc),
                           ChildFailure::kStart));
  }
  const bool stoppable = options.stop.stop_possible();
  bool killed = false;
  char buf[8192];
  while (true) {
    if (stoppable) {
      // Wake up now and then: after a kill, a grandchild may still hold the pipe open.
      pollfd pfd{out_pipe[0], POLLIN, 0};
      const int ready = ::poll(&pfd, 1, 100);
      // Checked before the pipe is read, so a child that writes without pause can still be
      // stopped. Output still in the pipe is dropped.
      if (options.stop.stop_requested()) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      if (ready <= 0) {
        continue;
      }
    }
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    // Zero means that the last writer, grandchildren included, has closed the pipe.
    if (n == 0 || (n < 0 && errno != EINTR)) {
      break;
    }
    // A callback returning false ends the reading, not the child. The pipe is closed below, and a
    // later write raises SIGPIPE, which SpawnAttr has put back to its default.
    if (n > 0 && options.on_stdout && !options.on_stdout(std::string_view(buf, size_t(n)))) {
      break;
    }
  }
  ::close(out_pipe[0]);
  const int status = ReapChild(pid, options.stop, killed);
  ChildExit exit;
  if (WIFSIGNALED(status)) {
    exit.term_signal = WTERMSIG(status);
    // The shell's convention: SIGKILL, number 9, gives 137. `term_signal` tells this apart from a
    // plain exit with 137.
    exit.exit_code = 128 + exit.term_signal;
  } else {
    exit.exit_code = WEXITSTATUS(status);
  }
  return exit;
}

std::string DescribeExit(const ChildExit& exit) {
  if (exit.term_signal != 0) {
    // The description is not translated, and null for an unknown number. SIGKILL reads "signal:
    // killed".
    const char* name = ::sigdescr_np(exit.term_signal);
    return "signal: " +
           (name != nullptr ? ToLower(name) : "signal " + std::to_string(exit.term_signal));
  }
  return "exit status " + std::to_string(exit.exit_code);
}

// Leaves exactly one entry for the name: the first match is overwritten where it stands, later
// duplicates are erased, and without a match the entry is appended.
void SetEnvEntry(std::vector<std::string>& environ, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  bool placed = false;
  for (auto it = environ.begin(); it != environ.end();) {
    // The '=' must follow directly, so setting PATH leaves "PATHEXT=x" alone. The size test comes
    // first to keep the index in range.
    if (it->size() > name.size() && std::string_view(*it).starts_with(name) &&
        (*it)[name.size()] == '=') {
      if (placed) {
        it = environ.erase(it);
        continue;
      }
      *it = entry;
      placed = true;
    }
    ++it;
  }
  if (!placed) {
    environ.push_back(std::move(entry));
  }
}

Expected<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  // The kernel's link does not depend on argv[0] or the current directory.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return Fail("readlink /proc/self/exe: " + ec.message());
  }
  return p;
}

std::optional<std::filesystem::path> LookPath(std::string_view name, std::string_view path_var) {
  if (name.find('/') != std::string_view::npos) {
    return IsExecutableFile(name) ? std::optional(std::filesystem::path(name)) : std::nullopt;
  }
  // An empty element stands for the current directory, as in a shell. The first executable match
  // wins.
  for (const auto& dir : Split(path_var, ":")) {
    const std::filesystem::path candidate =
        std::filesystem::path(dir.empty() ? "." : dir) / std::string(name);
    if (IsExecutableFile(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

Expected<RunResult> RealProcesses::Run(const RunOptions& options) {
  if (options.argv.empty()) {
    return Fail("exec: no command");
  }
  KESTAL_TRY_ASSIGN(auto program, Resolve(options.argv[0], options.env), "");
  int out_pipe[2];
  int in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (!options.inherit_stderr) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!options.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  }
  auto argv = CStrings(options.argv);
  auto envp = CStrings(options.env);
  pid_t pid = 0;
  const SpawnAttr attr;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &actions, attr.get(), argv.data(), envp.data());
  // Our copies of the child's ends must be closed: the output could not reach end of file
  // otherwise, and a write to a child that is gone would not fail.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(in_pipe[1]);
    return Fail("fork/exec " + program.string() + ": " + std::strerror(rc));
  }
  // Small inputs only: write stdin before draining stdout.
  std::string_view data = options.stdin_data;
  while (!data.empty()) {
    const ssize_t n = ::write(in_pipe[1], data.data(), data.size());
    // A failed write gives up the remaining input, not the run; output and exit code are still
    // collected.
    if (n <= 0) {
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(in_pipe[1]);
  // Closing stdin came first because a filter such as cat runs until its input ends, and the loop
  // below would wait for it forever.
  RunResult result;
  char buf[8192];
  ssize_t n = 0;
  while ((n = ::read(out_pipe[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    result.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // RunResult has no field for the signal, so 143 can be SIGTERM or a plain exit with 143.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Success means that the program started and did not fail during the grace period. The call blocks
// for that long when the program keeps running.
Expected<void> RealProcesses::StartDetached(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& env) {
  if (argv.empty()) {
    return Fail("exec: no command");
  }
  KESTAL_TRY_ASSIGN(auto program, Resolve(argv[0], env), "");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // An opener's own chatter ("no method available", a browser's log) is not ours to show.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A session of its own takes the child off our terminal, so a Ctrl-C typed there does not reach
  // it.
  const SpawnAttr attr(POSIX_SPAWN_SETSID);
  auto cargv = CStrings(argv);
  auto envp = CStrings(env);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &actions, attr.get(), cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return Fail("fork/exec " + program.string() + ": " + std::strerror(rc));
  }
  // Its input and output are /dev/null, its exit status is what says it failed.
  const auto deadline = std::chrono::steady_clock::now() + kDetachedGrace;
  for (;;) {
    int status = 0;
    // Returns 0 while the child is still running, which leads to the deadline test and another
    // look 10 ms later.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return {};
      }
      return Fail(std::filesystem::path(argv[0]).filename().string() +
                  (WIFEXITED(status) ? " exited with status " + std::to_string(WEXITSTATUS(status))
                                     : " ended by signal " + std::to_string(WTERMSIG(status))));
    }
    if (done < 0 && errno != EINTR) {
      return {};  // not ours to wait for (SIGCHLD ignored): nothing more to learn
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return {};
    }
    ::usleep(10'000);
  }
}

// execve searches no PATH, so `program` must already be a path. Reaching the return statement
// means that it failed.
Error RealProcesses::Exec(const std::filesystem::path& program,
                          const std::vector<std::string>& argv,
                          const std::vector<std::string>& env) {
  auto cargv = CStrings(argv);
  auto envp = CStrings(env);
  ::execve(program.c_str(), cargv.data(), envp.data());
  return Error("exec " + program.string() + ": " + std::strerror(errno));
}

}  // namespace kestal::support
