// Runs killed with SIGKILL at random moments while they rewrite the user's stores and
// project files: every file is left whole (its old or its new content, with the mode that
// goes with it and its link kept), and the next successful write leaves no temporary.
//
// KESTAL_CRASH_TRIALS sets the kills per scenario (the benchmark runs hundreds) and
// KESTAL_CRASH_SEED replays a failing sequence of kill delays.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "testing/fake_server.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;
using testing::FakeResponse;
using testing::FakeServer;

constexpr const char* kApiKey = "sk_live_crash0123456789";
constexpr const char* kOldKey = "sk_live_before987654321";
// Spares login the remote configuration fetch (and its retry a second later).
const std::map<std::string, std::string> kClientId = {{"KESTAL_CLI_CLIENT_ID", "build-client"}};

/// A file a scenario rewrites, as the test lays it out before every run.
struct FileSpec {
  const testing::TempDir* root;
  fs::path rel;   // the path the CLI uses
  fs::path real;  // the file it links to (relative to root), or empty for a plain file
  std::string content;
  int mode;
  int new_mode = 0;  // the mode the command leaves, when it changes it

  fs::path Path() const { return root->path() / rel; }
  fs::path Target() const { return real.empty() ? Path() : root->path() / real; }

  void Place() const {
    root->Write(real.empty() ? rel : real, content, fs::perms(mode));
    if (!real.empty() && !fs::is_symlink(Path())) {
      fs::create_directories(Path().parent_path());
      fs::remove(Path());
      fs::create_symlink(fs::relative(Target(), Path().parent_path()), Path());
    }
  }
};

/// What a reader finds at a path: the content and the mode of the file behind any link.
struct FileState {
  std::string content;
  int mode = -1;
  bool linked = false;
  bool operator==(const FileState&) const = default;
};

FileState StateOf(const fs::path& path) {
  std::error_code ec;
  FileState s;
  s.linked = fs::is_symlink(path, ec);
  s.mode = testing::FileMode(path);
  std::ifstream in(path, std::ios::binary);
  s.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return s;
}

/// Valid as what the CLI reads back: a JSON document, or .env lines of NAME=value.
bool Valid(const fs::path& path, const std::string& content) {
  if (path.filename() != ".env") {
    return nlohmann::json::accept(content);
  }
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != '#' && line.find('=') == std::string::npos) {
      return false;
    }
  }
  return true;
}

/// Temporaries beside the file (where its writer creates them).
std::vector<std::string> Temporaries(const FileSpec& file) {
  std::vector<std::string> found;
  const std::string prefix = file.Target().filename().string() + ".tmp-";
  for (const auto& name : testing::ListDir(file.Target().parent_path())) {
    if (name.starts_with(prefix)) {
      found.push_back(name);
    }
  }
  return found;
}

struct Scenario {
  std::string name;
  Invocation inv;
  std::vector<FileSpec> files;
};

/// How one file was found after the kills.
struct FileTally {
  int old_content = 0;
  int new_content = 0;
  int left_after_kill = 0;  // temporaries beside it
  int left_after_next_write = 0;
};

struct Tally {
  int trials = 0;
  int killed = 0;  // the kill landed while the command ran
  std::vector<FileTally> files;

  void Print(const Scenario& s, uint64_t seed, std::chrono::microseconds span) const {
    std::cout << "[crash] " << s.name << " (seed " << seed << "): " << trials << " trials, "
              << killed << " killed mid-run (kills spread over " << span.count() << " us)\n";
    for (size_t i = 0; i < files.size(); ++i) {
      const FileTally& f = files[i];
      std::cout << "[crash]   " << s.files[i].rel.string() << ": " << f.old_content << " old, "
                << f.new_content << " new; temporaries " << f.left_after_kill << " after kills, "
                << f.left_after_next_write << " after the next write\n";
    }
  }
};

uint64_t Seed() {
  if (const char* s = std::getenv("KESTAL_CRASH_SEED"); s != nullptr && *s != '\0') {
    return std::strtoull(s, nullptr, 10);
  }
  return std::random_device{}();
}

int Trials() {
  const char* s = std::getenv("KESTAL_CRASH_TRIALS");
  return s != nullptr && *s != '\0' ? std::atoi(s) : 30;
}

class CrashConsistencyTest : public E2ETest {
 protected:
  CrashConsistencyTest() {
    backend_.Route("GET", "/api/v1/cli-config",
                   FakeResponse{200, R"({"enterprise":true,"productName":"Acme Agents"})"});
    backend_.Route("GET", "/api/v1/registry/publish-context",
                   FakeResponse{200, R"({"orgId":"org_acme","orgName":"Acme"})"});
    partner_.Route("GET", "/api/v1/user", FakeResponse{200, "{}"});
  }

