// Terminal output of publish and register.
#include "publish/banner.h"

#include <array>
#include <nlohmann/json.hpp>

#include "platform/resolve.h"
#include "support/decimal.h"
#include "support/display_width.h"
#include "support/json.h"
#include "support/strings.h"
#include "support/url.h"

namespace kestal::publish {
namespace {

// Writes what the user sees when an agent is published or registered, and works out the link to
// show for it. The intros and the summary come before the work, the success screen after it.
// Prices go through parseMoney both when deciding whether to show them and when formatting them.
// publishedAgentURL takes the link from the server's response or else builds one, and either way
// it has passed through safeHTTPURL. printPublishSuccess prints the link it is given without
// checking it.
constexpr std::string_view kBold = "\033[1m";
constexpr std::string_view kReset = "\033[0m";

constexpr std::array<std::string_view, 5> kBanner = {
    R"( _  __                _             _)", R"(| |/ /   ___   ___  | |_    __ _  | |)",
    R"(| ' /   / _ \ / __| | __|  / _  | | |)", R"(| . \  |  __/ \__ \ | |_  | (_| | | |)",
    R"(|_|\_\  \___| |___/  \__|  \__,_| |_|)",
};

// These go together: line i is 5 + 4 * i wide, so the eleventh is 45, which is kLogoWidth. With
// more lines the width would pass 45 and the unsigned subtraction in buildLogo would wrap around.
constexpr size_t kLogoHalfLines = 11;
constexpr size_t kLogoWidth = 45;
constexpr size_t kCaptionWidth = 51;

std::string boldText(std::string_view text) {
  return std::string(kBold) + std::string(text) + std::string(kReset);
}

void printBanner(std::ostream& out) {
  for (std::string_view line : kBanner) {
    out << line << "\n";
  }
}

// The money text as a decimal: trimmed, one leading "$" dropped.
Expected<support::Decimal> parseMoney(std::string_view text) {
  text = support::TrimSpace(text);
  if (text.starts_with("$")) {
    text.remove_prefix(1);
  }
  return support::Decimal::Parse(text);
}

// Draws a diamond with the caption across its middle. The half is built from the 5-wide tip to the
// 45-wide line, with indents from 20 down to 0, then repeated in reverse below the caption. The
// result has no line feed at its end.
std::string buildLogo(std::string_view agent_name) {
  std::vector<std::string> half;
  for (size_t i = 0; i < kLogoHalfLines; ++i) {
    const size_t width = 5 + 4 * i;
    half.push_back(std::string((kLogoWidth - width) / 2, ' ') + std::string(width, '#'));
  }
  const std::string_view trimmed = support::TrimSpace(agent_name);
  const std::string caption = centerText(
      trimmed.empty() ? std::string("Agent published!") : boldText(agent_name), kCaptionWidth);
  std::string out;
  for (const std::string& line : half) {
    out += line + "\n";
  }
  out += caption;
  for (auto it = half.rbegin(); it != half.rend(); ++it) {
    out += "\n" + *it;
  }
  return out;
}

// C0 and C1 control characters (DEL included) removed; other bytes kept as they are. The
// C1 test looks at the output, so that removing a character cannot join a U+0080-U+009F
// ("\xc2" + C0 + "\x9a") that the result would keep.
std::string stripControlChars(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      continue;
    }
    // The lead byte has already been copied, so it is taken back and both bytes go. After another
    // lead byte the same range is ordinary text: "\xc3\x89" is kept.
    if (c >= 0x80 && c <= 0x9f && !out.empty() && out.back() == '\xc2') {
      out.pop_back();
      continue;
    }
    out += ch;
  }
  return out;
}

// The first of the keys holding a non-blank string, as a safe address ("" when unsafe).
std::string urlField(const nlohmann::json& obj) {
  // The first non-blank string decides, even when safeHTTPURL refuses it: with an ftp address in
  // agentUrl and an https one in url, the result is empty. Blank and non-string values are passed
  // over.
  for (const char* key : {"agentUrl", "agentURL", "url"}) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) {
      continue;
    }
    const std::string_view value = support::TrimSpace(it->get_ref<const std::string&>());
    if (!value.empty()) {
      return safeHTTPURL(value);
    }
  }
  return "";
}

