// kestal-sandbox: the hosted services kestal talks to, on loopback ports, for demos and tests.
#include <stdlib.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "sandbox/sandbox.h"
#include "support/signals.h"

namespace {

using kestal::sandbox::SandboxOptions;

constexpr std::string_view kUsage =
    "Usage: kestal-sandbox [--port N] [--state DIR] [--env-file FILE] [--package TGZ\n"
    "                      [--package-version V]] [--live-delay-ms N] [--https]\n"
    "\n"
    "Serves a local stand-in of the platform backend (with the browser sign-in), of the\n"
    "npm registry, of the Cloudflare Pages, Netlify and Vercel APIs with the sites deployed\n"
    "to them (HTTPS), and of the embed widget's asset host on 127.0.0.1, one port per\n"
    "service, and prints one \"<service> <origin>\" line each. Stops on Ctrl-C or SIGTERM.\n"
    "\n"
    "  --port N         the backend's port (default: a free port)\n"
    "  --state DIR      keep the state here, across restarts (default: a fresh temporary\n"
    "                   directory, removed at exit)\n"
    "  --env-file FILE  write `export NAME=value` lines pointing kestal at the sandbox\n"
    "  --package TGZ    the npm package the registry offers as the latest release\n"
    "  --package-version V\n"
    "                   the version it is published as (default: its own), so that a\n"
    "                   CLI of that same build sees a release to upgrade to\n"
    "  --live-delay-ms N  how long a deployment to a hosting partner takes to go live\n"
    "                   (default: 1000)\n"
    "  --https          serve every service over HTTPS; SANDBOX_CA_BUNDLE in the env file\n"
    "                   names the bundle of the certificates to trust\n";

int Usage(std::string_view problem) {
  std::cerr << "kestal-sandbox: " << problem << "\n\n" << kUsage;
  return 2;
}

bool ParsePort(std::string_view text, int& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
    return false;
  }
  port = std::stoi(std::string(text));
  return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  SandboxOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--https") {
      options.https = true;
      continue;
    }
    if (i + 1 >= argc) {
      return Usage("unknown or incomplete argument " + std::string(arg));
    }
    const std::string value = argv[++i];
    if (arg == "--port") {
      if (!ParsePort(value, options.port)) {
        return Usage("--port needs a number from 0 to 65535");
      }
    } else if (arg == "--state") {
      options.state_dir = value;
    } else if (arg == "--env-file") {
      options.env_file = value;
    } else if (arg == "--live-delay-ms") {
      if (value.empty() || value.size() > 7 ||
          value.find_first_not_of("0123456789") != value.npos) {
        return Usage("--live-delay-ms needs a number of milliseconds (at most 7 digits)");
      }
      options.live_delay = std::chrono::milliseconds(std::stoi(value));
    } else if (arg == "--package") {
      options.package_tarball = value;
    } else if (arg == "--package-version") {
      options.package_version = value;
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }
  const bool temporary_state = options.state_dir.empty();
  if (temporary_state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestal-sandbox-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::cerr << "kestal-sandbox: cannot create a temporary state directory\n";
      return 1;
    }
    options.state_dir = tmpl;
  }

  std::mutex mu;
  std::condition_variable stopped;
  bool stop = false;
  int status = 0;
  {
    // Installed before the listeners start, so that an early Ctrl-C still stops cleanly.
    kestal::support::SignalNotifier signals({SIGINT, SIGTERM}, [&](int) {
      std::lock_guard lock(mu);
      stop = true;
      stopped.notify_all();
    });
    const kestal::support::SystemClock clock;
    auto sandbox = kestal::sandbox::Sandbox::Start(options, clock, std::cout);
    if (!sandbox) {
      std::cerr << "kestal-sandbox: " << sandbox.error().what() << '\n';
      status = 1;
    } else {
      std::cout << "state " << options.state_dir.string() << std::endl;
      std::unique_lock lock(mu);
      stopped.wait(lock, [&] { return stop; });
      (*sandbox)->Stop();
      std::cerr << "kestal-sandbox: stopped\n";
    }
  }
  if (temporary_state) {
    std::error_code ignored;
    std::filesystem::remove_all(options.state_dir, ignored);
  }
  return status;
}
