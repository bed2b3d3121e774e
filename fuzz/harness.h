// What the fuzz targets share: invariant checks that stop the run with a message, a
// per-process scratch directory, and a Context whose outside world is in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "support/cancel.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/http.h"
#include "support/io.h"
#include "support/process.h"
#include "support/services.h"

namespace kestal::fuzz {

/// Prints the broken invariant and aborts, so the fuzzer keeps the input as a crash.
[[noreturn]] void Violated(std::string_view what, std::string_view detail = "");

inline void Require(bool ok, std::string_view what, std::string_view detail = "") {
  if (!ok) {
    Violated(what, detail);
  }
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Takes the input from the front: one selector byte, then the rest.
inline uint8_t TakeByte(std::string_view& in) {
  if (in.empty()) {
    return 0;
  }
  const auto b = static_cast<uint8_t>(in.front());
  in.remove_prefix(1);
  return b;
}

/// An empty directory of this process (created on first use, removed at exit).
const std::filesystem::path& ScratchDir();

/// Empties the scratch directory, leaving it in place.
void ClearScratchDir();

/// Answers every request with the same response and counts the requests.
class CannedTransport final : public support::HttpTransport {
 public:
  support::HttpResponse response;
  size_t requests = 0;

  [[nodiscard]] Expected<support::HttpResponse> Send(const support::HttpRequest& request) override;
};

/// A Context with empty input and in-memory output, HOME in the scratch directory, a fixed clock
/// whose sleeps return at once, a browser and processes that refuse, and the canned transport.
class FuzzContext {
 public:
  FuzzContext();
  FuzzContext(const FuzzContext&) = delete;
  FuzzContext& operator=(const FuzzContext&) = delete;

  Context& ctx() { return ctx_; }
  CannedTransport& http() { return http_; }

 private:
  class NoBrowser final : public Browser {
   public:
    Expected<void> Open(std::string_view url) override;
  };

  std::istringstream in_;
  std::ostringstream output_;  // stdout and stderr: no target reads what a command prints
  support::Io io_;
  support::MapEnv env_;
  support::FakeClock clock_;
  CannedTransport http_;
  class NoProcesses final : public support::Processes {
   public:
    Expected<support::RunResult> Run(const support::RunOptions& options) override;
    Expected<void> StartDetached(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env) override;
    Error Exec(const std::filesystem::path& program, const std::vector<std::string>& argv,
               const std::vector<std::string>& env) override;
  };

  NoBrowser browser_;
  NoProcesses processes_;
  support::CancelToken cancel_;
  Settings settings_;
  support::Services services_;
  Context ctx_;
};

}  // namespace kestal::fuzz