std::string agentAppURL(Context& ctx, std::string_view agent_name, bool interactive) {
  if (support::TrimSpace(agent_name).empty()) {
    return "";
  }
  // The app's own address is preferred, then the backend address from the offline lookup. The
  // other backend lookup is tried only for an interactive caller, and with no base at all there is
  // no link.
  std::string base = platform::resolveAppBaseURL(ctx);
  if (base.empty()) {
    base = platform::resolveBackendURLOffline(ctx);
  }
  if (base.empty() && interactive) {
    base = platform::resolveBackendURL(ctx);
  }
  if (base.empty()) {
    return "";
  }
  return safeHTTPURL(platform::trimURL(base) + "/agents/" + std::string(agent_name));
}

}  // namespace

void printPublishIntro(std::ostream& out, std::string_view agent_name) {
  printBanner(out);
  out << "\nPublish an Agent\n";
  if (!agent_name.empty()) {
    out << "\nAgent: " << agent_name << "\n";
  }
  out << "\nWe'll collect the details we need, then publish your agent.\n";
}

void printRegisterIntro(std::ostream& out, std::string_view agent_name) {
  printBanner(out);
  out << "\nRegister an Agent\n";
  if (!agent_name.empty()) {
    out << "\nAgent: " << agent_name << "\n";
  }
  out << "\nYour agent will be private (only organizations you invite can use it) and free.\n";
}

std::string displayMode(std::string_view value) {
  if (value == "free") {
    return "Free";
  }
  if (value == "paid") {
    return "Paid";
  }
  if (value == "public") {
    return "Public";
  }
  if (value == "private") {
    return "Private";
  }
  // An unknown value is shown as it came.
  return std::string(value);
}

void printPublishSummary(std::ostream& out, std::string_view agent_name,
                         const Promotion& promotion) {
  out << "\nPublishing " << agent_name << "...\n"
      << "Visibility: " << displayMode(promotion.listing) << "\n"
      << "Billing: " << displayMode(promotion.billing_mode) << "\n";
  // Prices and free trials are printed for paid agents only, even if the other modes carry values
  // for them.
  if (promotion.billing_mode != "paid") {
    return;
  }
  // False for a missing price, so the dereference below has a value. A price that is zero,
  // negative or not a number leaves its line out.
  if (moneyGtZero(promotion.price_per_task)) {
    out << "Price per task: " << formatUSD(*promotion.price_per_task) << "\n";
  }
  if (moneyGtZero(promotion.price_per_minute)) {
    out << "Price per minute: " << formatUSD(*promotion.price_per_minute) << "\n";
  }
  if (promotion.free_tasks.value_or(0) > 0) {
    out << "Free trial task runs per consumer organization: " << *promotion.free_tasks << "\n";
  }
  if (promotion.free_minutes.value_or(0) > 0) {
    out << "Free trial minutes per consumer organization: " << *promotion.free_minutes << "\n";
  }
}

void printPublishSuccess(std::ostream& out, std::string_view agent_name,
                         std::string_view product_name, std::string_view listing,
                         std::string_view billing_mode, std::string_view url) {
  out << "\n"
      << kestalSuccessLogo(agent_name) << "\n\n"
      << "Congratulations! " << boldText(agent_name) << " is published to " << product_name << ".\n"
      << "Visibility: " << boldText(displayMode(listing)) << "\n"
      << "Billing: " << boldText(displayMode(billing_mode)) << "\n";
  if (!url.empty()) {
    out << "View: " << url << "\n";
  }
  const bool paid = billing_mode == "paid";
  // A private paid agent gets both this line and the paid one. A private free agent gets only this
  // one, and any other agent gets exactly one of the two lines below.
  if (listing == "private") {
    out << "Next: invite organizations before they can use this agent.\n";
  }
  if (paid) {
    out << "Next: keep your agent running so it can accept paid tasks.\n";
  } else if (listing != "private") {
    out << "Next: keep your agent running so consumers can use it.\n";
  }
}

