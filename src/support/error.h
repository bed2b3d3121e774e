// Error values with a cause chain and typed details, and the Expected alias.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kestal {

/// Kinds that callers test for through any number of wrappings.
enum class ErrorKind {
  kGeneric,
  kNotFound,      // a named thing does not exist (agent, profile, ...)
  kFileNotExist,  // a file or directory is missing
  kFileTooLarge,  // a file is over the size bound its reader allows
  kCanceled,      // the command's context was cancelled (Ctrl-C)
  kTimeout,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  /// Attaches a typed detail (e.g. an API error record) that Find<T>() can recover.
  template <typename T>
  static Error WithDetail(std::string message, T detail, ErrorKind kind = ErrorKind::kGeneric) {
    Error e(std::move(message), kind);
    e.detail_ = std::make_shared<std::any>(std::move(detail));
    return e;
  }

  /// Returns "prefix: <this error>", keeping this error as the cause.
  [[nodiscard]] Error Wrap(std::string_view prefix) const;
  /// Like Wrap, with a full replacement text that still keeps the cause chain
  /// (for "%w" in the middle of a message).
  [[nodiscard]] Error WrapAs(std::string text) const;

  /// The rendered message of the whole chain.
  [[nodiscard]] const std::string& what() const { return message_; }
  /// True if this error or any cause has the kind.
  [[nodiscard]] bool Is(ErrorKind kind) const;
  /// True if this error or any cause is the same sentinel (same identity tag).
  [[nodiscard]] bool Is(const Error& sentinel) const;
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const Error* cause() const { return cause_.get(); }

  /// The first detail of type T along the chain, or nullptr.
  template <typename T>
  [[nodiscard]] const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->detail_) {
        if (const T* p = std::any_cast<T>(e->detail_.get())) {
          return p;
        }
      }
    }
    return nullptr;
  }

  /// Makes a sentinel: an error with an identity tag that Is(sentinel) recognises.
  static Error Sentinel(std::string message, ErrorKind kind = ErrorKind::kGeneric);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<std::any> detail_;
  const void* tag_ = nullptr;
};

template <typename T = void>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace kestal

#define KESTAL_CONCAT_INNER(a, b) a##b
#define KESTAL_CONCAT(a, b) KESTAL_CONCAT_INNER(a, b)

/// Evaluates an Expected<void>; on error returns it wrapped with the prefix ("" for none).
/// The prefix is copied, so it may be a temporary such as "read " + path.
#define KESTAL_TRY(expr, prefix)                                                    \
  do {                                                                              \
    auto kestal_try_result_ = (expr);                                               \
    if (!kestal_try_result_) {                                                      \
      const std::string kestal_prefix_{(prefix)};                                   \
      return ::kestal::Fail(kestal_prefix_.empty()                                  \
                                ? std::move(kestal_try_result_.error())             \
                                : kestal_try_result_.error().Wrap(kestal_prefix_)); \
    }                                                                               \
  } while (false)

#define KESTAL_TRY_ASSIGN_IMPL(tmp, var, expr, prefix)                                \
  auto tmp = (expr);                                                                  \
  if (!tmp) {                                                                         \
    const std::string kestal_prefix_{(prefix)};                                       \
    return ::kestal::Fail(kestal_prefix_.empty() ? std::move(tmp.error())             \
                                                 : tmp.error().Wrap(kestal_prefix_)); \
  }                                                                                   \
  var = std::move(*tmp)

/// Declares or assigns `var` from an Expected<T>; on error returns it wrapped with the prefix.
#define KESTAL_TRY_ASSIGN(var, expr, prefix) \
  KESTAL_TRY_ASSIGN_IMPL(KESTAL_CONCAT(kestal_try_tmp_, __LINE__), var, expr, prefix)
