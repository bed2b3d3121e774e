// Environment lookup behind an interface so that tests can supply their own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestal::support {

class Env {
 public:
  virtual ~Env() = default;
  /// The variable's value, or nullopt when unset.
  [[nodiscard]] virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
  /// Sets a variable; false when the name is invalid.
  virtual bool Set(std::string_view name, std::string_view value) = 0;
  /// Every variable as "NAME=value", for child processes.
  [[nodiscard]] virtual std::vector<std::string> Environ() const = 0;
  /// Sets every pair in order (a later pair for a name wins); failures are skipped.
  virtual void SetAll(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      Set(name, value);
    }
  }

  /// The value, or "" when unset.
  [[nodiscard]] std::string Get(std::string_view name) const {
    return Lookup(name).value_or(std::string());
  }
};

/// False when the process environment cannot hold the variable: an empty name, or "=" or
/// a NUL byte in the name, or a NUL byte in the value.
bool IsSettable(std::string_view name, std::string_view value);

/// The process environment.
class ProcessEnv final : public Env {
 public:
  [[nodiscard]] std::optional<std::string> Lookup(std::string_view name) const override;
  bool Set(std::string_view name, std::string_view value) override;
  [[nodiscard]] std::vector<std::string> Environ() const override;
  /// Builds the new environment in one pass: setenv per variable copies the whole
  /// environment each time, quadratic in the number of variables.
  void SetAll(const std::vector<std::pair<std::string, std::string>>& vars) override;
};

/// An in-memory environment for tests.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  explicit MapEnv(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
  [[nodiscard]] std::optional<std::string> Lookup(std::string_view name) const override;
  bool Set(std::string_view name, std::string_view value) override;
  [[nodiscard]] std::vector<std::string> Environ() const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace kestal::support
