// The end-to-end harness.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/fake_server.h"

namespace kestal::e2e {
namespace {

// Starts a program in a child process with a controlled environment, feeds it stdin or scripted
// terminal input, collects its output and status, and then searches for secrets it gave away. Run
// drives the rest: LearnSecrets gathers secret values into secrets_, Files takes a snapshot of
// both fixture directories, the child runs, LearnSecrets runs again, and CheckForLeaks searches
// the output and the changed files. secrets_ grows over the life of a fixture, so a value learned
// in one run is still looked for in later ones.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) {
    out.push_back(s.data());
  }
  // execve finds the end of its arrays by this null. The other pointers point into the strings of
  // v, so v must outlive the result unchanged.
  out.push_back(nullptr);
  return out;
}

// End of file or a real error clears open, which ends polling of this descriptor; EINTR and EAGAIN
// leave it set so that the caller tries again.
void ReadAvailable(int fd, std::string& into, bool& open) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}

// Values shorter than this are too common to count as a leak (tests use "t" as a token).
constexpr size_t kMinSecretSize = 6;
// Files larger than this are not scanned (no run writes one).
constexpr std::uintmax_t kMaxScannedFile = 16 << 20;

/// A variable, flag or field that holds a secret: keys, tokens, secrets, passwords; not the
/// identifiers of one ("key_id").
bool SecretName(std::string_view name) {
  std::string n;
  for (const char c : name) {
    if (c != '_' && c != '-') {
      n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // These endings are tested before the words below because such names can contain them:
  // api-key-stdin becomes "apikeystdin", which contains "apikey" but does not carry a key itself.
  if (n.ends_with("id") || n.ends_with("stdin") || n.ends_with("url")) {
    return false;
  }
  return n == "key" || n == "jwt" || n.find("apikey") != std::string::npos ||
         n.find("token") != std::string::npos || n.find("secret") != std::string::npos ||
         n.find("password") != std::string::npos;
}

/// A secret store, where a key or token is meant to be written, or a temporary copy of one
/// that a killed run left behind (0600, removed by the store's next write).
bool SecretStore(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (const size_t tmp = name.rfind(".tmp-"); tmp != std::string::npos) {
    name.resize(tmp);
  }
  return name == "contexts.json" || name == "credentials.json" || name == ".env";
}

// The minimum length also keeps out the empty string, which find would report in every output.
void AddSecret(std::set<std::string>& into, std::string_view value) {
  if (value.size() >= kMinSecretSize) {
    into.emplace(value);
  }
}

void SecretsInJson(const nlohmann::json& doc, std::set<std::string>& into) {
  if (doc.is_object()) {
    for (const auto& [name, value] : doc.items()) {
      if (value.is_string() && SecretName(name)) {
        AddSecret(into, value.get<std::string>());
      }
      SecretsInJson(value, into);
    }
  } else if (doc.is_array()) {
    for (const auto& value : doc) {
      SecretsInJson(value, into);
    }
  }
}

/// NAME=VALUE lines of a .env file whose name holds a secret.
void SecretsInEnvFile(const std::string& text, std::set<std::string>& into) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || !SecretName(line.substr(0, eq))) {
      continue;
    }
    std::string value = line.substr(eq + 1);
    // Trailing characters go first so that a closing quote ends up last: TOKEN="abcdef" followed
    // by a carriage return gives abcdef.
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) {
      value.pop_back();
    }
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    AddSecret(into, value);
  }
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// How a secret is named in a failure: enough to find it, not the whole of it.
std::string Masked(const std::string& secret) {
  // AddSecret keeps values of six bytes or more, so at least three bytes stay hidden.
  return "\"" + secret.substr(0, 3) + "...\" (" + std::to_string(secret.size()) + " bytes)";
}

}  // namespace

int Shell(const std::string& command, std::string& output) {
  output.clear();
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    return -1;
  }
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    output.append(buf, n);
  }
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'.
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

std::string KestalBinary() { return KESTAL_BINARY; }

// Recording starts before the test body, so that LearnSecrets can search the bodies fake servers
// hand out for keys.
E2ETest::E2ETest() { testing::RecordServedBodies(true); }

E2ETest::~E2ETest() {
  testing::RecordServedBodies(false);
  (void)testing::TakeServedBodies();
}

E2ETest::Snapshot E2ETest::Files() const {
  Snapshot files;
  for (const auto& root : {home_.path(), work_.path()}) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(
        root, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_directory(ec) && (name == "node_modules" || name == ".git")) {
        it.disable_recursion_pending();
        continue;
      }
      // is_regular_file follows links, so without the symlink test a link to a file outside the
      // fixture would be counted too.
      if (!it->is_symlink(ec) && it->is_regular_file(ec)) {
        files[it->path()] = {it->last_write_time(ec), it->file_size(ec)};
      }
    }
  }
  return files;
}

