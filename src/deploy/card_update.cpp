// Adding the deployed URL to local agent cards.
#include "deploy/card_update.h"

#include <algorithm>
#include <functional>
#include <istream>
#include <ostream>

#include <nlohmann/json.hpp>

#include "card/card_json.h"
#include "card/webapp_url.h"
#include "file_limits.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/json_raw.h"
#include "support/line_input.h"
#include "support/strings.h"

namespace kestal::deploy {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Adds a deployed URL to the identity.webApps list of each agent's local card, after asking the
// user. Parsing only decides what to change; the change itself is spliced into the original text,
// so the rest of the card keeps its layout. insertWebApp finds the place as a view into that text
// and passes it to AppendItem or ReplaceValue, while Render and its helpers lay out the new part.
// maybeUpdateLocalAgentCards drives this for one agent after another and turns most problems into
// warnings, so one bad card does not stop the others.
Expected<json> ParseCard(std::string_view card) {
  KESTAL_TRY_ASSIGN(json doc, card::ParseCardJson(card), "");
  if (!doc.is_object()) {
    return Fail("the card is not a JSON object");
  }
  return doc;
}

// Null stands for both a missing list and one of the wrong type. The pointer leads into doc, which
// must outlive it.
const json* WebApps(const json& doc) {
  auto identity = doc.find("identity");
  if (identity == doc.end() || !identity->is_object()) {
    return nullptr;
  }
  auto apps = identity->find("webApps");
  if (apps == identity->end() || !apps->is_array()) {
    return nullptr;
  }
  return &*apps;
}

// The two-space output re-indented with the unit: JSON text has no raw line ends inside
// strings, so every leading space on a line is indentation.
std::string Reindent(const std::string& text, std::string_view unit) {
  if (unit == "  ") {
    return text;
  }
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string_view line(text.data() + pos, end - pos);
    size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ') {
      ++spaces;
    }
    // Two spaces are one level in the input, so four leading spaces with a tab as unit become two
    // tabs.
    for (size_t i = 0; i < spaces / 2; ++i) {
      out += unit;
    }
    out += line.substr(spaces);
    if (end < text.size()) {
      out += '\n';
    }
    // Steps over the line end. After a last line without one, this lands past the text and ends
    // the loop.
    pos = end + 1;
  }
  return out;
}

// How new text is laid out: on lines of its own (a container whose items are on lines of
// their own), on one line with a space after "," and ":" (a one-line container in a card
// that spans lines), or compact (a card on one line).
enum class Style { kLines, kInline, kCompact };

// The indentation of the line that holds text[at].
std::string LineIndent(std::string_view text, size_t at) {
  const size_t nl = text.rfind('\n', at);
  const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  // When only blanks follow, the search finds nothing and the end of the text is used instead.
  const size_t end = std::min(text.find_first_not_of(" \t", start), text.size());
  return std::string(text.substr(start, end - start));
}

// The value as JSON text for a place whose line starts with `indent`.
std::string Render(const nlohmann::ordered_json& value, Style style, std::string_view unit,
                   std::string_view indent) {
  // Compact text has no lines, so unit and indent play no part.
  if (style == Style::kCompact) {
    return support::WriteJson(value, support::JsonIndent::kCompact);
  }
  const std::string lines = Reindent(support::WriteJson(value), unit);
  if (style == Style::kLines) {
    // The first line gets no indentation, since the caller has already written it. With an indent
    // of four spaces and a two-space unit, the "url" line of an entry starts with six.
    return support::ReplaceAll(lines, "\n", "\n" + std::string(indent));
  }
  // One line: each line end and the indentation after it go, a space stays after ",".
  std::string out;
  // An entry spread over four lines becomes {"url": "u", "label": "l"}: the line end after the
  // comma turns into one space, those next to the braces vanish.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != '\n') {
      out += lines[i];
      continue;
    }
    while (i + 1 < lines.size() && (lines[i + 1] == ' ' || lines[i + 1] == '\t')) {
      ++i;
    }
    if (!out.empty() && out.back() == ',') {
      out += ' ';
    }
  }
  return out;
}

