// GenerateApp on large cards: every input class, more inputs, outputs and streams than
// the generator wires, long descriptions and examples. Run by `make bench`.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "scaffold/webapp.h"

namespace {

using kestal::card::AgentCard;
using kestal::card::InputDecl;
using kestal::card::OutputDecl;
using kestal::card::StreamDecl;

// The index changes only the agent name, so every card costs the generator about the same and
// totals can be compared per card.
AgentCard LargeCard(size_t index) {
  AgentCard card;
  card.agent_name = "agent_" + std::to_string(index);
  card.task_kinds = {"request", "pipe"};
  const std::string long_text(2000, 'd');
  // One type for each of the seven inputs below, so this list and the loop bound must change
  // together. The last entry covers an empty content type.
  const char* types[] = {"text/plain",    "application/json", "image/png", "application/x-custom",
                         "text/markdown", "application/pdf",  ""};
  for (size_t i = 0; i < 7; ++i) {
    InputDecl in;
    // The quotes, newline and closing script tag make the generator deal with text that could end
    // a string or script early.
    in.id = "input_" + std::to_string(i) + "_\"quoted\"\n</script>";
    in.description = long_text;
    in.content_type = types[i];
    in.required = i % 2 == 0;
    in.schema = R"({"type":"object","default":{"z":1,"a":"<b>"}})";
    in.example =
        R"({"b":[1,2,3],"a":{"nested":"value \u2028 <script>"},"text":")" + long_text + R"("})";
    card.inputs.push_back(std::move(in));
  }
  const char* outs[] = {"application/json", "image/png", "application/pdf", "text/plain"};
  for (size_t i = 0; i < 4; ++i) {
    card.outputs.push_back(OutputDecl{"output_" + std::to_string(i), long_text, outs[i], true});
  }
  for (const char* name : {"c", "a", "b"}) {
    card.streams[name] = StreamDecl{"outbound", "events", long_text, "shared"};
  }
  card.streams["in"] = StreamDecl{"inbound", "bytes", "", ""};
  return card;
}

// Cards are built before the timed loop, so only GenerateApp and reading the sizes are measured.
void BM_GenerateApp(benchmark::State& state) {
  std::vector<AgentCard> cards;
  for (int64_t i = 0; i < state.range(0); ++i) {
    cards.push_back(LargeCard(static_cast<size_t>(i)));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto app = kestal::scaffold::GenerateApp(cards, "bench", "0.1.0", "https://assets.example",
                                             "https://api.example", "2025-01-01");
    if (!app) {
      state.SkipWithError(app.error().what().c_str());
      return;
    }
    bytes = app->app_js.size() + app->index_html.size() + app->readme.size();
    benchmark::DoNotOptimize(app);
  }
  state.counters["cards"] = static_cast<double>(cards.size());
  state.counters["output_bytes"] = static_cast<double>(bytes);
  // Items are cards: 10 iterations over 25 cards count as 250, which makes the rates comparable
  // between arguments.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GenerateApp)->Arg(1)->Arg(5)->Arg(25)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