  /// A store holding a second profile (so that a rewrite has something to keep) and,
  /// when given, the key of the active profile "acme".
  std::string Contexts(const std::string& key) const {
    std::string acme = R"("acme":{"base_url":")" + backend_.url() +
                       R"(","enterprise":true,"product_name":"Acme Agents","orgs":{)";
    if (!key.empty()) {
      acme += R"("org_acme":{"org_name":"Acme","api_key":")" + key +
              R"(","key_id":"k1","expires_at":"0001-01-01T00:00:00Z"})";
    }
    acme += "}}";
    return R"({"schema_version":3,"active":"acme","profiles":{)" + acme +
           R"(,"other":{"enterprise":false,"orgs":{"org_x":{"org_name":"X","api_key":")" +
           std::string(kOldKey) + R"(","key_id":"k0","expires_at":"0001-01-01T00:00:00Z"}}}}})";
  }
  FileSpec ContextsFile(const std::string& key) const {
    return {&home_, ".config/kestal/contexts.json", {}, Contexts(key), 0600};
  }
  /// Linked to a shared file that others may read: writing the key takes that away.
  FileSpec EnvFile(const std::string& content, int new_mode) const {
    return {&work_, "agent/.env", "shared/.env", content, 0640, new_mode};
  }
  FileSpec CredentialsFile() const {
    return {
        &home_,
        ".config/kestal/credentials.json",
        {},
        R"({"schema_version":3,"vercel":{"mint_method":"api_token","access_token":"vc-tok-1234"}})",
        0600};
  }

  Scenario ApiKeyLogin() const {
    return {"login --api-key",
            {.args = {"login", backend_.url(), "--api-key", kApiKey, "--no-write-env"},
             .env = kClientId},
            {ContextsFile("")}};
  }
  Scenario WriteEnvLogin() const {
    return {
        "login --api-key --write-env",
        {.args = {"login", backend_.url(), "--api-key", kApiKey, "--write-env", "--dir", "agent"},
         .env = kClientId},
        {ContextsFile(""), EnvFile("A=1\nKESTAL_API_KEY=\nB=2\n", 0600)}};
  }
  Scenario Logout() const {
    return {
        "logout",
        {.args = {"logout"}, .cwd = work_.path() / "agent"},
        {ContextsFile(kApiKey), EnvFile(std::string("A=1\nKESTAL_API_KEY=") + kApiKey + "\n", 0)}};
  }
  Scenario PartnerLogin() const {
    return {"login --provider netlify",
            {.args = {"login", "--provider", "netlify"},
             .env = {{"KESTAL_NETLIFY_API_URL", partner_.url()}},
             .stdin_data = "netlify-crash-token\n"},
            {CredentialsFile()}};
  }
  Scenario PartnerLogout() const {
    return {"logout --provider vercel",
            {.args = {"logout", "--provider", "vercel"}},
            {CredentialsFile()}};
  }

  /// A web-app project "shop" (config linked from a dotfiles directory) beside the card of
  /// its agent "echo" (linked too), deployed by a plugin that prints a URL.
  Scenario Deploy() const {
    home_.Write(".config/kestal/deploy-targets/my-host.yml",
                "name: my-host\ncommand: [deploy-site]\n");
    WriteTool("deploy-site", "#!/bin/sh\necho https://shop.example.net\n");
    work_.Write("shop/web/index.html", "<h1>shop</h1>\n");
    return {"deploy my-host",
            {.args = {"deploy", "my-host"},
             .env = {{"KESTAL_BACKEND_URL", "https://api.example.com"}},
             .cwd = work_.path() / "shop",
             .stdin_data = "y\n"},
            {{&work_, "shop/kestal.config.json", "dotfiles/shop.json",
              "{\n  \"templateVersion\": \"1.0.0\",\n  \"agents\": [\"echo\"],\n"
              "  \"backendBaseUrl\": \"https://api.example.com/\"\n}\n",
              0640},
             {&work_, "echo/agent-card.json", "cards/echo.json",
              "{\n    \"name\": \"echo\",\n    \"identity\": {\"webApps\": []}\n}\n", 0664}}};
  }

  void Place(const Scenario& s) const {
    for (const auto& f : s.files) {
      f.Place();
    }
  }
  std::vector<FileState> States(const Scenario& s) const {
    std::vector<FileState> states;
    for (const auto& f : s.files) {
      states.push_back(StateOf(f.Path()));
    }
    return states;
  }

  /// Un-killed runs from the old state: they all end alike, and their median time is the
  /// span the kills are spread over.
  std::chrono::microseconds Measure(const Scenario& s, std::vector<FileState>& done) const {
    std::vector<std::chrono::microseconds> times;
    for (int i = 0; i < 3; ++i) {
      Place(s);
      const Outcome o = Run(s.inv);
      times.push_back(o.elapsed);
      EXPECT_EQ(o.status, 0) << o.out << o.err;
      const auto states = States(s);
      EXPECT_TRUE(done.empty() || states == done) << "the command's result varies";
      done = states;
    }
    std::sort(times.begin(), times.end());
    return times[1];
  }

  /// Kills the scenario's command at random moments; every file must be whole after
  /// each kill, and the next successful run must leave no temporary behind.
  void KillRepeatedly(const Scenario& s, uint64_t seed) const {
    SCOPED_TRACE(s.name + ", seed " + std::to_string(seed) +
                 " (KESTAL_CRASH_SEED replays the kills)");
    Place(s);
    const auto before = States(s);
    std::vector<FileState> after;
    const auto span = Measure(s, after);
    for (size_t i = 0; i < s.files.size(); ++i) {
      EXPECT_TRUE(Valid(s.files[i].Path(), before[i].content)) << s.files[i].rel;
      EXPECT_TRUE(Valid(s.files[i].Path(), after[i].content)) << s.files[i].rel;
      EXPECT_EQ(after[i].linked, !s.files[i].real.empty()) << s.files[i].rel << " lost its link";
      EXPECT_EQ(after[i].mode, s.files[i].new_mode != 0 ? s.files[i].new_mode : s.files[i].mode)
          << s.files[i].rel;
    }
    EXPECT_NE(before, after) << "the command changes nothing";

    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int64_t> delay(0, span.count() * 6 / 5);
    Tally tally{.files = std::vector<FileTally>(s.files.size())};
    for (int trial = 0; trial < Trials() && !HasFailure(); ++trial) {
      ++tally.trials;
      Invocation inv = s.inv;
      inv.kill_after = std::chrono::microseconds(delay(rng));
      SCOPED_TRACE("trial " + std::to_string(trial) + ", killed after " +
                   std::to_string(inv.kill_after->count()) + " us");
      Place(s);
      tally.killed += Run(inv).status == 128 + SIGKILL ? 1 : 0;
      for (size_t i = 0; i < s.files.size(); ++i) {
        const FileState now = StateOf(s.files[i].Path());
        EXPECT_TRUE(now == before[i] || now == after[i])
            << s.files[i].rel << " is neither old nor new (mode " << std::oct << now.mode
            << std::dec << ", link " << now.linked << "):\n"
            << now.content;
        FileTally& t = tally.files[i];
        (now == before[i] ? t.old_content : t.new_content) += 1;
        t.left_after_kill += static_cast<int>(Temporaries(s.files[i]).size());
      }

      Place(s);
      const Outcome next = Run(s.inv);
      EXPECT_EQ(next.status, 0) << next.err;
      EXPECT_EQ(States(s), after);
      for (size_t i = 0; i < s.files.size(); ++i) {
        const auto left = Temporaries(s.files[i]);
        tally.files[i].left_after_next_write += static_cast<int>(left.size());
        EXPECT_EQ(left, std::vector<std::string>{}) << "left beside " << s.files[i].rel;
      }
    }
    tally.Print(s, seed, span);
    if (!HasFailure()) {
      EXPECT_GT(tally.killed, 0) << "no kill landed while the command ran";
    }
  }

  FakeServer backend_;
  FakeServer partner_;
};

TEST_F(CrashConsistencyTest, ContextsStoreOnApiKeyLogin) { KillRepeatedly(ApiKeyLogin(), Seed()); }

TEST_F(CrashConsistencyTest, EnvFileAndStoreOnWriteEnvLogin) {
  KillRepeatedly(WriteEnvLogin(), Seed());
}

TEST_F(CrashConsistencyTest, EnvFileAndStoreOnLogout) { KillRepeatedly(Logout(), Seed()); }

TEST_F(CrashConsistencyTest, CredentialsOnPartnerLogin) { KillRepeatedly(PartnerLogin(), Seed()); }

TEST_F(CrashConsistencyTest, CredentialsOnPartnerLogout) {
  KillRepeatedly(PartnerLogout(), Seed());
}

TEST_F(CrashConsistencyTest, ProjectConfigAndCardOnDeploy) { KillRepeatedly(Deploy(), Seed()); }

}  // namespace
}  // namespace kestal::e2e