// A member's text: its name, the separator of the style, and the value.
std::string Member(std::string_view name, const nlohmann::ordered_json& value, Style style,
                   std::string_view unit, std::string_view indent) {
  // The name is written as a JSON value too, which gives it its quotes and any escapes.
  return support::WriteJson(nlohmann::ordered_json(std::string(name)),
                            support::JsonIndent::kCompact) +
         (style == Style::kCompact ? ":" : ": ") + Render(value, style, unit, indent);
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

using RenderItem = std::function<std::string(Style, std::string_view indent)>;

// The card with an item added after the last one of the object or array `container` (a
// view into the card); everything else stays as written.
std::string AppendItem(std::string_view card, std::string_view container, bool pretty,
                       std::string_view unit, const RenderItem& item) {
  // The subtraction has a meaning only while container points into the same buffer as card; a copy
  // of its text would give a wrong offset.
  const auto open = static_cast<size_t>(container.data() - card.data());
  const size_t close = open + container.size() - 1;
  size_t end = close;  // just after the last item, or after the opening bracket
  // Stops at the opening bracket at the latest, so end == open + 1 means that the container is
  // empty.
  while (end > open + 1 && IsJsonSpace(card[end - 1])) {
    --end;
  }
  std::string out(card.substr(0, end));
  if (end == open + 1) {
    if (!pretty) {
      out += item(Style::kCompact, "");
    } else {
      const std::string outer = LineIndent(card, open);
      const std::string inner = outer + std::string(unit);
      // "[]" needs a new line and the outer indentation before its closing bracket. In "[\n  ]"
      // both are already there and come back with the rest of the card, so adding them would leave
      // a blank line.
      const bool closed_on_own_line =
          card.substr(end, close - end).find('\n') != std::string_view::npos;
      out += "\n" + inner + item(Style::kLines, inner) + (closed_on_own_line ? "" : "\n" + outer);
    }
  } else {
    // The container has an item here, so a non-blank character is sure to be found.
    const size_t first = card.find_first_not_of(" \t\n\r", open + 1);
    const std::string_view lead = card.substr(open + 1, first - open - 1);
    // The first item's own indentation is copied and not computed from the unit, so a list
    // indented unlike the rest of the card stays even.
    if (const size_t nl = lead.rfind('\n'); nl != std::string_view::npos) {
      const std::string indent(lead.substr(nl + 1));
      out += ",\n" + indent + item(Style::kLines, indent);
    } else if (pretty) {
      out += ", " + item(Style::kInline, "");
    } else {
      out += "," + item(Style::kCompact, "");
    }
  }
  // The rest begins with the blanks before the closing bracket, which therefore stays on the line
  // it was on.
  out += card.substr(end);
  return out;
}

// The card with the value `old` (a view into the card) replaced.
std::string ReplaceValue(std::string_view card, std::string_view old,
                         const nlohmann::ordered_json& value, bool pretty, std::string_view unit) {
  const auto at = static_cast<size_t>(old.data() - card.data());
  // Lines after the first align with the line on which the old value starts, not with the column
  // of the value.
  return std::string(card.substr(0, at)) +
         Render(value, pretty ? Style::kLines : Style::kCompact, unit, LineIndent(card, at)) +
         std::string(card.substr(at + old.size()));
}

// Counts the bytes that are not UTF-8 continuation bytes: "é" is C3 A9, of which only C3 counts,
// giving 1. The encoding is not validated.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++n;
    }
  }
  return n;
}

std::string Snippet(const std::string& agent, const std::string& url, const std::string& label) {
  return "The agent '" + agent +
         "' card was not found locally. Ask the owner to add this entry to identity.webApps:\n\n"
         "  {\n    \"url\": \"" +
         url + "\",\n    \"label\": \"" + label + "\"\n  }\n\n";
}

