// libFuzzer target: the web-app generator on arbitrary registry cards. Card text reaches
// app.js inside strings and line comments and index.html inside elements; none of it may
// end them early (the JavaScript itself is checked with node by scripts/check-webapp-js.sh).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "webapp_cards.h"

namespace {

using kestal::fuzz::Require;

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// The page of a card with nothing in it, for the elements the template has of its own.
const kestal::scaffold::GeneratedApp& Baseline() {
  static const kestal::scaffold::GeneratedApp app = [] {
    const auto cards = kestal::fuzz::CardsFromBytes(R"({"capabilities":{},"io":{}})");
    auto generated = kestal::fuzz::GenerateFromCards(cards);
    Require(generated.has_value(), "the generator renders an empty card");
    return *generated;
  }();
  return app;
}

void CheckAppJs(std::string_view js) {
  // Only "\n" ends a line: any other line terminator would end a // comment early.
  Require(js.find('\r') == std::string_view::npos, "app.js has no carriage return");
  Require(
      js.find("\u2028") == std::string_view::npos && js.find("\u2029") == std::string_view::npos,
      "app.js has no U+2028 or U+2029");
}

void CheckPage(std::string_view html, size_t cards) {
  const std::string_view base = Baseline().index_html;
  Require(Count(html, "<section") == cards, "one section per card", html);
  Require(Count(html, "<script") == Count(base, "<script") &&
              Count(html, "</script") == Count(base, "</script"),
          "card text opens or closes no script element", html);
  Require(Count(html, "<textarea") == Count(html, "</textarea>"),
          "card text never closes a textarea early", html);
  Require(Count(html, "<!--") == Count(base, "<!--"), "card text opens no comment", html);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto cards = kestal::fuzz::CardsFromBytes(kestal::fuzz::AsText(data, size));
  if (cards.empty()) {
    return 0;
  }
  const auto app = kestal::fuzz::GenerateFromCards(cards);
  Require(app.has_value(), "the generator renders every card that reduces",
          app ? "" : app.error().what());
  CheckAppJs(app->app_js);
  CheckPage(app->index_html, cards.size());
  Require(!app->readme.empty() && !app->styles_css.empty(), "every file has content");
  return 0;
}