void E2ETest::LearnSecrets(const Invocation& inv) const {
  for (const auto& [name, value] : inv.env) {
    if (SecretName(name)) {
      AddSecret(secrets_, value);
    }
  }
  for (size_t i = 0; i < inv.args.size(); ++i) {
    const std::string& arg = inv.args[i];
    if (!arg.starts_with("--")) {
      continue;
    }
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      // For --api-key=sk_abcdef, eq is 9, so the name is the 7 characters from index 2 and the
      // value starts at index 10.
      if (SecretName(arg.substr(2, eq - 2))) {
        AddSecret(secrets_, arg.substr(eq + 1));
      }
    } else if (SecretName(arg.substr(2)) && i + 1 < inv.args.size()) {
      AddSecret(secrets_, inv.args[i + 1]);
    } else if (arg == "--api-key-stdin") {
      // SecretName rejects this flag for its ending, so it arrives here. The key is the first line
      // of stdin; without a newline find returns npos and the whole input is taken.
      std::string key = inv.stdin_data.substr(0, inv.stdin_data.find('\n'));
      if (!key.empty() && key.back() == '\r') {
        key.pop_back();
      }
      AddSecret(secrets_, key);
    }
  }
  for (const std::string& secret : inv.secrets) {
    AddSecret(secrets_, secret);
  }
  for (const auto& [path, stamp] : Files()) {
    if (!SecretStore(path)) {
      continue;
    }
    const std::string text = ReadAll(path);
    if (path.filename() == ".env") {
      SecretsInEnvFile(text, secrets_);
    } else {
      // With false as the last argument, malformed text gives a discarded value instead of an
      // exception; it is neither object nor array, so nothing is added.
      SecretsInJson(nlohmann::json::parse(text, nullptr, false), secrets_);
    }
  }
  for (const std::string& body : testing::TakeServedBodies()) {
    SecretsInJson(nlohmann::json::parse(body, nullptr, false), secrets_);
  }
}

void E2ETest::CheckForLeaks(const Outcome& outcome, const Snapshot& before) const {
  for (const std::string& secret : secrets_) {
    if (outcome.out.find(secret) != std::string::npos) {
      ADD_FAILURE() << "secret " << Masked(secret) << " shown on standard output";
    }
    if (outcome.err.find(secret) != std::string::npos) {
      ADD_FAILURE() << "secret " << Masked(secret) << " shown on standard error";
    }
  }
  for (const auto& [path, stamp] : Files()) {
    const auto old = before.find(path);
    // A file whose time and size match the snapshot was there before the run, so a secret the test
    // planted in it is not blamed on the program. The size limit is 16777216 bytes; a file of
    // exactly that size is still read.
    if (SecretStore(path) || (old != before.end() && old->second == stamp) ||
        stamp.second > kMaxScannedFile) {
      continue;
    }
    const std::string text = ReadAll(path);
    for (const std::string& secret : secrets_) {
      if (text.find(secret) != std::string::npos) {
        ADD_FAILURE() << "secret " << Masked(secret) << " written to " << path.string();
      }
    }
  }
}

std::map<std::string, std::string> E2ETest::BaseEnv() const {
  return {
      {"HOME", home_.path().string()},
      {"TMPDIR", home_.path().string()},
      {"PATH", (home_.path() / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"TERM", "xterm"},
      // Nothing reaches the real network by accident.
      {"KESTAL_CDM_URL", "http://127.0.0.1:9/cdm.json"},
      {"KESTAL_NPM_REGISTRY_URL", "http://127.0.0.1:9"},
      {"KESTAL_CLOUDFLARE_API_URL", "http://127.0.0.1:9"},
      {"KESTAL_NETLIFY_API_URL", "http://127.0.0.1:9"},
      {"KESTAL_VERCEL_API_URL", "http://127.0.0.1:9"},
  };
}

std::filesystem::path E2ETest::WriteTool(const std::string& name, const std::string& script) const {
  return home_.Write(std::filesystem::path("bin") / name, script, std::filesystem::perms(0755));
}

// The arguments go into the JSON text unescaped, so they must not contain quotes or backslashes.
// LearnSecrets later picks up the key from the api_key field and passes over key_id.
void E2ETest::SaveLogin(const std::string& org_id, const std::string& org_name,
                        const std::string& api_key) const {
  home_.Write(".config/kestal/contexts.json",
              R"({"schema_version":3,"active":"kestal-network","profiles":{"kestal-network":)"
              R"({"orgs":{")" +
                  org_id + R"(":{"org_name":")" + org_name + R"(","api_key":")" + api_key +
                  R"(","key_id":"k1","expires_at":"0001-01-01T00:00:00Z"}}}}})",
              std::filesystem::perms(0600));
}

