// Opening a URL with the operating system's browser opener, without waiting for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "support/env.h"
#include "support/error.h"
#include "support/process.h"

namespace kestal::identity {

/// The opener command for an operating system name ("darwin", "linux", "freebsd",
/// "openbsd", "windows"): the program, its arguments before the URL, and the hint shown
/// when the program is missing. Other systems fail with "unsupported platform: <os>".
struct Opener {
  std::string program;
  std::vector<std::string> args;
  std::string missing_hint;
};
[[nodiscard]] Expected<Opener> OpenerFor(std::string_view os);

/// The name of the system this binary was built for, in the opener table's terms.
std::string_view CurrentOS();

/// Starts the opener for `os` with the URL through Processes::StartDetached, which
/// discards the opener's output and reports an opener that fails at once ("xdg-open exited
/// with status 3"); one still running is not waited for. A program missing from PATH
/// fails with "browser opener "<name>" not found on PATH<hint>".
[[nodiscard]] Expected<void> OpenBrowserOn(std::string_view os, std::string_view url,
                                           support::Processes& processes, const support::Env& env);

/// OpenBrowserOn for the running system.
[[nodiscard]] Expected<void> OpenBrowser(std::string_view url, support::Processes& processes,
                                         const support::Env& env);

/// The real Context::browser: OpenBrowser through the process's PATH and environment.
class SystemBrowser final : public Browser {
 public:
  SystemBrowser(support::Processes& processes, const support::Env& env)
      : processes_(processes), env_(env) {}
  [[nodiscard]] Expected<void> Open(std::string_view url) override {
    return OpenBrowser(url, processes_, env_);
  }

 private:
  support::Processes& processes_;
  const support::Env& env_;
};

}  // namespace kestal::identity
