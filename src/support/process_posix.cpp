// POSIX processes through posix_spawn and execve.
#include "support/process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/strings.h"

namespace kestal::support {
namespace {

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) {
    out.push_back(const_cast<char*>(s.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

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

}  // namespace

Expected<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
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
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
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
    if (n <= 0) {
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(in_pipe[1]);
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
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Expected<void> RealProcesses::StartDetached(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& env) {
  if (argv.empty()) {
    return Fail("exec: no command");
  }
  KESTAL_TRY_ASSIGN(auto program, Resolve(argv[0], env), "");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto cargv = CStrings(argv);
  auto envp = CStrings(env);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Fail("fork/exec " + program.string() + ": " + std::strerror(rc));
  }
  // The child is reaped in the background so that it never lingers as a zombie.
  int status = 0;
  ::waitpid(pid, &status, WNOHANG);
  return {};
}

Error RealProcesses::Exec(const std::filesystem::path& program,
                          const std::vector<std::string>& argv,
                          const std::vector<std::string>& env) {
  auto cargv = CStrings(argv);
  auto envp = CStrings(env);
  ::execve(program.c_str(), cargv.data(), envp.data());
  return Error("exec " + program.string() + ": " + std::strerror(errno));
}

}  // namespace kestal::support
