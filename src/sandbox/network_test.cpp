// The sandbox's network conditions: the fault mix as written on the command line, the seeded
// draw, its counts and the delay of a transfer.
#include "sandbox/network.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace kestal::sandbox {
namespace {

using std::chrono::milliseconds;

// Exact comparison of doubles works here because the parsed text and the literals are the same
// decimals, each converted to the nearest double.
TEST(FaultMix, ParsesSharesAndRefusesTheRest) {
  auto mix = ParseFaultMix("reset=0.05,503=0.05,429=0.02,stall=0.01,truncate=0.01");
  ASSERT_TRUE(mix) << mix.error().what();
  EXPECT_EQ(mix->share[static_cast<size_t>(Fault::kReset)], 0.05);
  EXPECT_EQ(mix->share[static_cast<size_t>(Fault::kUnavailable)], 0.05);
  EXPECT_EQ(mix->share[static_cast<size_t>(Fault::kThrottled)], 0.02);
  EXPECT_EQ(mix->share[static_cast<size_t>(Fault::kStall)], 0.01);
  EXPECT_EQ(mix->share[static_cast<size_t>(Fault::kTruncate)], 0.01);

  // The messages are compared whole, so a change of wording in ParseFaultMix has to be repeated
  // here. The last case has two valid shares that fail only as a sum, 1.2.
  const std::pair<const char*, const char*> bad[] = {
      {"drop=0.1", "--faults: unknown fault \"drop\" (known: reset, 503, 429, stall, truncate)"},
      {"reset", "--faults: unknown fault \"reset\" (known: reset, 503, 429, stall, truncate)"},
      {"503=1.5", "--faults: 503 needs a share from 0 to 1, got \"1.5\""},
      {"503=-0.1", "--faults: 503 needs a share from 0 to 1, got \"-0.1\""},
      {"503=lots", "--faults: 503 needs a share from 0 to 1, got \"lots\""},
      {"503=0.6,reset=0.6", "--faults: the shares add up to more than 1"},
  };
  for (const auto& [text, want] : bad) {
    auto parsed = ParseFaultMix(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().what(), want);
  }
}

// The shares add up to 0.8, so about a fifth of the draws are kNone and each kind can turn up in
// the sequence. A new Network is built per call, which restarts the generator from the seed.
std::vector<Fault> Draws(std::uint64_t seed, int n) {
  NetworkOptions options;
  options.seed = seed;
  options.faults = *ParseFaultMix("reset=0.2,503=0.2,429=0.2,stall=0.1,truncate=0.1");
  Network net(options);
  std::vector<Fault> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(net.Draw());
  }
  return out;
}

TEST(Network, TheSameSeedDrawsTheSameFaultsAndEveryDrawIsCounted) {
  EXPECT_EQ(Draws(7, 200), Draws(7, 200));
  EXPECT_NE(Draws(7, 200), Draws(8, 200));

  // The seed stays at its default of 1, so the tallies repeat from run to run. The tolerances are
  // still wide: for 4000 draws at 0.5 the standard deviation is about 32, against an allowance of
  // 200.
  NetworkOptions options;
  options.faults = *ParseFaultMix("503=0.5,stall=0.25");
  Network net(options);
  std::map<Fault, int> seen;
  for (int i = 0; i < 4000; ++i) {
    ++seen[net.Draw()];
  }
  // Shares hold roughly; kinds outside the mix never happen.
  EXPECT_NEAR(seen[Fault::kUnavailable], 2000, 200);
  EXPECT_NEAR(seen[Fault::kStall], 1000, 150);
  EXPECT_EQ(seen[Fault::kReset] + seen[Fault::kThrottled] + seen[Fault::kTruncate], 0);
  // The JSON counts must equal the tally kept from Draw's return values, and kinds never drawn
  // must still be present as 0.
  const auto counts = nlohmann::json::parse(net.CountsJson());
  EXPECT_EQ(counts["requests"], 4000);
  EXPECT_EQ(counts["503"], seen[Fault::kUnavailable]);
  EXPECT_EQ(counts["stall"], seen[Fault::kStall]);
  EXPECT_EQ(counts["reset"], 0);
  EXPECT_EQ(counts["429"], 0);
  EXPECT_EQ(counts["truncate"], 0);
}

TEST(Network, DelayIsLatencyPlusBytesOverBandwidth) {
  NetworkOptions options;
  options.latency = milliseconds(150);
  // With bandwidth 0 the size does not matter: a mebibyte costs the latency alone.
  EXPECT_EQ(Network(options).Delay(1 << 20), milliseconds(150));
  options.bandwidth = 1000000;
  EXPECT_EQ(Network(options).Delay(0), milliseconds(150));
  // 2500000 * 1000 / 1000000 gives 2500 ms on top of the latency.
  EXPECT_EQ(Network(options).Delay(2500000), milliseconds(150 + 2500));
}

}  // namespace
}  // namespace kestal::sandbox
