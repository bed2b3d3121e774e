// Process and in-memory environments.
#include "support/env.h"

#include <cstdlib>

extern char** environ;  // NOLINT: POSIX

namespace kestal::support {

std::optional<std::string> ProcessEnv::Lookup(std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) {
    return std::nullopt;
  }
  return std::string(v);
}

bool ProcessEnv::Set(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return false;
  }
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

std::vector<std::string> ProcessEnv::Environ() const {
  std::vector<std::string> out;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    out.emplace_back(*p);
  }
  return out;
}

std::optional<std::string> MapEnv::Lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool MapEnv::Set(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos) {
    return false;
  }
  vars_[std::string(name)] = std::string(value);
  return true;
}

std::vector<std::string> MapEnv::Environ() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : vars_) {
    out.push_back(k + "=" + v);
  }
  return out;
}

}  // namespace kestal::support
