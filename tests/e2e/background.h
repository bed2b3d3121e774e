// kestal started in the background, its output read as it arrives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace kestal::e2e {

class Background {
 public:
  /// Starts kestal with `args` in `cwd`; `max_open_files` (when not 0) is the
  /// descriptor limit of the process, as `ulimit -n` sets it.
  Background(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::filesystem::path& cwd, int max_open_files = 0);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  /// Reads output until stdout matches `re` (or the process ends, or 30 s
  /// pass).
  bool WaitForOut(const std::regex& re, std::smatch* match = nullptr);
  void Signal(int signo) const;
  /// Reads everything until the process ends; its exit status (-1 after 30 s).
  int Wait();
  [[nodiscard]] pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // False once both streams are closed or the deadline passed.
  bool ReadSome(std::chrono::steady_clock::time_point until);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool out_open_ = true;
  bool err_open_ = true;
  bool exited_ = false;
  std::string out_;
  std::string err_;
};

}  // namespace kestal::e2e
