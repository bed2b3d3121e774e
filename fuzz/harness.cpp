#include "harness.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace kestal::fuzz {
namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path path;
  Scratch() {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    path = (ec ? fs::path("/tmp") : base) / ("kestal-fuzz-" + std::to_string(::getpid()));
    // An earlier process with the same id may have left files here, so they are cleared before the
    // directory is created.
    fs::remove_all(path, ec);
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

void Violated(std::string_view what, std::string_view detail) {
  // A string_view need not end in a null byte, so the length is passed explicitly.
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

const fs::path& ScratchDir() {
  static const Scratch scratch;
  return scratch.path;
}

void ClearScratchDir() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(ScratchDir(), ec)) {
    fs::remove_all(entry.path(), ec);
  }
}

Expected<support::HttpResponse> CannedTransport::Send(const support::HttpRequest& /*request*/) {
  ++requests;
  return response;
}

Expected<void> FuzzContext::NoBrowser::Open(std::string_view /*url*/) {
  return Fail("no browser while fuzzing");
}

Expected<support::RunResult> FuzzContext::NoProcesses::Run(const support::RunOptions& /*options*/) {
  return Fail("no processes while fuzzing");
}

Expected<void> FuzzContext::NoProcesses::StartDetached(const std::vector<std::string>& /*argv*/,
                                                       const std::vector<std::string>& /*env*/) {
  return Fail("no processes while fuzzing");
}

Error FuzzContext::NoProcesses::Exec(const fs::path& /*program*/,
                                     const std::vector<std::string>& /*argv*/,
                                     const std::vector<std::string>& /*env*/) {
  return Error("no processes while fuzzing");
}

FuzzContext::FuzzContext()
    : io_{in_, output_, output_, -1, -1, false, false, false},
      clock_(std::chrono::system_clock::from_time_t(1'780'000'000)),
      ctx_{io_, env_, clock_, {}, {}, http_, browser_, processes_, cancel_, settings_, services_} {
  // HOME must be set before DirsFromEnv and OriginsFromEnv read the environment. The working
  // directory is assigned afterwards because the DirsFromEnv result replaces all of dirs.
  env_.Set("HOME", ScratchDir().string());
  settings_.version = "1.0.10";
  ctx_.dirs = DirsFromEnv(env_, ctx_.dirs);
  ctx_.dirs.cwd = ScratchDir();
  ctx_.origins = OriginsFromEnv(env_);
}

}  // namespace kestal::fuzz
