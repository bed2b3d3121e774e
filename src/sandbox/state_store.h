// One JSON document per service, kept in memory and written through on every change.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>

#include "support/error.h"

namespace kestal::sandbox {

class StateStore {
 public:
  /// Loads <dir>/<name>.json, or starts from an empty object when there is none yet. A file
  /// that does not parse is an error rather than a silent reset: that would lose the state.
  static Expected<std::unique_ptr<StateStore>> Open(const std::filesystem::path& dir,
                                                    const std::string& name);

  /// Runs `fn` on the document under the store's lock. If `fn` changed it, the document is
  /// written (atomic replacement, so a crash leaves the old or the new file, never half of
  /// one) before the lock is released; when that write fails the change is undone.
  template <typename F>
  auto Update(F&& fn) -> Expected<std::invoke_result_t<F, nlohmann::json&>> {
    std::lock_guard lock(mu_);
    nlohmann::json before = doc_;
    auto result = std::forward<F>(fn)(doc_);
    if (doc_ != before) {
      if (auto saved = Save(); !saved) {
        doc_ = std::move(before);
        return std::unexpected(saved.error());
      }
    }
    return result;
  }

  /// Runs `fn` on the document under the lock without writing.
  template <typename F>
  auto Read(F&& fn) const -> std::invoke_result_t<F, const nlohmann::json&> {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(std::as_const(doc_));
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  StateStore(std::filesystem::path path, nlohmann::json doc)
      : path_(std::move(path)), doc_(std::move(doc)) {}
  Expected<void> Save() const;

  std::filesystem::path path_;
  mutable std::mutex mu_;
  nlohmann::json doc_;
};

}  // namespace kestal::sandbox