std::string kestalSuccessLogo(std::string_view agent_name) { return buildLogo(agent_name); }

std::string centerText(std::string_view text, size_t width) {
  const size_t visible = visibleRuneCount(text);
  // Text that is too wide is returned whole, never cut. Otherwise only the left side is padded,
  // with an odd column rounded down: "Agent published!" is 16 wide, so in 51 columns it gets 17
  // spaces.
  if (visible >= width) {
    return std::string(text);
  }
  return std::string((width - visible) / 2, ' ') + std::string(text);
}

size_t visibleRuneCount(std::string_view text) { return support::DisplayWidth(text); }

std::string formatUSD(std::string_view text) {
  const auto d = parseMoney(text);
  // Text that is no number is shown as given behind a dollar sign.
  if (!d) {
    return "$" + std::string(text);
  }
  // Six decimals first, then the zeros at the end go: "1.50" becomes "1.500000" and then "1.5".
  // For "10" the loop stops at the point in "10.", so the zero of the ten stays, and the point is
  // removed next.
  std::string n = d->Fixed(6);
  while (!n.empty() && n.back() == '0') {
    n.pop_back();
  }
  if (!n.empty() && n.back() == '.') {
    n.pop_back();
  }
  return "$" + (n.empty() ? std::string("0") : n);
}

bool moneyGtZero(const std::optional<std::string>& price) {
  if (!price) {
    return false;
  }
  const auto d = parseMoney(*price);
  return d && d->Sign() > 0;
}

std::string safeHTTPURL(std::string_view text) {
  // Control characters go first, so that the space they hid is trimmed too.
  const std::string stripped = stripControlChars(text);
  const std::string_view clean = support::TrimSpace(stripped);
  const auto url = support::ParseUrl(clean);
  // Anything but http or https with a host gives an empty string, which callers read as no link.
  if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) {
    return "";
  }
  std::string out = url->scheme + "://";
  if (!url->userinfo.empty()) {
    out += url->userinfo + "@";
  }
  out += url->host + url->path;
  // A link never ends in white space, and a "?" or "#" with nothing after it is left out,
  // so that a trimmed query or fragment cannot leave a marker behind the spaces before it
  // (the link read again must give the same link).
  const std::string_view fragment = support::TrimRightSpace(url->fragment);
  // The query is trimmed only when it ends the link. With a fragment after it, spaces at its end
  // are inside the link and stay.
  const std::string_view query =
      fragment.empty() ? support::TrimRightSpace(url->raw_query) : std::string_view(url->raw_query);
  if (query.empty() && fragment.empty()) {
    return std::string(support::TrimRightSpace(out));
  }
  if (!query.empty()) {
    out += "?" + std::string(query);
  }
  if (!fragment.empty()) {
    out += "#" + std::string(fragment);
  }
  return out;
}

std::string agentURLFromResponse(std::string_view body) {
  const auto doc = support::ParseJson(body);
  if (!doc || !doc->is_object()) {
    return "";
  }
  // A link at the top level wins over one inside "agent". The nested object is also tried when the
  // top-level address was refused.
  if (std::string top = urlField(*doc); !top.empty()) {
    return top;
  }
  if (const auto agent = doc->find("agent"); agent != doc->end() && agent->is_object()) {
    return urlField(*agent);
  }
  return "";
}

std::string publishedAgentURL(Context& ctx, std::string_view body, std::string_view agent_name,
                              bool interactive) {
  std::string url = agentURLFromResponse(body);
  // Also reached when the body is not JSON or its address was refused, so the user still gets a
  // built link if a base address is known.
  if (url.empty()) {
    url = agentAppURL(ctx, agent_name, interactive);
  }
  return url;
}

}  // namespace kestal::publish
