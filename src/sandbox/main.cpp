// kestal-sandbox: the hosted services kestal talks to, on loopback ports, for demos and tests.
#include <stdlib.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/sandbox.h"
#include "support/signals.h"

namespace {

using kestal::sandbox::SandboxOptions;

// Turns the command line into one SandboxOptions, starts the sandbox with it, then blocks the main
// thread until SIGINT or SIGTERM arrives. The signal callback and the main thread meet through a
// mutex, a condition variable and a flag. Bad arguments end with status 2 before a directory or
// listener exists, failed setup with 1, help and a normal stop with 0. Without --state a temporary
// directory is made after parsing and removed last, once the sandbox that used it is gone.
constexpr std::string_view kUsage =
    "Usage: kestal-sandbox [--port N] [--state DIR] [--env-file FILE] [--package TGZ ...]\n"
    "                      [--live-delay-ms N] [--https]\n"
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
    "  --package TGZ    an npm package archive (`npm pack`) the registry publishes as the\n"
    "                   latest release of its name; repeat it for the CLI and its platform\n"
    "                   packages\n"
    "  --live-delay-ms N  how long a deployment to a hosting partner takes to go live\n"
    "                   (default: 1000)\n"
    "  --https          serve every service over HTTPS; SANDBOX_CA_BUNDLE in the env file\n"
    "                   names the bundle of the certificates to trust\n"
    "\n"
    "Network conditions, the same for every service and repeatable for one --seed:\n"
    "  --seed N         seeds the draw of faults (default: 1)\n"
    "  --latency-ms N   added before every answer\n"
    "  --bandwidth BYTES  bytes per second per connection, both directions together\n"
    "  --faults MIX     shares of requests that meet a fault, e.g.\n"
    "                   reset=0.05,503=0.05,429=0.02,stall=0.01,truncate=0.01 (reset: the\n"
    "                   connection ends before the body; stall: headers, then nothing;\n"
    "                   truncate: the connection ends halfway through the body). What was\n"
    "                   injected: GET /sandbox/network on any service.\n"
    "  --upload-token-ttl-ms N\n"
    "                   Cloudflare upload tokens expire this long after they are handed\n"
    "                   out (uploads then get 401; default: never)\n";

// Returns the exit status so that main can end with `return Usage(...)`. The text goes to standard
// error here, while --help prints it to standard output.
int Usage(std::string_view problem) {
  std::cerr << "kestal-sandbox: " << problem << "\n\n" << kUsage;
  return 2;
}

// A whole number of at most `digits` digits.
std::optional<long long> ParseCount(std::string_view text, size_t digits) {
  // The digit check is needed because stoll stops quietly at the first stray character: "12ms"
  // would count as 12. It also turns away signs and spaces. The length limit keeps stoll from
  // throwing, since the 12 digits main asks for fit a long long.
  if (text.empty() || text.size() > digits || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  return std::stoll(std::string(text));
}

// `port` is also written for a five-digit number out of range: "70000" stores 70000 and returns
// false. The caller must not go on with it after a refusal; main exits.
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
  // A repeated option overrides its earlier value, except --package, which collects.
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
    // Runs before the name is looked at, so a last argument that is unknown and one that lacks its
    // value get the same message.
    if (i + 1 >= argc) {
      return Usage("unknown or incomplete argument " + std::string(arg));
    }
    // Steps past the value, whatever it looks like: in `--state --https` the second word becomes
    // the directory and HTTPS stays off.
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
      // Seven digits are at most 9999999 ms, about 2.8 hours, which fits an int, so stoi cannot
      // throw.
      if (value.empty() || value.size() > 7 ||
          value.find_first_not_of("0123456789") != value.npos) {
        return Usage("--live-delay-ms needs a number of milliseconds (at most 7 digits)");
      }
      options.live_delay = std::chrono::milliseconds(std::stoi(value));
    } else if (arg == "--seed" || arg == "--latency-ms" || arg == "--bandwidth" ||
               arg == "--upload-token-ttl-ms") {
      const auto n = ParseCount(value, 12);
      if (!n) {
        return Usage(std::string(arg) + " needs a whole number (at most 12 digits)");
      }
      // Handled before the line below creates the network options, so a token lifetime alone
      // leaves `options.network` unset.
      if (arg == "--upload-token-ttl-ms") {
        options.upload_token_lifetime = std::chrono::milliseconds(*n);
        continue;
      }
      // The first network option creates the object and later ones add to it, in whatever order
      // they come. A plain emplace() each time would start over: `--seed 7 --latency-ms 50` would
      // lose the 7.
      auto& net = options.network ? *options.network : options.network.emplace();
      if (arg == "--seed") {
        net.seed = static_cast<std::uint64_t>(*n);
      } else if (arg == "--latency-ms") {
        net.latency = std::chrono::milliseconds(*n);
      } else {
        net.bandwidth = static_cast<std::uint64_t>(*n);
      }
    } else if (arg == "--faults") {
      auto mix = kestal::sandbox::ParseFaultMix(value);
      if (!mix) {
        return Usage(mix.error().what());
      }
      (options.network ? *options.network : options.network.emplace()).faults = *mix;
    } else if (arg == "--package") {
      options.package_tarballs.emplace_back(value);
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }
  // Remembered now, because state_dir is filled in below and could no longer tell a temporary
  // directory from a given one.
  const bool temporary_state = options.state_dir.empty();
  if (temporary_state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestal-sandbox-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a mutable buffer, and
    // `tmpl` holds the real path afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::cerr << "kestal-sandbox: cannot create a temporary state directory\n";
      return 1;
    }
    options.state_dir = tmpl;
  }

  // Declared outside the block so that they outlive `signals`, whose callback refers to them.
  std::mutex mu;
  std::condition_variable stopped;
  bool stop = false;
  int status = 0;
  {
    // Installed before the listeners start, so that an early Ctrl-C still stops cleanly.
    kestal::support::SignalNotifier signals({SIGINT, SIGTERM}, [&](int) {
      // The flag changes under the mutex, so a signal cannot fall unnoticed between the check in
      // wait() and the sleep.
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
      // endl flushes, so a program reading this output through a pipe sees the lines before the
      // process goes to sleep.
      std::cout << "state " << options.state_dir.string() << std::endl;
      std::unique_lock lock(mu);
      // The predicate ignores spurious wakeups, and returns at once when the signal came while the
      // sandbox was still starting.
      stopped.wait(lock, [&] { return stop; });
      (*sandbox)->Stop();
      std::cerr << "kestal-sandbox: stopped\n";
    }
  }
  // Also reached when the start failed. The error_code overload does not report a failed removal
  // by exception, so it leaves the exit status as it was.
  if (temporary_state) {
    std::error_code ignored;
    std::filesystem::remove_all(options.state_dir, ignored);
  }
  return status;
}
