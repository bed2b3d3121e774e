// Update notice: cached registry answer, one request at most every two hours.
#include "selfupdate/notice.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "file_limits.h"
#include "selfupdate/npm.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/rfc3339.h"

namespace kestal::selfupdate {

std::optional<std::filesystem::path> updateCheckFile(const Dirs& dirs) {
  if (dirs.home.empty()) {
    return std::nullopt;
  }
  return dirs.state / "update-check.json";
}

Expected<UpdateState> loadUpdateState(const Dirs& dirs) {
  const auto path = updateCheckFile(dirs);
  if (!path) {
    return Fail("no home directory");
  }
  KESTAL_TRY_ASSIGN(const std::string text, support::ReadFile(*path, file_limits::kCache), "");
  KESTAL_TRY_ASSIGN(const nlohmann::json doc, support::ParseJson(text), "");
  UpdateState state;
  if (doc.is_null()) {
    return state;
  }
  if (!doc.is_object()) {
    return Fail("update state is not an object");
  }
  if (const auto it = doc.find("last_check"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail("last_check is not a string");
    }
    KESTAL_TRY_ASSIGN(state.last_check, support::ParseRfc3339(it->get<std::string>()), "");
  }
  if (const auto it = doc.find("latest_version"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail("latest_version is not a string");
    }
    state.latest_version = it->get<std::string>();
  }
  return state;
}

void saveUpdateState(const Dirs& dirs, std::chrono::system_clock::time_point moment,
                     std::string_view latest_version) {
  const auto path = updateCheckFile(dirs);
  if (!path || !support::MakeDirs(path->parent_path(), 0755)) {
    return;
  }
  nlohmann::ordered_json doc;
  doc["last_check"] = support::FormatRfc3339Nano(moment);
  doc["latest_version"] = std::string(latest_version);
  (void)support::AtomicWrite(*path, support::WriteJson(doc, support::JsonIndent::kCompact),
                             {.mode = 0644, .keep_existing_mode = true});
}

void printUpdateNotice(std::ostream& err, std::string_view running, std::string_view latest) {
  running = StripV(running);
  latest = StripV(latest);
  if (running == latest) {
    return;
  }
  err << "\nA new version of kestal is available: " << running << " \u2192 " << latest
      << "\nRun `kestal upgrade` to update.\n";
}

void checkForUpdateNotice(Context& ctx) {
  const std::string& running = ctx.settings.version;
  if (running == "dev") {
    return;  // development builds never check
  }
  const auto now = ctx.clock.Now();
  const UpdateState state = loadUpdateState(ctx.dirs).value_or(UpdateState{});
  // Compared this way round so that a far-past time cannot overflow the subtraction.
  if (state.last_check && *state.last_check > now - kUpdateCacheLifetime &&
      !state.latest_version.empty()) {
    printUpdateNotice(ctx.io.err, running, state.latest_version);
    return;
  }
  auto latest = fetchLatestNpmVersion(ctx.http, ctx.origins.npm_registry);
  if (!latest) {
    return;  // silent; the next run asks again
  }
  saveUpdateState(ctx.dirs, now, *latest);
  printUpdateNotice(ctx.io.err, running, *latest);
}

}  // namespace kestal::selfupdate