// The error_code form does not throw; a path that cannot be examined counts as absent.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

// The first malformed value fails the whole call. When an agent is named twice, the later path
// wins.
Expected<CardPaths> parseCardPathFlags(const std::vector<std::string>& values) {
  CardPaths out;
  for (const auto& value : values) {
    const std::string_view text = value;
    // Only the first equals sign separates, so " api = ./a=b.json" gives agent "api" and path
    // "./a=b.json".
    const size_t eq = text.find('=');
    const std::string_view agent =
        eq == std::string_view::npos ? std::string_view() : support::TrimSpace(text.substr(0, eq));
    const std::string_view path =
        eq == std::string_view::npos ? std::string_view() : support::TrimSpace(text.substr(eq + 1));
    // Without an equals sign both parts are empty, so this one test covers the missing separator
    // as well as a blank agent or path.
    if (agent.empty() || path.empty()) {
      return Fail("--card-path " + support::Quote(value) +
                  " is malformed; expected <agent>=<path>");
    }
    out[std::string(agent)] = std::string(path);
  }
  return out;
}

fs::path resolveAbs(const fs::path& base, const std::string& path) {
  if (path.starts_with("/")) {
    return path;
  }
  return (base / path).lexically_normal();
}

// Looks at the command-line override, then the configured path, then the sibling directory. A path
// named in either of the first two is final: if it does not exist, the user gets a warning and no
// other place is tried. An empty result means no card.
fs::path resolveLocalCardPath(const fs::path& cwd, const std::string& agent,
                              const CardPaths& agent_card_paths, const CardPaths& overrides,
                              std::ostream& warnings) {
  if (auto it = overrides.find(agent); it != overrides.end() && !it->second.empty()) {
    const fs::path p = resolveAbs(cwd, it->second);
    if (Exists(p)) {
      return p;
    }
    warnings << "Warning: --card-path " << agent << "=" << support::Quote(it->second)
             << " does not exist; skipping card update\n";
    return {};
  }
  if (auto it = agent_card_paths.find(agent); it != agent_card_paths.end() && !it->second.empty()) {
    const fs::path p = resolveAbs(cwd, it->second);
    if (Exists(p)) {
      return p;
    }
    warnings << "Warning: agentCardPaths[" << agent << "] = " << support::Quote(it->second)
             << " does not exist; skipping card update\n";
    return {};
  }
  // For /w/app and agent "api" this is /w/api/agent-card.json. It is only a guess, so its absence
  // brings no warning here.
  const fs::path sibling = cwd.parent_path() / agent / "agent-card.json";
  return Exists(sibling) ? sibling : fs::path();
}

// Takes the blanks that start the line after the first opening brace as one level: a tab before
// the first member gives a tab. A card on one line, or with no blanks there, falls back to two
// spaces.
std::string detectIndent(std::string_view card) {
  const size_t brace = card.find('{');
  if (brace != std::string_view::npos) {
    const size_t nl = card.find('\n', brace);
    if (nl != std::string_view::npos) {
      const std::string_view next = card.substr(nl + 1);
      const size_t run = next.find_first_not_of(" \t");
      const std::string_view unit = next.substr(0, run);
      if (!unit.empty()) {
        return std::string(unit);
      }
    }
  }
  return "  ";
}

Expected<CardWebApp> cardContainsWebApp(std::string_view card, std::string_view url) {
  KESTAL_TRY_ASSIGN(json doc, ParseCard(card), "");
  CardWebApp result{false, detectIndent(card)};
  if (const json* apps = WebApps(doc)) {
    for (const auto& app : *apps) {
      if (app.is_object()) {
        auto u = app.find("url");
        // The comparison is exact, so the same address with an added trailing slash counts as
        // another entry.
        if (u != app.end() && u->is_string() && u->get_ref<const std::string&>() == url) {
          result.present = true;
          break;
        }
      }
    }
  }
  return result;
}

