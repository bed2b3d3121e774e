// A static file handler rooted at one directory, with the behaviour browsers
// expect of a standard file server: index.html for directories, listings,
// redirects to canonical paths, content types by extension, If-Modified-Since,
// HEAD, and byte ranges (with If-Range).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/loopback_server.h"

namespace kestal::devserver {

/// Serves the file named by the request's path below `root`. The path is
/// cleaned first, so nothing above `root` can be named.
void ServeFile(const std::filesystem::path& root, const support::ServerRequest& request,
               support::ResponseWriter& writer);

/// The content type for a file name's extension, or "" when unknown.
std::string_view ContentTypeByExtension(const std::filesystem::path& name);

}  // namespace kestal::devserver
