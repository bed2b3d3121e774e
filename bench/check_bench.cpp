// Benchmark: card validation on large cards of growing size. Prints the median of
// in-process ValidateBytes runs per size and the cost per unit of card, and, given the
// kestal binary, the median wall time of `kestal check` on the base size.
//   check_bench [path/to/kestal]
//   check_bench --card SCALE      (prints the card of that size)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "card/validate.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Only field0 recurses, so size grows linearly with depth, not exponentially. NestedSchema(4, 4)
// gives five nested objects: four with three leaves each and an innermost one with four, 16 leaves
// in all. width must be at least 1, or the required field0 would not exist.
json NestedSchema(int depth, int width) {
  json props = json::object();
  for (int i = 0; i < width; ++i) {
    const std::string name = "field" + std::to_string(i);
    if (depth > 0 && i == 0) {
      props[name] = NestedSchema(depth - 1, width);
    } else {
      props[name] = {{"type", i % 2 == 0 ? "string" : "number"},
                     {"title", "Field " + std::to_string(i)},
                     {"minimum", 0}};
      // Even leaves are replaced whole, so "minimum" survives only on the number fields.
      if (i % 2 == 0) {
        props[name] = {{"type", "string"}, {"title", "Field"}, {"enum", {"a", "b", "c"}}};
      }
    }
  }
  return {{"type", "object"}, {"required", {"field0"}}, {"properties", props}};
}

// One unit of card: 25 inputs (form with nested schemas, text, file), 25 outputs,
// 25 web apps, 60 streams and 25 tags. `scale` units make one card.
json MakeCard(int scale) {
  json inputs = json::array();
  json outputs = json::array();
  json apps = json::array();
  json tags = json::array();
  json streams = json::object();
  // The three input kinds take turns by i % 3: at scale 1 that is 9 forms, 8 text inputs and 8
  // files. Every id carries i, so none repeats within a card.
  for (int i = 0; i < 25 * scale; ++i) {
    const std::string id = "in" + std::to_string(i);
    switch (i % 3) {
      case 0:
        inputs.push_back({{"id", id},
                          {"description", "Form input"},
                          {"contentType", "application/json"},
                          {"required", true},
                          {"example", {{"field0", {{"field1", 1}}}}},
                          {"schema", NestedSchema(4, 4)}});
        break;
      case 1:
        inputs.push_back({{"id", id},
                          {"description", "Text input"},
                          {"contentType", "text/markdown"},
                          {"required", false}});
        break;
      default:
        inputs.push_back({{"id", id},
                          {"description", "File input"},
                          {"contentType", "application/pdf"},
                          {"required", false},
                          {"accept", {"application/pdf", "image/*", "application/x-thing+zip"}},
                          {"maxSizeBytes", 1048576}});
    }
    outputs.push_back({{"id", "out" + std::to_string(i)},
                       {"contentType", "application/vnd.custom+json"},
                       {"guaranteed", i % 2 == 0}});
    apps.push_back({{"url", "https://app" + std::to_string(i) + ".example.com:8443/path?q=1"},
                    {"label", "App " + std::to_string(i)}});
    tags.push_back({{"id", "tag" + std::to_string(i)}, {"name", "Tag"}, {"examples", {"x"}}});
  }
  for (int i = 0; i < 60 * scale; ++i) {
    json s = {{"direction", i % 3 == 0 ? "bidirectional" : "outbound"},
              {"format", i % 2 == 0 ? "events" : "bytes"}};
    // Only every sixth stream gets both schemas. Of 60 streams, 10 are bidirectional events with
    // schemas, 20 are outbound events with no extra key, and 30 are bytes with a content type.
    if (s["format"] == "events" && s["direction"] == "bidirectional") {
      s["outboundSchema"] = {{"type", "object"}};
      s["inboundSchema"] = {{"type", "object"}};
    } else if (s["format"] == "bytes") {
      s["contentType"] = "application/octet-stream";
    }
    streams["stream" + std::to_string(i)] = s;
  }
  // nlohmann::json reads a braced list as an object only if each element is a two-item list
  // starting with a string. So {"request", "pipe"} stays an array, while {{"organization",
  // "bench"}} becomes an object.
  return {{"identity",
           {{"agentName", "bench_agent"},
            {"displayName", "Bench"},
            {"description", "A large card"},
            {"version", "1.0.0"},
            {"provider", {{"organization", "bench"}}},
            {"webApps", apps}}},
          {"capabilities", {{"taskKinds", {"request", "pipe"}}}},
          {"io", {{"inputs", inputs}, {"outputs", outputs}}},
          {"streams", streams},
          {"tags", tags},
          {"runtime", {{"handler", "./handler.ts"}, {"concurrency", 4}}}};
}

// Takes a copy, so sorting leaves the caller's samples in run order. Needs at least one sample; 31
// samples give index 15, the true middle, and an even count gives the upper of the two middle
// values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this thread: on a shared machine wall time mostly measures other work.
double ThreadCpuMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

