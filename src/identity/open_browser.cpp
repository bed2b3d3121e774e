// Browser opener per operating system.
#include "identity/open_browser.h"

#include "support/strings.h"

namespace kestal::identity {

// Turns an operating system name into an opener command and launches it with the URL as the last
// argument. The name is looked up first and PATH is searched second, so an unsupported system
// fails before PATH matters. Both results form the argument list given to the Processes object,
// whose own result is returned unchanged.
Expected<Opener> OpenerFor(std::string_view os) {
  if (os == "darwin") {
    return Opener{"open", {}, ""};
  }
  if (os == "linux") {
    return Opener{"xdg-open", {}, " (install xdg-utils via your package manager)"};
  }
  if (os == "freebsd") {
    return Opener{"xdg-open", {}, " (install with `pkg install xdg-utils`)"};
  }
  if (os == "openbsd") {
    return Opener{"xdg-open", {}, " (install with `pkg_add xdg-utils`)"};
  }
  if (os == "windows") {
    return Opener{"rundll32", {"url.dll,FileProtocolHandler"}, ""};
  }
  return Fail("unsupported platform: " + std::string(os));
}

std::string_view CurrentOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(_WIN32)
  return "windows";
#else
  // The opener table has no such name, so OpenBrowser on this build fails with "unsupported
  // platform: unknown".
  return "unknown";
#endif
}

Expected<void> OpenBrowserOn(std::string_view os, std::string_view url,
                             support::Processes& processes, const support::Env& env) {
  KESTAL_TRY_ASSIGN(Opener opener, OpenerFor(os), "");
  const auto program = support::LookPath(opener.program, env.Get("PATH"));
  if (!program) {
    return Fail("browser opener " + support::Quote(opener.program) + " not found on PATH" +
                opener.missing_hint);
  }
  // The path found by the search replaces the bare name. On windows the list is the rundll32 path,
  // url.dll,FileProtocolHandler, then the URL.
  std::vector<std::string> argv{program->string()};
  argv.insert(argv.end(), opener.args.begin(), opener.args.end());
  argv.emplace_back(url);
  return processes.StartDetached(argv, env.Environ());
}

Expected<void> OpenBrowser(std::string_view url, support::Processes& processes,
                           const support::Env& env) {
  return OpenBrowserOn(CurrentOS(), url, processes, env);
}

}  // namespace kestal::identity
