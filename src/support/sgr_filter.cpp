// The SGR filter: a small state machine over the bytes written.
#include "support/sgr_filter.h"

namespace kestal::support {
namespace {

constexpr char kEsc = '\033';
// Longer than any sequence we write; a longer run is not held back any further.
constexpr size_t kMaxPending = 64;

}  // namespace

SgrFilter::~SgrFilter() { FlushPending(); }

void SgrFilter::FlushPending() {
  std::lock_guard lock(mu_);
  target_->sputn(pending_.data(), static_cast<std::streamsize>(pending_.size()));
  pending_.clear();
}

// Bytes outside an escape sequence go straight on; ESC [ parameters and intermediates are
// held until the final byte says what the sequence is: "m" (SGR) is dropped, anything else
// is passed on whole.
void SgrFilter::Put(char c) {
  if (pending_.empty()) {
    if (c == kEsc) {
      pending_.push_back(c);
    } else {
      target_->sputc(c);
    }
    return;
  }
  const auto byte = static_cast<unsigned char>(c);
  const bool csi = pending_.size() >= 2;
  if (!csi && c != '[') {
    // Not a CSI sequence: pass the ESC on and look at this byte afresh.
    target_->sputn(pending_.data(), static_cast<std::streamsize>(pending_.size()));
    pending_.clear();
    Put(c);
    return;
  }
  if (csi && byte >= 0x40 && byte <= 0x7E) {
    if (c != 'm') {
      pending_.push_back(c);
      target_->sputn(pending_.data(), static_cast<std::streamsize>(pending_.size()));
    }
    pending_.clear();
    return;
  }
  if (csi && (byte < 0x20 || byte > 0x3F || pending_.size() >= kMaxPending)) {
    target_->sputn(pending_.data(), static_cast<std::streamsize>(pending_.size()));
    pending_.clear();
    Put(c);
    return;
  }
  pending_.push_back(c);
}

SgrFilter::int_type SgrFilter::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) {
    return traits_type::not_eof(ch);
  }
  std::lock_guard lock(mu_);
  Put(traits_type::to_char_type(ch));
  return ch;
}

std::streamsize SgrFilter::xsputn(const char* s, std::streamsize n) {
  std::lock_guard lock(mu_);
  for (std::streamsize i = 0; i < n; ++i) {
    Put(s[i]);
  }
  return n;
}

int SgrFilter::sync() {
  std::lock_guard lock(mu_);
  return target_->pubsync();
}

}  // namespace kestal::support
