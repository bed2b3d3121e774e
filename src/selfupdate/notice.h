// The notice about a newer release after a successful command, with the registry's
// answer cached for two hours in ~/.kestal/update-check.json.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "context.h"
#include "support/error.h"

namespace kestal::selfupdate {

inline constexpr std::chrono::hours kUpdateCacheLifetime{2};

/// Contents of the update-check state file.
struct UpdateState {
  std::optional<std::chrono::system_clock::time_point> last_check;  // nullopt: never
  std::string latest_version;
};

/// <home>/.kestal/update-check.json; nullopt without a home directory.
std::optional<std::filesystem::path> updateCheckFile(const Dirs& dirs);

/// Reads the state; a missing home, file or an undecodable one is an error.
[[nodiscard]] Expected<UpdateState> loadUpdateState(const Dirs& dirs);

/// Records a registry answer; every failure is ignored.
void saveUpdateState(const Dirs& dirs, std::chrono::system_clock::time_point moment,
                     std::string_view latest_version);

/// Prints the notice on `err` when the versions differ (ignoring one leading "v").
void printUpdateNotice(std::ostream& err, std::string_view running, std::string_view latest);

/// The whole check; never fails and never prints anything but the notice.
void checkForUpdateNotice(Context& ctx);

}  // namespace kestal::selfupdate
