// The notice about a newer release after a successful command, with the registry's
// answer cached for two hours in ~/.kestal/update-check.json.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "context.h"
#include "support/error.h"

namespace kestal::selfupdate {

inline constexpr std::chrono::hours kUpdateCacheLifetime{2};
/// After a failed registry request no other is made for this long.
inline constexpr std::chrono::hours kFailedCheckPause{1};
/// How long a finished command waits for a registry answer still on its way. The check
/// starts with the command, so a working registry has usually answered by then; a quick
/// command on a dead network pays at most this.
inline constexpr std::chrono::milliseconds kNoticeWaitBound{100};

/// Contents of the update-check state file.
struct UpdateState {
  std::optional<std::chrono::system_clock::time_point> last_check;  // nullopt: never
  std::string latest_version;
  /// The last registry request that failed (member "last_failed_check"); older
  /// versions of the file lack it and older readers ignore it.
  std::optional<std::chrono::system_clock::time_point> last_failed_check;
};

/// <home>/.kestal/update-check.json; nullopt without a home directory.
std::optional<std::filesystem::path> updateCheckFile(const Dirs& dirs);

/// Reads the state; a missing home, file or an undecodable one is an error.
[[nodiscard]] Expected<UpdateState> loadUpdateState(const Dirs& dirs);

/// Records a registry answer; every failure is ignored.
void saveUpdateState(const Dirs& dirs, std::chrono::system_clock::time_point moment,
                     std::string_view latest_version);

/// Records a failed registry request beside the members already in the file; every
/// failure to write is ignored.
void saveFailedCheck(const Dirs& dirs, std::chrono::system_clock::time_point moment);

/// Prints the notice on `err` when the versions differ (ignoring one leading "v").
void printUpdateNotice(std::ostream& err, std::string_view running, std::string_view latest);

/// The whole check; never fails and never prints anything but the notice.
void checkForUpdateNotice(Context& ctx);

/// The check split around a command: Start asks the registry on a thread of its own while
/// the command runs, Finish takes the answer if it came within a bound. Kept in
/// ctx.services; its destructor waits for a request still running (at most the registry
/// request's own limit), which is why the program ends without destructors while
/// Pending() holds.
class UpdateCheck {
 public:
  UpdateCheck() = default;
  ~UpdateCheck();
  UpdateCheck(const UpdateCheck&) = delete;
  UpdateCheck& operator=(const UpdateCheck&) = delete;

  /// Reads the state and, when the cache is stale and no failure is recent, starts the
  /// request. Development builds do nothing.
  void Start(Context& ctx);
  /// Waits up to `bound` for a request in flight and prints the notice when there is one.
  /// The request records its outcome itself when it ends, in time or not.
  void Finish(Context& ctx, std::chrono::milliseconds bound);
  /// A request was started and has not ended.
  [[nodiscard]] bool Pending();

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    Expected<std::string> latest = std::string();
  };

  bool started_ = false;
  std::string cached_;  // a fresh cached answer: the notice needs no request
  std::chrono::system_clock::time_point asked_at_;
  std::shared_ptr<Flight> flight_;
  std::thread thread_;
};

}  // namespace kestal::selfupdate