Expected<bool> cardWebAppsAtCap(std::string_view card) {
  KESTAL_TRY_ASSIGN(json doc, ParseCard(card), "");
  const json* apps = WebApps(doc);
  // A list already over the maximum is full as well. A missing or mistyped list is not, because
  // insertWebApp creates or replaces it.
  return apps != nullptr && apps->size() >= kMaxWebApps;
}

// Handles four shapes of card: no identity, identity not an object, no webApps, and webApps not an
// array; what remains is a proper list that gets one more entry. Missing parts are appended and
// mistyped ones replaced. The caller checks for duplicates and for the maximum beforehand, as this
// does neither.
Expected<std::string> insertWebApp(std::string_view card, std::string_view url,
                                   std::string_view label, std::string_view indent) {
  KESTAL_TRY_ASSIGN(const json doc, ParseCard(card), "");
  const std::string unit = indent.empty() ? std::string("  ") : std::string(indent);
  const size_t first = card.find('{');
  // Only a line end between the outer braces makes the card multi-line; one at the end of the file
  // does not count.
  const bool pretty = card.substr(first, card.rfind('}') - first).find('\n') != std::string::npos;
  // ordered_json keeps "url" before "label" as written here; the plain json type would sort the
  // names.
  const nlohmann::ordered_json entry = {{"url", std::string(url)}, {"label", std::string(label)}};
  const nlohmann::ordered_json apps = nlohmann::ordered_json::array({entry});
  const nlohmann::ordered_json identity = {{"webApps", apps}};
  // The text of a value the parse found; `open` is the bracket it must start with, if any.
  // Text a decoder accepts but the scanner does not (a byte order mark) is not edited.
  const auto view = [&](const std::vector<support::JsonStep>& path,
                        char open) -> Expected<std::string_view> {
    const auto found = support::RawJsonAt(card, path);
    if (!found || found->empty() || (open != 0 && found->front() != open)) {
      return Fail("the card's text cannot be edited in place");
    }
    return *found;
  };
  const auto member = [&](std::string_view name, const nlohmann::ordered_json& value) {
    // The name is copied because the returned function runs after the enclosing call has ended.
    // The value stays a reference, to apps or identity, which live until insertWebApp returns.
    return [&, name](Style style, std::string_view in) {
      return Member(name, value, style, unit, in);
    };
  };
  const auto at_identity = doc.find("identity");
  if (at_identity == doc.end()) {
    // An empty path stands for the whole document.
    KESTAL_TRY_ASSIGN(const auto root, view({}, '{'), "");
    return AppendItem(card, root, pretty, unit, member("identity", identity));
  }
  if (!at_identity->is_object()) {
    // The old value may be of any type but an object, so no particular first character is asked
    // for.
    KESTAL_TRY_ASSIGN(const auto old, view({"identity"}, 0), "");
    return ReplaceValue(card, old, identity, pretty, unit);
  }
  const auto at_apps = at_identity->find("webApps");
  if (at_apps == at_identity->end()) {
    KESTAL_TRY_ASSIGN(const auto object, view({"identity"}, '{'), "");
    return AppendItem(card, object, pretty, unit, member("webApps", apps));
  }
  if (!at_apps->is_array()) {
    KESTAL_TRY_ASSIGN(const auto old, view({"identity", "webApps"}, 0), "");
    return ReplaceValue(card, old, apps, pretty, unit);
  }
  KESTAL_TRY_ASSIGN(const auto list, view({"identity", "webApps"}, '['), "");
  return AppendItem(card, list, pretty, unit, [&](Style style, std::string_view in) {
    return Render(entry, style, unit, in);
  });
}