// The card printing mode returns before any temporary files exist. Otherwise the in-process sizes
// must run first, because the scale 1 pass writes the card that the spawned command later reads.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--card") {
    std::printf("%s\n", MakeCard(std::stoi(argv[2])).dump(2).c_str());
    return 0;
  }
  // Keep freed memory in the process: on this kind of virtual machine, handing large
  // blocks back and faulting them in again costs more than validating and would drown
  // the per-size trend in noise.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  // With this threshold, free gives the top of the heap back to the system only once more than 1
  // GiB lies unused there.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // The process id keeps benchmarks running at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kestal-check-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The card names "./handler.ts" as its handler, so this file has to sit beside agent-card.json.
  std::ofstream(dir / "handler.ts") << "export default () => 1;\n";
  const std::filesystem::path card_path = dir / "agent-card.json";

  std::printf(
      "ValidateBytes, median CPU time per card size (1 unit = 25 inputs with nested\n"
      "schemas, 25 outputs, 25 web apps, 60 streams, 25 tags; above 1 unit the card\n"
      "has more than 25 web apps, which the schema reports as one error):\n");
  std::printf("%-6s %10s %8s %12s %14s\n", "scale", "bytes", "errors", "median ms", "ms per unit");
  // Each size doubles the last, so linear validation keeps "ms per unit" level, while quadratic
  // cost would double it at each step: 2 ms at scale 1 would become 32 ms per unit at scale 16.
  for (const int scale : {1, 2, 4, 8, 16}) {
    const std::string text = MakeCard(scale).dump(2);
    if (scale == 1) {
      // The temporary stream closes at the end of the statement, so the card is completely written
      // before the child process opens it.
      std::ofstream(card_path) << text;
    }
    // Both counts are odd, so the median is a real middle sample; large cards get fewer runs to
    // limit the total time.
    const int runs = scale <= 4 ? 31 : 11;
    std::vector<double> times;
    size_t errors = 0;
    for (int i = 0; i < runs; ++i) {
      const double start = ThreadCpuMillis();
      // Building and dumping the card stay outside the timed span. The result lives until the end
      // of the iteration, after the second clock reading, so freeing it is not counted either.
      const auto result = kestal::card::ValidateBytes(text, card_path);
      times.push_back(ThreadCpuMillis() - start);
      errors = result.errors.size();
    }
    const double median = Median(times);
    std::printf("%-6d %10zu %8zu %12.3f %14.3f\n", scale, text.size(), errors, median,
                median / scale);
  }

  if (argc > 1) {
    // A private HOME and a closed registry port keep the post-run update check of a
    // successful command off the network, so this measures the check alone.
    std::filesystem::create_directories(dir / ".kestal");
    // The format produces 20 characters plus the terminator, which fits in 32 bytes. gmtime
    // supplies UTC, as the trailing Z says.
    char stamp[32];
    const time_t now = time(nullptr);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
    std::ofstream(dir / ".kestal" / "update-check.json")
        << R"({"last_check":")" << stamp << R"(","latest_version":"0.0.1"})";
    std::string home = "HOME=" + dir.string();
    std::string registry = "KESTAL_NPM_REGISTRY_URL=http://127.0.0.1:9";
    std::string path_var = "PATH=/usr/bin:/bin";
    // This list replaces the whole environment, so the caller's own variables cannot sway the
    // result. The pointers refer into the strings above, which must outlive every spawn.
    char* env[] = {home.data(), registry.data(), path_var.data(), nullptr};
    std::vector<double> times;
    std::vector<double> cpu;
    for (int i = 0; i < 31; ++i) {
      std::string kestal = argv[1];
      std::string check = "check";
      std::string path = card_path.string();
      char* args[] = {kestal.data(), check.data(), path.data(), nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      const auto start = Clock::now();
      pid_t pid = 0;
      // posix_spawn takes argv[1] as a path and does not search PATH. The wall time runs from here
      // through program start-up to the child's exit.
      if (posix_spawn(&pid, argv[1], &actions, nullptr, args, env) != 0) {
        std::perror("spawn");
        return 1;
      }
      int status = 0;
      rusage usage{};
      // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would add up all
      // earlier runs.
      wait4(pid, &status, 0, &usage);
      times.push_back(MillisSince(start));
      // User and system time are added in milliseconds: 3000 and 1500 microseconds give 4.5 ms.
      cpu.push_back(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
      posix_spawn_file_actions_destroy(&actions);
      // A child killed by a signal also counts as failed. The base card must pass, or the times
      // would describe the error path instead.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "kestal check failed on the base card\n");
        return 1;
      }
    }
    std::printf(
        "kestal check on the scale-1 card: median wall %.3f ms, median CPU %.3f ms "
        "(%zu runs)\n",
        Median(times), Median(cpu), times.size());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
