// Error wrapping and identity tests.
#include "support/error.h"

namespace kestal {

Error Error::Wrap(std::string_view prefix) const {
  return WrapAs(std::string(prefix) + ": " + message_);
}

Error Error::WrapAs(std::string text) const {
  Error outer(std::move(text), ErrorKind::kGeneric);
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) {
      return true;
    }
  }
  return false;
}

bool Error::Is(const Error& sentinel) const {
  if (sentinel.tag_ == nullptr) {
    return false;
  }
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->tag_ == sentinel.tag_) {
      return true;
    }
  }
  return false;
}

Error Error::Sentinel(std::string message, ErrorKind kind) {
  Error e(std::move(message), kind);
  // The address of a heap cell owned by the sentinel's detail slot identifies it.
  struct SentinelTag {};
  auto marker = std::make_shared<std::any>(SentinelTag{});
  e.tag_ = marker.get();
  e.detail_ = std::move(marker);
  return e;
}

}  // namespace kestal
