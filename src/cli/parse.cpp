// Command-line parsing on CLI11. This is the only file that knows CLI11; commands
// declare their flags as data (cli/command.h).
#include "cli/parse.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <map>
#include <ostream>

#include "support/strings.h"

namespace kestal::cli {
namespace {

using support::Quote;

struct CommandState {
  bool help = false;
  bool version = false;
  std::string profile;
  std::vector<std::string> args;
  std::map<std::string, std::string> ints;                // int flags read as text first
  std::map<std::string, std::vector<std::string>> lists;  // list flags, raw values
};

std::string OptionNames(const FlagSpec& f) {
  std::string names;
  if (!f.shorthand.empty()) {
    names = "-" + f.shorthand + ",";
  }
  return names + "--" + f.name;
}

// Builds a flat parser for one command: its flags, the persistent --profile, help,
// the root's --version, and the positional arguments.
void Build(CLI::App& app, Command& cmd, CommandState& cs) {
  app.set_help_flag();
  app.add_flag("-h,--help", cs.help);
  app.add_option("--profile", cs.profile);
  if (cmd.parent == nullptr) {
    app.add_flag("-v,--version", cs.version);
  }
  for (FlagSpec& f : cmd.flags) {
    const std::string names = OptionNames(f);
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, bool>) {
            app.add_flag(names, *target);
          } else if constexpr (std::is_same_v<T, std::string>) {
            app.add_option(names, *target);
          } else if constexpr (std::is_same_v<T, int>) {
            app.add_option(names, cs.ints[f.name]);
          } else {
            app.add_option(names, cs.lists[f.name])
                ->expected(1)
                ->allow_extra_args(false)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
          }
        },
        f.target);
  }
  app.add_option("args", cs.args);
}

// True when the flag token (without a value attached) consumes the next argument.
bool TakesValue(const Command& cmd, std::string_view token) {
  if (token.find('=') != std::string_view::npos) {
    return false;
  }
  std::string_view name;
  if (token.starts_with("--")) {
    name = token.substr(2);
    if (name == "profile") {
      return true;
    }
  } else if (token.size() == 2) {
    name = token.substr(1);
  } else {
    return false;  // "-lnode": the value is attached
  }
  for (const FlagSpec& f : cmd.flags) {
    if (f.name == name || f.shorthand == name) {
      return !std::holds_alternative<bool*>(f.target);
    }
  }
  return false;
}

// Walks the arguments to the deepest command they name, as Go's command finders do:
// words select subcommands until the first word that names none; flag values are skipped.
Command* FindCommand(Command& root, const std::vector<std::string>& args,
                     std::vector<std::string>& rest) {
  Command* cur = &root;
  bool positional_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      rest.push_back(a);
      if (TakesValue(*cur, a) && i + 1 < args.size()) {
        rest.push_back(args[++i]);
      }
      continue;
    }
    if (!positional_seen) {
      if (Command* child = cur->Child(a)) {
        cur = child;
        continue;
      }
      positional_seen = true;
    }
    rest.push_back(a);
  }
  return cur;
}

// pflag's string-slice values: comma-separated, surrounding spaces kept.
void SplitList(const std::vector<std::string>& raw, StringList& out) {
  for (const auto& v : raw) {
    if (v.empty()) {
      continue;
    }
    for (auto& part : support::Split(v, ",")) {
      out.values.push_back(part);
    }
  }
}

Expected<void> ApplyFlags(CLI::App& app, Command& cmd, CommandState& cs, Invocation& inv,
                          std::ostream& err) {
  for (FlagSpec& f : cmd.flags) {
    if (app.get_option("--" + f.name)->count() == 0) {
      continue;
    }
    inv.changed.insert(f.name);
    if (!f.deprecated.empty()) {
      err << "Flag --" << f.name << " has been deprecated, " << f.deprecated << "\n";
    }
    if (auto* target = std::get_if<int*>(&f.target)) {
      const std::string& text = cs.ints[f.name];
      int value = 0;
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc() || ptr != text.data() + text.size()) {
        return Fail("invalid argument " + Quote(text) + " for \"--" + f.name +
                    "\" flag: strconv.ParseInt: parsing " + Quote(text) + ": invalid syntax");
      }
      **target = value;
    } else if (auto* list = std::get_if<StringList*>(&f.target)) {
      SplitList(cs.lists[f.name], **list);
    }
  }
  if (app.get_option("--profile")->count() > 0) {
    inv.changed.insert("profile");
  }
  return {};
}

std::string FirstExtra(const std::string& message) {
  const auto colon = message.find(": ");
  std::string rest = colon == std::string::npos ? message : message.substr(colon + 2);
  const auto sp = rest.find(' ');
  return sp == std::string::npos ? rest : rest.substr(0, sp);
}

Error TranslateParseError(const CLI::ParseError& e) {
  const std::string what = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const std::string extra = FirstExtra(what);
    if (extra.starts_with("--")) {
      return Error("unknown flag: " + extra.substr(0, extra.find('=')));
    }
    if (extra.starts_with("-") && extra.size() > 1) {
      return Error("unknown shorthand flag: '" + extra.substr(1, 1) + "' in " + extra);
    }
    return Error("unknown argument " + Quote(extra));
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    const auto colon = what.find(':');
    return Error("flag needs an argument: " + what.substr(0, colon));
  }
  return Error(what);
}

}  // namespace

Expected<ParseResult> ParseCommandLine(Command& root, const std::vector<std::string>& args,
                                       std::ostream& err) {
  std::vector<std::string> rest;
  Command* cmd = FindCommand(root, args, rest);
  CommandState cs;
  CLI::App app{"", cmd->Name()};
  Build(app, *cmd, cs);
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());  // CLI11 pops from the back
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return Fail(TranslateParseError(e));
  }
  ParseResult result;
  result.command = cmd;
  result.invocation.args = cs.args;
  result.help = cs.help;
  result.version = cs.version;
  result.profile = cs.profile;
  KESTAL_TRY(ApplyFlags(app, *cmd, cs, result.invocation, err), "");
  return result;
}

Expected<void> CheckArgs(const Command& cmd, const std::vector<std::string>& args) {
  const int count = static_cast<int>(args.size());
  switch (cmd.info.args.rule) {
    case ArgRule::kAny:
      return {};
    case ArgRule::kAtMost:
      if (count > cmd.info.args.n) {
        return Fail("accepts at most " + std::to_string(cmd.info.args.n) + " arg(s), received " +
                    std::to_string(count));
      }
      return {};
    case ArgRule::kExactly:
      if (count != cmd.info.args.n) {
        return Fail("accepts " + std::to_string(cmd.info.args.n) + " arg(s), received " +
                    std::to_string(count));
      }
      return {};
  }
  return {};
}

Expected<void> CheckExclusiveGroups(const Command& cmd, const std::set<std::string>& changed) {
  for (const auto& group : cmd.exclusive_groups) {
    std::vector<std::string> set;
    for (const auto& name : group) {
      if (changed.contains(name)) {
        set.push_back(name);
      }
    }
    if (set.size() > 1) {
      std::vector<std::string> sorted_group = group;
      std::sort(sorted_group.begin(), sorted_group.end());
      std::sort(set.begin(), set.end());
      return Fail("if any flags in the group [" + support::Join(sorted_group, " ") +
                  "] are set none of the others can be; [" + support::Join(set, " ") +
                  "] were all set");
    }
  }
  return {};
}

}  // namespace kestal::cli
