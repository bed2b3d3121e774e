// Process and in-memory environments.
#include "support/env.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

extern char** environ;  // NOLINT: POSIX

namespace kestal::support {
namespace {

// Every array and entry handed to environ. Like putenv's strings they live as long as the
// process (getenv hands out pointers into them); held here, they stay reachable, so that
// a later setenv that moves environ elsewhere leaves nothing that looks leaked.
struct EnvironStorage {
  std::vector<std::unique_ptr<std::vector<char*>>> arrays;
  std::vector<std::unique_ptr<char[]>> entries;
};

EnvironStorage& Storage() {
  static auto* storage = new EnvironStorage();  // never destroyed: environ may point into it
  return *storage;
}

char* KeepEntry(const std::string& entry) {
  auto copy = std::make_unique<char[]>(entry.size() + 1);
  std::memcpy(copy.get(), entry.c_str(), entry.size() + 1);
  return Storage().entries.emplace_back(std::move(copy)).get();
}

}  // namespace

std::optional<std::string> ProcessEnv::Lookup(std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) {
    return std::nullopt;
  }
  return std::string(v);
}

bool IsSettable(std::string_view name, std::string_view value) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

bool ProcessEnv::Set(std::string_view name, std::string_view value) {
  if (!IsSettable(name, value)) {
    return false;
  }
  return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
}

void ProcessEnv::SetAll(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::unordered_map<std::string_view, const std::string*> value_of;
  std::vector<std::string_view> order;  // names as first given
  for (const auto& [name, value] : vars) {
    if (!IsSettable(name, value)) {
      continue;
    }
    if (value_of.insert_or_assign(name, &value).second) {
      order.push_back(name);
    }
  }
  if (order.empty()) {
    return;
  }
  auto& fresh = Storage().arrays.emplace_back(std::make_unique<std::vector<char*>>());
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    const std::string_view entry(*p);
    if (!value_of.contains(entry.substr(0, entry.find('=')))) {
      fresh->push_back(*p);
    }
  }
  for (const std::string_view name : order) {
    fresh->push_back(KeepEntry(std::string(name) + "=" + *value_of.at(name)));
  }
  fresh->push_back(nullptr);
  environ = fresh->data();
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
