/*
 * Loads a service's JSON document from disk and writes it back whole. Open does all the checking,
 * so a StateStore starts with an object in memory; Save is called by Update, which already holds
 * the lock.
 */
#include "sandbox/state_store.h"

#include "support/fs.h"
#include "support/json.h"

namespace kestal::sandbox {

Expected<std::unique_ptr<StateStore>> StateStore::Open(const std::filesystem::path& dir,
                                                       const std::string& name) {
  KESTAL_TRY(support::MakeDirs(dir, 0700), "");
  std::filesystem::path path = dir / (name + ".json");
  nlohmann::json doc = nlohmann::json::object();
  auto text = support::ReadFile(path, support::kNoSizeLimit);
  if (text) {
    auto parsed = support::ParseJson(*text);
    if (!parsed || !parsed->is_object()) {
      return Fail("state file " + path.string() + " is not a JSON object" +
                  (parsed ? std::string() : ": " + parsed.error().what()));
    }
    // A missing file leaves the empty object in place, and no file appears until the first change.
    // Other read errors are passed on, since starting empty would let the next write replace
    // existing state.
    doc = std::move(*parsed);
  } else if (!text.error().Is(ErrorKind::kFileNotExist)) {
    return std::unexpected(text.error());
  }
  return std::unique_ptr<StateStore>(new StateStore(std::move(path), std::move(doc)));
}

Expected<void> StateStore::Save() const {
  // API key digests and pending grants live here: readable by the owner only.
  return support::AtomicWrite(path_, support::WriteJson(doc_) + "\n", {.mode = 0600});
}

}  // namespace kestal::sandbox
