// Help layout in the style users know from Go command-line tools.
#include "cli/help.h"

#include <algorithm>

#include "support/strings.h"

namespace kestal::cli {
namespace {

// Least width of the command name column. "init" is padded to 11 characters, and a longer name
// widens the column for all rows.
constexpr size_t kMinNamePadding = 11;

struct FlagLine {
  std::string name;  // sort key
  std::string left;  // "  -y, --yes" / "      --port int"
  std::string usage;
};

// The word shown after the flag name. A target of another type gives "", and MakeLine then prints
// the flag without a value word.
std::string TypeName(const FlagTarget& t) {
  if (std::holds_alternative<std::string*>(t)) {
    return "string";
  }
  if (std::holds_alternative<int*>(t)) {
    return "int";
  }
  if (std::holds_alternative<StringList*>(t)) {
    return "strings";
  }
  return "";
}

// Both forms of `left` put the long name at the same column: "  -y, " is six characters, as is the
// blank prefix used without a shorthand. An empty default_text means that no default is shown, and
// strings are quoted to set them apart from numbers.
FlagLine MakeLine(std::string name, std::string shorthand, std::string type, std::string usage,
                  std::string default_text, bool quote_default) {
  FlagLine l;
  l.name = name;
  l.left = shorthand.empty() ? "      --" + name : "  -" + shorthand + ", --" + name;
  if (!type.empty()) {
    l.left += " " + type;
  }
  l.usage = std::move(usage);
  if (!default_text.empty()) {
    l.usage += " (default " + (quote_default ? support::Quote(default_text) : default_text) + ")";
  }
  return l;
}

// Pads each left part to the widest one, then adds three spaces. "      --port int" has 16
// characters and "  -h, --help" has 12, so the second gets four extra. Since width is the maximum,
// the subtraction cannot wrap below zero. Each row ends in a newline, which RenderHelp takes off
// the last one.
std::string RenderFlags(std::vector<FlagLine> lines) {
  std::sort(lines.begin(), lines.end(),
            [](const FlagLine& a, const FlagLine& b) { return a.name < b.name; });
  size_t width = 0;
  for (const auto& l : lines) {
    width = std::max(width, l.left.size());
  }
  std::string out;
  for (const auto& l : lines) {
    out += l.left + std::string(width - l.left.size(), ' ') + "   " + l.usage + "\n";
  }
  return out;
}

FlagLine ProfileLine() {
  return MakeLine("profile", "", "string",
                  "Deployment profile to use; also names the profile created by 'kestal login' "
                  "(overrides KESTAL_PROFILE and the saved active profile)",
                  "", false);
}

std::vector<FlagLine> LocalFlagLines(const Command& cmd) {
  std::vector<FlagLine> lines;
  for (const auto& f : cmd.flags) {
    // Deprecated flags, such as --type of init, are left out of the help.
    if (!f.deprecated.empty()) {
      continue;
    }
    const bool is_string = std::holds_alternative<std::string*>(f.target);
    lines.push_back(
        MakeLine(f.name, f.shorthand, TypeName(f.target), f.usage, f.default_text, is_string));
  }
  lines.push_back(MakeLine("help", "h", "", "help for " + cmd.Name(), "", false));
  // The root lists --profile among its own flags; for other commands RenderHelp prints it under
  // "Global Flags" instead, so it appears once either way.
  if (cmd.parent == nullptr) {
    lines.push_back(ProfileLine());
    lines.push_back(MakeLine("version", "v", "", "version for kestal", "", false));
  }
  return lines;
}

// Levenshtein distance in bytes, keeping two rows of the table: prev[j] is the cost of turning the
// first i-1 characters of `a` into the first j of `b`. Insert, delete and replace cost 1 each, so
// "deply" to "deploy" is 1.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1);
  std::vector<size_t> cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    prev[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The swap leaves the finished row in prev. With an empty `a` the loop does not run and the
  // first row gives b.size().
  return prev[b.size()];
}

std::vector<std::string> VisibleChildNames(const Command& cmd) {
  std::vector<std::string> names;
  for (const auto& c : cmd.children) {
    names.push_back(c->Name());
  }
  // "help" is added by name for the root; ShortOf supplies its text when there is no child of that
  // name.
  if (cmd.parent == nullptr) {
    names.emplace_back("help");
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ShortOf(const Command& cmd, const std::string& name) {
  if (const Command* c = cmd.Child(name)) {
    return c->info.short_help;
  }
  return "Help about any command";
}

}  // namespace

std::string RenderHelp(const Command& cmd) {
  std::string out;
  const std::string& text = cmd.info.long_help.empty() ? cmd.info.short_help : cmd.info.long_help;
  std::string trimmed(text);
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\n')) {
    trimmed.pop_back();
  }
  if (!trimmed.empty()) {
    out += trimmed + "\n\n";
  }
  out += "Usage:";
  const bool runnable = static_cast<bool>(cmd.run);
  if (runnable) {
    // The usage line is the parent's path plus the command's own use text: "init [name]" below
    // "kestal" becomes "kestal init [name] [flags]".
    std::string use_line =
        cmd.parent == nullptr ? cmd.info.use : cmd.parent->Path() + " " + cmd.info.use;
    use_line += " [flags]";
    out += "\n  " + use_line;
  }
  const bool has_children = !cmd.children.empty();
  if (has_children) {
    out += "\n  " + cmd.Path() + " [command]";
    const auto names = VisibleChildNames(cmd);
    size_t pad = kMinNamePadding;
    for (const auto& n : names) {
      pad = std::max(pad, n.size());
    }
    out += "\n\nAvailable Commands:";
    for (const auto& n : names) {
      out += "\n  " + n + std::string(pad - n.size(), ' ') + " " + ShortOf(cmd, n);
    }
  }
  out += "\n\nFlags:\n" + RenderFlags(LocalFlagLines(cmd));
  // Drops the last newline of the flag block, because the next section brings its own blank line
  // and the end of the function adds the final newline. The block is never empty, as
  // LocalFlagLines adds --help to each command.
  out.pop_back();
  if (cmd.parent != nullptr) {
    out += "\n\nGlobal Flags:\n" + RenderFlags({ProfileLine()});
    out.pop_back();
  }
  if (has_children) {
    out += "\n\nUse \"" + cmd.Path() + " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

std::vector<std::string> SuggestCommands(const Command& cmd, std::string_view typed) {
  std::vector<std::string> out;
  const std::string lower = support::ToLower(typed);
  for (const auto& name : VisibleChildNames(cmd)) {
    // The typed word is lowercased but the names are not, so this relies on lowercase command
    // names. The prefix test catches short beginnings that are too far away by distance: "d" is 8
    // edits from "dashboard". An empty word must be excluded there, since it is a prefix of every
    // name.
    if (EditDistance(lower, name) <= 2 || (!lower.empty() && name.starts_with(lower))) {
      out.push_back(name);
    }
  }
  return out;
}

std::string UnknownCommandMessage(const Command& cmd, std::string_view typed) {
  std::string msg =
      "unknown command " + support::Quote(typed) + " for " + support::Quote(cmd.Path());
  const auto suggestions = SuggestCommands(cmd, typed);
  if (!suggestions.empty()) {
    std::vector<std::string> quoted;
    for (const auto& s : suggestions) {
      quoted.push_back(support::Quote(s));
    }
    msg += " — did you mean " + support::Join(quoted, " or ") + "?";
  }
  return msg;
}

}  // namespace kestal::cli
