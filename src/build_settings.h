// Values fixed when the executable is built (CMake cache variables).
#pragma once

#include <string_view>

namespace kestal::build {

extern const std::string_view kVersion;             // "dev" for development builds
extern const std::string_view kDefaultBackendURL;   // may be empty
extern const std::string_view kDefaultCliClientID;  // may be empty
extern const std::string_view kRemoteConfigURL;
extern const std::string_view kWebAppOrigin;
extern const std::string_view kCloudflareAPI;
extern const std::string_view kNetlifyAPI;
extern const std::string_view kVercelAPI;
extern const std::string_view kNpmRegistry;
extern const std::string_view kInstallScriptURL;

}  // namespace kestal::build
