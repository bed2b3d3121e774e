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
  // A bad failure record only loses the pause; the cached answer stays usable.
  if (const auto it = doc.find("last_failed_check"); it != doc.end() && it->is_string()) {
    if (auto at = support::ParseRfc3339(it->get<std::string>())) {
      state.last_failed_check = *at;
    }
  }
  return state;
}

namespace {

void WriteState(const Dirs& dirs, const nlohmann::ordered_json& doc) {
  const auto path = updateCheckFile(dirs);
  if (!path || !support::MakeDirs(path->parent_path(), 0755)) {
    return;
  }
  (void)support::AtomicWrite(*path, support::WriteJson(doc, support::JsonIndent::kCompact),
                             {.mode = 0644, .keep_existing_mode = true});
}

}  // namespace

void saveUpdateState(const Dirs& dirs, std::chrono::system_clock::time_point moment,
                     std::string_view latest_version) {
  nlohmann::ordered_json doc;
  doc["last_check"] = support::FormatRfc3339Nano(moment);
  doc["latest_version"] = std::string(latest_version);
  WriteState(dirs, doc);
}

void saveFailedCheck(const Dirs& dirs, std::chrono::system_clock::time_point moment) {
  // The members already there are copied as they are, whatever their form.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (const auto path = updateCheckFile(dirs)) {
    if (auto text = support::ReadFile(*path, file_limits::kCache)) {
      auto old = nlohmann::ordered_json::parse(*text, nullptr, false);
      if (old.is_object()) {
        doc = std::move(old);
      }
    }
  }
  doc["last_failed_check"] = support::FormatRfc3339Nano(moment);
  WriteState(dirs, doc);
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
  UpdateCheck check;
  check.Start(ctx);
  // Beyond the request's own limit: a synchronous check always has its answer.
  check.Finish(ctx, kRegistryTimeout + std::chrono::seconds(5));
}

UpdateCheck::~UpdateCheck() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void UpdateCheck::Start(Context& ctx) {
  if (started_ || ctx.settings.version == "dev") {
    return;  // development builds never check
  }
  started_ = true;
  asked_at_ = ctx.clock.Now();
  const UpdateState state = loadUpdateState(ctx.dirs).value_or(UpdateState{});
  // Compared this way round so that a far-past time cannot overflow the subtraction.
  if (state.last_check && *state.last_check > asked_at_ - kUpdateCacheLifetime &&
      !state.latest_version.empty()) {
    cached_ = state.latest_version;
    return;
  }
  if (state.last_failed_check && *state.last_failed_check > asked_at_ - kFailedCheckPause &&
      *state.last_failed_check <= asked_at_) {
    return;  // the registry failed a moment ago: not asking again yet
  }
  flight_ = std::make_shared<Flight>();
  // The answer is recorded where it arrives, so that one too late for this command's
  // notice still serves the next command from the cache.
  thread_ = std::thread([flight = flight_, &http = ctx.http, registry = ctx.origins.npm_registry,
                         dirs = ctx.dirs, asked_at = asked_at_] {
    auto latest = fetchLatestNpmVersion(http, registry);
    if (latest) {
      saveUpdateState(dirs, asked_at, *latest);
    } else {
      saveFailedCheck(dirs, asked_at);  // silent, and no new request for a while
    }
    std::lock_guard lock(flight->mu);
    flight->latest = std::move(latest);
    flight->done = true;
    flight->done_cv.notify_all();
  });
}

void UpdateCheck::Finish(Context& ctx, std::chrono::milliseconds bound) {
  const std::string& running = ctx.settings.version;
  if (!cached_.empty()) {
    printUpdateNotice(ctx.io.err, running, cached_);
    return;
  }
  if (!flight_) {
    return;
  }
  std::optional<Expected<std::string>> latest;
  {
    std::unique_lock lock(flight_->mu);
    if (flight_->done_cv.wait_for(lock, bound, [&] { return flight_->done; })) {
      latest = flight_->latest;
    }
  }
  if (!latest) {
    return;  // still asking: nothing learned, nothing recorded
  }
  thread_.join();
  flight_.reset();
  if (*latest) {
    printUpdateNotice(ctx.io.err, running, **latest);
  }
}

bool UpdateCheck::Pending() {
  if (!flight_) {
    return false;
  }
  std::lock_guard lock(flight_->mu);
  return !flight_->done;
}

}  // namespace kestal::selfupdate
