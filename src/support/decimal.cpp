// Decimal numbers held as a digit string and a scale.
#include "support/decimal.h"

#include <algorithm>
#include <limits>

namespace kestal::support {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/// Removes leading zeros; an all-zero coefficient becomes "".
std::string StripLeadingZeros(std::string digits) {
  const size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? std::string() : digits.substr(first);
}

/// Adds one to a digit string.
std::string Increment(std::string digits) {
  // Carries from the right: "129" becomes "130" at the second digit, while "99" turns into "00"
  // and the last return puts a 1 in front.
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

/// The coefficient written with `scale` fractional digits ("12345", 2 -> "123.45").
std::string WithPoint(const std::string& digits, int scale) {
  std::string padded = digits;
  // At least one digit must stand before the point: "5" with scale 6 is padded to "0000005" and
  // gives "0.000005", and the empty coefficient of zero gives "0.00" at scale 2. Adding in size_t
  // keeps the largest int scale from overflowing.
  const auto need = static_cast<size_t>(scale) + 1;
  if (padded.size() < need) {
    padded.insert(0, need - padded.size(), '0');
  }
  if (scale == 0) {
    return padded;
  }
  padded.insert(padded.size() - static_cast<size_t>(scale), 1, '.');
  return padded;
}

}  // namespace

Expected<Decimal> Decimal::Parse(std::string_view text) {
  const std::string invalid = "invalid decimal " + std::string(text);
  std::string_view rest = text;
  Decimal d;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    d.negative_ = rest.front() == '-';
    rest.remove_prefix(1);
  }
  std::string digits;
  bool seen_point = false;
  int scale = 0;
  for (const char c : rest) {
    // A second point fails this test, is no digit either, and so ends in the error below.
    if (c == '.' && !seen_point) {
      seen_point = true;
    } else if (IsDigit(c)) {
      digits.push_back(c);
      if (seen_point) {
        if (scale == std::numeric_limits<int>::max()) {
          return Fail(invalid);
        }
        ++scale;
      }
    } else {
      return Fail(invalid);
    }
  }
  // Checked before zeros are stripped, because afterwards "0" and "." would look the same.
  if (digits.empty()) {
    return Fail(invalid);
  }
  // The scale still counts stripped zeros: ".05" becomes "5" with scale 2.
  d.digits_ = StripLeadingZeros(std::move(digits));
  d.scale_ = scale;
  if (d.digits_.empty()) {
    d.negative_ = false;
  }
  return d;
}

Decimal Decimal::FromInt(int64_t value) {
  Decimal d;
  d.negative_ = value < 0;
  // Through unsigned so that the lowest int64 has a magnitude too.
  uint64_t magnitude =
      d.negative_ ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits;
  // Zero skips the loop and leaves the digits empty, the form Sign recognizes.
  while (magnitude > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  }
  d.digits_ = std::move(digits);
  return d;
}

int Decimal::Sign() const {
  if (digits_.empty()) {
    return 0;
  }
  return negative_ ? -1 : 1;
}

bool Decimal::IsInteger() const {
  if (digits_.empty() || scale_ == 0) {
    return true;
  }
  // The last scale_ digits are the fraction; a shorter coefficient is a non-zero fraction.
  const auto scale = static_cast<size_t>(scale_);
  // The size test also guards the subtraction: for 0.05, "5" with scale 2, it would wrap around to
  // a huge position, where the search finds nothing and the value would pass for whole.
  return digits_.size() > scale &&
         digits_.find_first_not_of('0', digits_.size() - scale) == std::string::npos;
}

std::optional<int64_t> Decimal::ToInt64() const {
  if (!IsInteger()) {
    return std::nullopt;
  }
  // Zero may have a scale but no digits, so the count is capped at what is there.
  const size_t fraction = std::min(digits_.size(), static_cast<size_t>(scale_));
  const std::string whole = digits_.substr(0, digits_.size() - fraction);
  uint64_t magnitude = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (const char c : whole) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying that magnitude * 10 + digit stays within 2^63. After
    // 922337203685477580 a digit of 8 just passes and a 9 fails.
    if (magnitude > (kMax + 1 - digit) / 10) {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + digit;
  }
  // 2^63 itself fits only as the lowest negative value.
  if (!negative_ && magnitude > kMax) {
    return std::nullopt;
  }
  return negative_ ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::string Decimal::Fixed(int digits) const {
  digits = std::max(digits, 0);
  std::string coefficient = digits_;
  if (scale_ <= digits) {
    if (!coefficient.empty()) {
      coefficient.append(static_cast<size_t>(digits - scale_), '0');
    }
  } else {
    const auto drop = static_cast<size_t>(scale_ - digits);
    char first_dropped = '0';
    // The first dropped digit alone decides. 9.9999995 at 6 digits drops its last 5, and 9999999
    // goes up to 10000000, written 10.000000. When more digits go than exist, as for 0.00000005,
    // the value is below a tenth of the last place and becomes zero.
    if (coefficient.size() >= drop) {
      first_dropped = coefficient[coefficient.size() - drop];
      coefficient.resize(coefficient.size() - drop);
    } else {
      coefficient.clear();
    }
    if (first_dropped >= '5') {
      coefficient = Increment(coefficient.empty() ? "0" : coefficient);
    }
    coefficient = StripLeadingZeros(std::move(coefficient));
  }
  const std::string text = WithPoint(coefficient, digits);
  return negative_ && !coefficient.empty() ? "-" + text : text;
}

std::string Decimal::Shortest() const {
  std::string coefficient = digits_;
  int scale = scale_;
  // Stopping at scale 0 keeps the zeros of 1200.
  while (scale > 0 && !coefficient.empty() && coefficient.back() == '0') {
    coefficient.pop_back();
    --scale;
  }
  if (coefficient.empty()) {
    return "0";
  }
  const std::string text = WithPoint(coefficient, scale);
  return negative_ ? "-" + text : text;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  const int sa = a.Sign();
  const int sb = b.Sign();
  if (sa != sb) {
    return sa <=> sb;
  }
  // Zeros leave here because padding their empty coefficient would create leading zeros, and the
  // length test below relies on there being none.
  if (sa == 0) {
    return std::strong_ordering::equal;
  }
  // Same sign: compare magnitudes at a common scale, then flip for negatives.
  const int scale = std::max(a.scale_, b.scale_);
  std::string ma = a.digits_ + std::string(static_cast<size_t>(scale - a.scale_), '0');
  std::string mb = b.digits_ + std::string(static_cast<size_t>(scale - b.scale_), '0');
  // 0.0001 against 0.00005 becomes "10" against "5" at scale 5, and the longer one is larger. At
  // equal lengths text order is numeric order.
  std::strong_ordering magnitude =
      ma.size() != mb.size() ? ma.size() <=> mb.size() : ma.compare(mb) <=> 0;
  if (sa < 0) {
    return 0 <=> magnitude;
  }
  return magnitude;
}

}  // namespace kestal::support
