// Fault mix parsing and the seeded draw.
#include "sandbox/network.h"

#include <cstdlib>

#include "support/strings.h"

namespace kestal::sandbox {
namespace {

// The order must match the Fault enum, because names and values are converted by index in both
// directions.
constexpr std::array<std::string_view, kFaultKinds> kNames = {"none", "reset", "503",
                                                              "429",  "stall", "truncate"};

}  // namespace

std::string_view FaultName(Fault fault) { return kNames[static_cast<size_t>(fault)]; }

Expected<FaultMix> ParseFaultMix(std::string_view text) {
  FaultMix mix;
  double total = 0;
  for (const auto& item : support::Split(text, ",")) {
    const size_t eq = item.find('=');
    const std::string name(support::TrimSpace(item.substr(0, eq)));
    // The search starts at 1, so "none" is rejected like any unknown name.
    size_t kind = 1;
    while (kind < kFaultKinds && kNames[kind] != name) {
      ++kind;
    }
    // Without "=", substr(0, npos) takes the whole item, so a bare "reset" is reported as an
    // unknown fault.
    if (eq == std::string::npos || kind == kFaultKinds) {
      return Fail("--faults: unknown fault \"" + name +
                  "\" (known: reset, 503, 429, stall, truncate)");
    }
    const std::string value(support::TrimSpace(item.substr(eq + 1)));
    char* end = nullptr;
    const double share = std::strtod(value.c_str(), &end);
    // The range test is written as a negation so that NaN fails it too; the end check refuses
    // trailing text such as "0.5x".
    if (value.empty() || end != value.c_str() + value.size() || !(share >= 0 && share <= 1)) {
      return Fail("--faults: " + name + " needs a share from 0 to 1, got \"" + value + "\"");
    }
    mix.share[kind] = share;
    total += share;
  }
  if (total > 1) {
    return Fail("--faults: the shares add up to more than 1");
  }
  return mix;
}

Network::Network(NetworkOptions options) : options_(options), engine_(options.seed) {}

Fault Network::Draw() {
  double roll = 0;
  {
    // The lock covers only the generator; the counters are atomic.
    std::lock_guard lock(mu_);
    roll = std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
  }
  Fault fault = Fault::kNone;
  // Each share takes a slice of [0, 1). With reset=0.2 and 503=0.2, a roll of 0.3 misses reset,
  // drops to 0.1 and lands on 503. A roll beyond the last slice stays kNone.
  for (size_t kind = 1; kind < kFaultKinds; ++kind) {
    if (roll < options_.faults.share[kind]) {
      fault = static_cast<Fault>(kind);
      break;
    }
    roll -= options_.faults.share[kind];
  }
  ++counts_[static_cast<size_t>(fault)];
  return fault;
}

std::chrono::milliseconds Network::Delay(std::uint64_t bytes) const {
  auto delay = options_.latency;
  if (options_.bandwidth > 0) {
    // Multiplying before dividing keeps the milliseconds; any fraction of one is dropped.
    delay += std::chrono::milliseconds(bytes * 1000 / options_.bandwidth);
  }
  return delay;
}

std::string Network::CountsJson() const {
  std::uint64_t requests = 0;
  std::string faults;
  // kNone counts towards the requests but gets no field of its own.
  for (size_t kind = 0; kind < kFaultKinds; ++kind) {
    requests += counts_[kind].load();
    if (kind != 0) {
      faults += ",\"" + std::string(kNames[kind]) + "\":" + std::to_string(counts_[kind].load());
    }
  }
  return "{\"requests\":" + std::to_string(requests) + faults + "}";
}

}  // namespace kestal::sandbox
