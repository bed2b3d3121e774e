// libFuzzer target: the per-user stores as found on disk. The first byte picks the file:
// contexts.json, credentials.json, or credentials.json alone (the first-use migration into
// contexts.json). Whatever loads must save, and load again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "harness.h"
#include "identity/credentials.h"
#include "identity/profiles.h"
#include "support/fs.h"

namespace {

namespace fs = std::filesystem;
namespace auth = kestal::identity::auth;
namespace profiles = kestal::identity::profiles;
using kestal::fuzz::Require;

// The parent directory must exist before the stream opens, and the temporary stream closes at the
// end of its statement, so the bytes are on disk when the store is loaded.
void Place(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), text.size());
}

// Serves both a contexts.json as found and a store migrated from credentials.json, since the same
// rules hold whichever file the load started from.
void CheckProfiles(const kestal::Dirs& dirs, std::string_view text) {
  const auto loaded = profiles::Load(dirs);
  if (!loaded) {
    Require(!loaded.error().what().empty(), "a refused contexts.json says why", text);
    return;
  }
  Require(!loaded->active.empty(), "a loaded store has an active profile", text);
  Require(loaded->profiles.contains(std::string(profiles::kDefaultProfile)),
          "a loaded store has the default profile", text);
  // Encoded before the save, as the baseline for the second load. The input text itself is no
  // baseline, because its spacing or key order may differ from what the encoder writes.
  const std::string encoded = profiles::EncodeContexts(*loaded);
  Require(profiles::Save(dirs, *loaded).has_value(), "a loaded store can be saved", text);
  const auto again = profiles::Load(dirs);
  Require(again.has_value(), "a saved store loads", encoded);
  Require(profiles::EncodeContexts(*again) == encoded, "contexts.json survives a save", encoded);
  (void)profiles::Active(dirs, "");
}

void CheckCredentials(const fs::path& path, const kestal::Dirs& dirs, std::string_view text) {
  const auto loaded = auth::LoadAll(path);
  (void)auth::Load(dirs);
  if (!loaded) {
    Require(!loaded.error().what().empty(), "a refused credentials.json says why", text);
    return;
  }
  const std::string encoded = auth::EncodeCredentials(*loaded);
  Require(auth::SaveAll(path, *loaded).has_value(), "loaded credentials can be saved", text);
  const auto again = auth::LoadAll(path);
  Require(again.has_value(), "saved credentials load", encoded);
  Require(auth::EncodeCredentials(*again) == encoded, "credentials.json survives a save", encoded);
  // Walks the reloaded store, so the single lookup is compared with what the file now holds.
  for (const auto& [provider, entry] : again->providers) {
    const auto one = auth::GetProviderCredential(path, provider);
    // The result has two layers, whether the read worked and whether the provider has an entry;
    // both must hold before the double dereference.
    Require(one.has_value() && one->has_value() && **one == entry,
            "each provider's entry reads back alone", provider);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kestal::fuzz::AsText(data, size);
  const uint8_t which = kestal::fuzz::TakeByte(text) % 3;
  // A save from an earlier input would leave a contexts.json behind, and the migration case needs
  // credentials.json to be alone.
  kestal::fuzz::ClearScratchDir();
  kestal::fuzz::FuzzContext fc;
  const kestal::Dirs& dirs = fc.ctx().dirs;
  const auto contexts = profiles::ContextsPath(dirs);
  const auto credentials = auth::CredentialsPath(dirs);
  // Both paths are dereferenced below, so neither may be missing.
  Require(contexts && credentials, "the stores have paths under HOME");
  if (which == 0) {
    Place(*contexts, text);
    CheckProfiles(dirs, text);
  } else {
    Place(*credentials, text);
    if (which == 1) {
      CheckCredentials(*credentials, dirs, text);
    } else {
      // With no contexts.json present, the load has to build its store from credentials.json.
      CheckProfiles(dirs, text);
    }
  }
  return 0;
}
