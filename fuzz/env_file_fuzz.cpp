// libFuzzer target: a project's .env as the reader loads it at start-up and as login and
// logout edit it. The reader must set only trimmed, single-line values and never replace
// a variable already set; after an edit, the reader must see the edit, and every line the
// edit did not touch must read as before.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cli/root.h"
#include "harness.h"
#include "identity/env_file.h"
#include "support/env.h"
#include "support/strings.h"

namespace {

namespace fs = std::filesystem;
using kestal::fuzz::Require;

constexpr std::string_view kKey = "KESTAL_API_KEY";
constexpr std::string_view kValue = "sk_fuzz_0123456789";

void WriteText(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), text.size());
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

kestal::support::MapEnv Load(const fs::path& path) {
  kestal::support::MapEnv env;
  env.Set("KESTAL_FUZZ_PRESET", "kept");
  kestal::cli::loadEnvFile(path, env);
  return env;
}

void CheckReader(const fs::path& path, std::string_view text) {
  const kestal::support::MapEnv env = Load(path);
  Require(env.Get("KESTAL_FUZZ_PRESET") == "kept", "a variable already set is never replaced",
          text);
  for (const std::string& entry : env.Environ()) {
    const size_t eq = entry.find('=');
    Require(eq != std::string::npos && eq > 0, "every variable has a name", entry);
    const std::string_view value = std::string_view(entry).substr(eq + 1);
    Require(
        value.find('\n') == std::string_view::npos && value.find('\r') == std::string_view::npos,
        "values are single lines", entry);
    Require(kestal::support::TrimSpace(value) == value, "values are trimmed", entry);
  }
}

// The non-blank lines of other keys, cut where the start-up reader cuts ("\n", "\r\n" or
// a lone "\r"). Endings are left out: appending may end the last line, and removing a line
// may leave a "\r" and a "\n" side by side, which read as one ending.
std::vector<std::string> LinesOfOtherKeys(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  const auto finish = [&] {
    if (!line.empty() && !kestal::identity::auth::EnvLineMatchesKey(line, kKey)) {
      lines.push_back(line);
    }
    line.clear();
  };
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      finish();
    } else {
      line += c;
    }
  }
  finish();
  return lines;
}

void CheckUntouchedLines(std::string_view before, std::string_view after) {
  Require(LinesOfOtherKeys(before) == LinesOfOtherKeys(after),
          "lines of other keys stay as they were", after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kestal::fuzz::AsText(data, size);
  const fs::path path = kestal::fuzz::ScratchDir() / ".env";
  WriteText(path, text);
  CheckReader(path, text);

  // login --write-env: the key then reads back as the new value.
  Require(kestal::identity::auth::UpsertEnvKey(path, kKey, kValue).has_value(),
          "an existing .env can be updated", text);
  const std::string upserted = ReadText(path);
  Require(Load(path).Get(kKey) == kValue, "the reader sees the key the editor wrote", upserted);
  CheckUntouchedLines(text, upserted);
  CheckReader(path, upserted);

  // logout: the key is gone for the reader too.
  WriteText(path, text);
  kestal::identity::auth::RemoveEnvKey(path, kKey);
  const std::string removed = ReadText(path);
  Require(!Load(path).Lookup(kKey).has_value(), "the reader no longer sees a removed key", removed);
  CheckUntouchedLines(text, removed);
  return 0;
}