Expected<void> maybeUpdateLocalAgentCards(Context& ctx, const CardUpdate& update) {
  std::istream& in = ctx.io.in;
  std::ostream& out = ctx.io.out;
  std::ostream& warnings = ctx.io.err;
  // URL and label are the same for all agents, so they are checked once, before any card is
  // opened.
  if (auto ok = card::ValidateWebAppURL(update.url); !ok) {
    warnings << "Warning: skipping card update — deployed URL " << support::Quote(update.url)
             << " is not a valid webApp URL: " << ok.error().what() << "\n";
    return {};
  }
  // The last part of the project directory is the label: /w/my-app gives "my-app".
  const std::string label = update.cwd.filename().string();
  if (const size_t n = CodePoints(label); n > kMaxWebAppLabel) {
    warnings << "Warning: skipping card update — derived webApp label " << support::Quote(label)
             << " is " << n << " chars, exceeds the " << kMaxWebAppLabel
             << "-char limit. Rename the project directory or add the entry manually.\n";
    return {};
  }
  for (const auto& agent : update.agents) {
    const fs::path path = resolveLocalCardPath(update.cwd, agent, update.agent_card_paths,
                                               update.overrides, warnings);
    if (path.empty()) {
      out << Snippet(agent, update.url, label);
      continue;
    }
    auto card = support::ReadFile(path, file_limits::kAgentCard);
    if (!card) {
      warnings << "Warning: read " << path.string() << ": " << card.error().what() << "\n";
      continue;
    }
    auto contains = cardContainsWebApp(*card, update.url);
    if (!contains) {
      warnings << "Warning: parse " << path.string() << ": " << contains.error().what() << "\n";
      continue;
    }
    // Nothing is asked or printed here, so deploying again to the same URL leaves the card alone.
    if (contains->present) {
      continue;
    }
    // Checked before the question, so the user is not asked about an entry that cannot be added.
    auto full = cardWebAppsAtCap(*card);
    if (!full) {
      warnings << "Warning: parse " << path.string() << ": " << full.error().what() << "\n";
      continue;
    }
    if (*full) {
      warnings << "Warning: skipping card update for " << agent
               << " — identity.webApps already has " << kMaxWebApps
               << " entries (the maximum). Remove an entry or add " << update.url << " manually.\n";
      continue;
    }
    // The prompt has no line end, so it is flushed to be visible before the wait for input.
    out << "Add " << update.url << " to identity.webApps of " << agent << "'s card? [Y/n] "
        << std::flush;
    std::string answer;
    // A line counts only with its line end: end of input is no answer.
    KESTAL_TRY_ASSIGN(
        const bool got,
        support::ReadAnswerLine(ctx.io, in, ctx.cancel, support::Echo::kShown, answer), "");
    if (!got || in.eof()) {
      warnings << "Note: skipping card update for " << agent
               << " (no interactive stdin). Pass --no-card-update to silence this prompt; "
                  "copy-pasteable snippet:\n"
               << Snippet(agent, update.url, label);
      continue;
    }
    const std::string choice = support::ToLower(support::TrimSpace(answer));
    // Every other answer counts as yes, including a bare Enter, which takes the capital Y as the
    // default; " No " is trimmed and lowered to "no".
    if (choice == "n" || choice == "no") {
      continue;
    }
    // Uses the indentation found in this same text, so the new lines match the card.
    auto edited = insertWebApp(*card, update.url, label, contains->indent);
    if (!edited) {
      warnings << "Warning: edit " << path.string() << ": " << edited.error().what() << "\n";
      continue;
    }
    // Replaced through a temporary file so an interrupted write cannot truncate the card;
    // the mode and a symbolic link are kept, a new file gets 0644.
    if (auto written = support::AtomicWrite(support::LinkTarget(path), *edited,
                                            {.mode = 0644, .keep_existing_mode = true});
        !written) {
      warnings << "Warning: write " << path.string() << ": " << written.error().what() << "\n";
      continue;
    }
    out << "Updated " << path.string() << " — re-run 'kestal publish' from " << agent
        << "/ to push the change.\n";
  }
  return {};
}

}  // namespace kestal::deploy