Outcome E2ETest::Run(const Invocation& inv) const {
  auto env_map = BaseEnv();
  for (const auto& [k, v] : inv.env) {
    env_map[k] = v;
  }
  // Removal comes after the overrides, so a name in both env and unset ends up absent.
  for (const auto& k : inv.unset) {
    env_map.erase(k);
  }
  std::vector<std::string> env;
  for (const auto& [k, v] : env_map) {
    env.push_back(k + "=" + v);
  }
  std::vector<std::string> argv{inv.program.empty() ? KestalBinary() : inv.program.string()};
  argv.insert(argv.end(), inv.args.begin(), inv.args.end());
  const std::filesystem::path cwd = inv.cwd.empty() ? work_.path() : inv.cwd;
  // Learning before the start catches stored keys that the run may delete or replace. The snapshot
  // must also precede the child, or its first writes would look like old files.
  LearnSecrets(inv);
  const Snapshot before = Files();

  int err_pipe[2];
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe(err_pipe) != 0 || ::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  int master = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(inv.pty_columns);
  // With a pty, forkpty puts the child's stdin, stdout and stderr on the terminal; the child then
  // moves stderr to err_pipe, which keeps the two outputs apart.
  pid_t pid = inv.pty ? ::forkpty(&master, nullptr, nullptr, inv.pty_columns > 0 ? &size : nullptr)
                      : ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) {
      ::_exit(127);
    }
    ::dup2(err_pipe[1], 2);
    if (!inv.pty) {
      if (inv.stdin_null) {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
      } else {
        ::dup2(in_pipe[0], 0);
      }
      ::dup2(out_pipe[1], 1);
    }
    // The originals must go once they are duplicated: the child's own copy of in_pipe[1], if left
    // open, would keep it from ever seeing the end of its stdin.
    for (int fd : {err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) {
      ::close(fd);
    }
    auto cargv = CStrings(argv);
    auto cenv = CStrings(env);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  Outcome outcome;
  const int out_fd = inv.pty ? master : out_pipe[0];
  if (!inv.pty) {
    const std::string& data = inv.stdin_data;
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(in_pipe[1], data.data() + off, data.size() - off);
      if (n <= 0) {
        break;
      }
      off += static_cast<size_t>(n);
    }
  }
  ::close(in_pipe[1]);

  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + inv.timeout;
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  if (inv.kill_after) {
    kill_at = started + *inv.kill_after;
  }
  size_t step = 0;
  size_t seen_at = 0;  // expectations match output that arrived after the previous step
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    if (inv.pty && step < inv.keys.size()) {
      const PtyStep& s = inv.keys[step];
      // If "Key: " is found at index 10, seen_at becomes 15, so a later step waiting for the same
      // text needs a second prompt. An empty expect sends at once and leaves seen_at alone.
      const size_t at = s.expect.empty() ? seen_at : outcome.out.find(s.expect, seen_at);
      if (at != std::string::npos) {
        [[maybe_unused]] auto n = ::write(master, s.send.data(), s.send.size());
        seen_at = s.expect.empty() ? seen_at : at + s.expect.size();
        ++step;
        continue;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "kestal timed out; output so far:\n" << outcome.out << "\n" << outcome.err;
      break;
    }
    auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(100));
    if (kill_at) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= *kill_at) {
        ::kill(pid, SIGKILL);
        // Resetting kill_at sends the signal once; the loop then goes on to drain what the child
        // wrote before it died.
        kill_at.reset();
        continue;
      }
      // ppoll takes nanoseconds, so a kill due in 300 microseconds is not rounded to a millisecond
      // as poll would need. The cap of 100 ms keeps the deadline checked during silence and fits
      // tv_nsec with zero seconds.
      wait = std::min(wait, std::chrono::nanoseconds(*kill_at - now));
    }
    // poll ignores an entry with descriptor -1. A stream at its end would otherwise report a
    // hangup at once each time and turn the loop into a busy wait.
    pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    const timespec ts{0, static_cast<long>(wait.count())};
    if (::ppoll(fds, 2, &ts, nullptr) <= 0) {
      continue;
    }
    if (fds[0].revents != 0) {
      ReadAvailable(out_fd, outcome.out, out_open);  // EIO on a pty means the child is gone
    }
    if (fds[1].revents != 0) {
      ReadAvailable(err_pipe[0], outcome.err, err_open);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  // Death by signal is mapped as shells do it: SIGKILL, signal 9, gives 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::close(err_pipe[0]);
  ::close(out_pipe[0]);
  if (master >= 0) {
    ::close(master);
  }
  LearnSecrets(inv);  // what the run stored, and what the fakes handed out
  CheckForLeaks(outcome, before);
  return outcome;
}

}  // namespace kestal::e2e
