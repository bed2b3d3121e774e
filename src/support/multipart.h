// multipart/form-data bodies with a random boundary.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace kestal::support {

class MultipartForm {
 public:
  /// A form with a fresh random boundary; fails only when no random bytes can be had.
  [[nodiscard]] static Expected<MultipartForm> Create();
  /// A form with a given boundary (tests).
  explicit MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

  void AddField(std::string_view name, std::string_view value);
  /// The finished body; no field may be added afterwards.
  [[nodiscard]] std::string Finish();
  /// "multipart/form-data; boundary=<boundary>"
  [[nodiscard]] std::string ContentType() const;
  [[nodiscard]] const std::string& boundary() const { return boundary_; }

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace kestal::support
