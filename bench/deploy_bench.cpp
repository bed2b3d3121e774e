// Benchmark: Cloudflare asset hashing of a 200 MB site of mixed file sizes against
// `base64 -w0 FILE | b3sum` on the same bytes, and the peak memory of a whole
// `kestal deploy cloudflare` of that site against a fake Cloudflare on loopback.
//   deploy_bench path/to/kestal [site MiB, default 200]
// Goals: hashing at least half the pipeline's speed; peak RSS about twice the site or less.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "deploy/cloudflare.h"
#include "deploy/files.h"
#include "support/blake3.h"
#include "testing/fake_cloudflare.h"
#include "testing/fake_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestal::testing::FakeServer;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Many small pages and scripts, some images, a few large media files; random bytes so
// that nothing is shared or compressible. Returns the total size.
size_t MakeSite(const fs::path& web, size_t total) {
  std::mt19937_64 rng(42);
  const char* exts[] = {".html", ".js", ".css", ".png", ".jpg", ".json", ".woff2", ".mp4"};
  size_t written = 0;
  for (int i = 0; written < total; ++i) {
    size_t size = 0;
    if (i % 100 == 99) {
      size = 8u << 20;  // 8 MiB
    } else if (i % 10 == 9) {
      size = 200'000 + rng() % 800'000;
    } else {
      size = 500 + rng() % 32'000;
    }
    size = std::min(size, total - written);
    std::string data(size, '\0');
    for (size_t k = 0; k + 8 <= size; k += 8) {
      const uint64_t r = rng();
      std::memcpy(data.data() + k, &r, 8);
    }
    const fs::path file = web / ("d" + std::to_string(i % 37)) /
                          ("f" + std::to_string(i) + exts[static_cast<size_t>(i) % 8]);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << data;
    written += size;
  }
  return written;
}

int RunShell(const std::string& cmd) { return std::system(cmd.c_str()); }

// Spawns kestal and returns its exit status and peak resident set in bytes.
std::pair<int, long> RunMeasured(const std::string& kestal, const fs::path& cwd,
                                 std::vector<std::string> env_strings) {
  std::vector<char*> env;
  for (auto& e : env_strings) {
    env.push_back(e.data());
  }
  env.push_back(nullptr);
  std::string prog = kestal;
  std::string a1 = "deploy";
  std::string a2 = "cloudflare";
  std::string a3 = "--no-card-update";
  char* args[] = {prog.data(), a1.data(), a2.data(), a3.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, kestal.c_str(), &actions, nullptr, args, env.data()) != 0) {
    std::perror("spawn");
    return {-1, 0};
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  posix_spawn_file_actions_destroy(&actions);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss * 1024L};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: deploy_bench path/to/kestal [site MiB]\n");
    return 2;
  }
  const std::string kestal = fs::absolute(argv[1]).string();
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  char tmpl[] = "/tmp/kestal-deploy-bench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path project = root / "bench-site";
  const fs::path web = project / "web";
  const size_t total = MakeSite(web, mib << 20);
  const double mb = static_cast<double>(total) / 1e6;

  // Peak memory of a whole deploy, measured first: a spawned child's peak counts the
  // parent's own high-water mark up to the exec, so the parent must still be small.
  // Every asset is missing, so all of it is uploaded.
  FakeServer cf;
  kestal::testing::RouteFakeCloudflare(cf, "acc", "bench-site", "bench.pages.dev");
  std::ofstream(project / "kestal.config.json")
      << R"({"templateVersion":"1.0.0","agents":["echo"],"backendBaseUrl":"https://api.example.com"})";
  fs::create_directories(root / "home");
  const auto [status, rss] = RunMeasured(
      kestal, project,
      {"HOME=" + (root / "home").string(), "PATH=/usr/bin:/bin", "CLOUDFLARE_API_TOKEN=t",
       "CLOUDFLARE_ACCOUNT_ID=acc", "KESTAL_CLOUDFLARE_API_URL=" + cf.url(),
       "KESTAL_BACKEND_URL=https://api.example.com", "KESTAL_CDM_URL=http://127.0.0.1:9/cdm.json",
       "KESTAL_NPM_REGISTRY_URL=http://127.0.0.1:9"});
  size_t uploads = cf.requests("/client/v4/pages/assets/upload").size();
  if (status != 0) {
    std::fprintf(stderr, "kestal deploy cloudflare failed with status %d\n", status);
    return 1;
  }
  std::printf(
      "kestal deploy cloudflare: %zu upload requests, peak RSS %.1f MB = %.2f x site "
      "(goal about 2)\n",
      uploads, static_cast<double>(rss) / 1e6, static_cast<double>(rss) / 1e6 / mb);
  // Hashing: every file's asset hash, in process, as the deploy computes it.
  auto files = kestal::deploy::collectFiles(web);
  if (!files) {
    std::fprintf(stderr, "collect: %s\n", files.error().what().c_str());
    return 1;
  }
  std::printf("site: %zu files, %.1f MB\n", files->size(), mb);
  std::fflush(stdout);
  std::vector<double> ours;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    const auto assets = kestal::deploy::cfBuildAssets(*files);
    ours.push_back(SecondsSince(start));
    if (assets.hashes.size() != files->size()) {
      std::fprintf(stderr, "unexpected shared assets\n");
    }
  }
  // The pipeline on the same bytes, as one stream.
  const fs::path all = root / "site.bin";
  {
    std::ofstream out(all, std::ios::binary);
    for (const auto& [path, content] : *files) {
      out << content;
    }
  }
  std::vector<double> pipeline;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    if (RunShell("base64 -w0 '" + all.string() + "' | b3sum > /dev/null") != 0) {
      std::fprintf(stderr, "base64 | b3sum failed (is b3sum installed?)\n");
      return 1;
    }
    pipeline.push_back(SecondsSince(start));
  }
  // BLAKE3 alone on the same bytes: the portable reference and the vector path.
  std::string joined;
  joined.reserve(total);
  for (const auto& [path, content] : *files) {
    joined += content;
  }
  for (const auto impl :
       {kestal::support::Blake3::Impl::kPortable, kestal::support::Blake3::Impl::kFastest}) {
    const auto start = Clock::now();
    const std::string digest = kestal::support::Blake3Hash(joined, impl);
    std::printf("BLAKE3 alone, %-10s            %8.1f MB/s\n",
                impl == kestal::support::Blake3::Impl::kPortable ? "portable" : "vectorised",
                mb / SecondsSince(start));
  }
  joined = std::string();
  fs::remove(all);
  const double ours_mbs = mb / Median(ours);
  const double pipe_mbs = mb / Median(pipeline);
  std::printf("asset hashing (kestal, per file)     %8.1f MB/s\n", ours_mbs);
  std::printf("base64 -w0 FILE | b3sum             %8.1f MB/s\n", pipe_mbs);
  std::printf("ratio kestal / pipeline             %8.2f (goal >= 0.50)\n", ours_mbs / pipe_mbs);

  fs::remove_all(root);
  return 0;
}
