// Command-line parsing in the conventions of Go command-line tools: flags and positional
// arguments may be mixed, "--" ends the flags, "--name=value" and "-n=value" attach a value
// (an empty one too), "-nvalue" attaches it to a shorthand, boolean shorthands combine
// ("-yl python"), a repeated flag's last value wins and list flags accumulate.
// Commands declare their flags as data (cli/command.h); this is the one place that reads them.
#include "cli/parse.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <ostream>

#include "support/strings.h"

namespace kestal::cli {
namespace {

using support::Quote;

bool IsBool(const FlagSpec& f) { return std::holds_alternative<bool*>(f.target); }

// The flags one command accepts: its own, then the shell's (-h/--help, the persistent
// --profile and, on the root, -v/--version) bound into the parse result.
class FlagSet {
 public:
  FlagSet(Command& cmd, ParseResult& result) {
    shell_.push_back(FlagSpec{"help", "h", "", &result.help, "", ""});
    shell_.push_back(FlagSpec{"profile", "", "", &result.profile, "", ""});
    if (cmd.parent == nullptr) {
      shell_.push_back(FlagSpec{"version", "v", "", &result.version, "", ""});
    }
    for (FlagSpec& f : cmd.flags) {
      all_.push_back(&f);
    }
    for (FlagSpec& f : shell_) {
      all_.push_back(&f);
    }
  }
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  [[nodiscard]] FlagSpec* Long(std::string_view name) const {
    const auto it =
        std::find_if(all_.begin(), all_.end(), [&](const FlagSpec* f) { return f->name == name; });
    return it == all_.end() ? nullptr : *it;
  }
  [[nodiscard]] FlagSpec* Short(char c) const {
    const auto it = std::find_if(all_.begin(), all_.end(), [&](const FlagSpec* f) {
      return f->shorthand.size() == 1 && f->shorthand[0] == c;
    });
    return it == all_.end() ? nullptr : *it;
  }

 private:
  std::vector<FlagSpec> shell_;
  std::vector<FlagSpec*> all_;
};

using SetFn = std::function<Expected<void>(FlagSpec&, std::string_view)>;

// "-x…" or "--x…"; a lone "-" and the empty string are positional, "--" is handled apart.
bool IsFlagToken(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// "--name", "--name=value" (the value may be empty), or "--name value" for a non-boolean.
Expected<void> ScanLong(const FlagSet& flags, const std::vector<std::string>& args, size_t& i,
                        const SetFn& set) {
  const std::string& token = args[i++];
  const std::string_view body = std::string_view(token).substr(2);
  if (body.empty() || body[0] == '-' || body[0] == '=') {
    return Fail("bad flag syntax: " + token);
  }
  const size_t eq = body.find('=');
  const std::string_view name = body.substr(0, eq);
  FlagSpec* f = flags.Long(name);
  if (f == nullptr) {
    return Fail("unknown flag: --" + std::string(name));
  }
  if (eq != std::string_view::npos) {
    return set(*f, body.substr(eq + 1));
  }
  if (IsBool(*f)) {
    return set(*f, "true");
  }
  if (i < args.size()) {
    return set(*f, args[i++]);
  }
  return Fail("flag needs an argument: --" + f->name);
}

// One or more shorthands in one token: "-y", "-yl python", "-lnode", "-l=node", "-l=".
Expected<void> ScanShort(const FlagSet& flags, const std::vector<std::string>& args, size_t& i,
                         const SetFn& set) {
  std::string_view shorts = std::string_view(args[i++]).substr(1);
  while (!shorts.empty()) {
    FlagSpec* f = flags.Short(shorts[0]);
    if (f == nullptr) {
      return Fail("unknown shorthand flag: '" + std::string(1, shorts[0]) + "' in -" +
                  std::string(shorts));
    }
    if (shorts.size() > 1 && shorts[1] == '=') {
      return set(*f, shorts.substr(2));
    }
    if (IsBool(*f)) {
      KESTAL_TRY(set(*f, "true"), "");
      shorts.remove_prefix(1);
      continue;
    }
    if (shorts.size() > 1) {
      return set(*f, shorts.substr(1));
    }
    if (i < args.size()) {
      return set(*f, args[i++]);
    }
    return Fail("flag needs an argument: --" + f->name);
  }
  return {};
}

// Reads the flag token at args[i] and its value, if the value is the next argument;
// `i` ends after what was read.
Expected<void> ScanFlag(const FlagSet& flags, const std::vector<std::string>& args, size_t& i,
                        const SetFn& set) {
  return args[i].starts_with("--") ? ScanLong(flags, args, i, set) : ScanShort(flags, args, i, set);
}

// Walks the arguments to the deepest command they name, as Go's command finders do:
// words select subcommands until the first word that names none; flag values are skipped
// by the same reading the parser does. Everything but the command words goes to `rest`.
Command* FindCommand(Command& root, const std::vector<std::string>& args,
                     std::vector<std::string>& rest) {
  Command* cur = &root;
  bool positional_seen = false;
  for (size_t i = 0; i < args.size();) {
    const std::string& a = args[i];
    if (a == "--") {
      rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    if (IsFlagToken(a)) {
      ParseResult scratch;
      const FlagSet flags(*cur, scratch);
      size_t next = i;
      const auto ignore = [](FlagSpec&, std::string_view) -> Expected<void> { return {}; };
      if (!ScanFlag(flags, args, next, ignore)) {
        next = i + 1;  // the parser reports it
      }
      rest.insert(rest.end(), args.begin() + static_cast<long>(i),
                  args.begin() + static_cast<long>(next));
      i = next;
      continue;
    }
    ++i;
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

// The flag as error messages name it: "--port", or "-y, --yes" when it has a shorthand.
std::string DisplayName(const FlagSpec& f) {
  return f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ", --" + f.name;
}

Error InvalidArgument(const FlagSpec& f, std::string_view value, std::string_view parser,
                      std::string_view reason) {
  return Error("invalid argument " + Quote(value) + " for " + Quote(DisplayName(f)) +
               " flag: strconv." + std::string(parser) + ": parsing " + Quote(value) + ": " +
               std::string(reason));
}

// The spellings strconv.ParseBool accepts.
Expected<bool> ParseBool(const FlagSpec& f, std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return Fail(InvalidArgument(f, v, "ParseBool", "invalid syntax"));
}

Expected<int> ParseInt(const FlagSpec& f, std::string_view v) {
  int value = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Fail(InvalidArgument(f, v, "ParseInt", "value out of range"));
  }
  if (ec != std::errc() || ptr != v.data() + v.size()) {
    return Fail(InvalidArgument(f, v, "ParseInt", "invalid syntax"));
  }
  return value;
}

// List values: comma-separated, surrounding spaces kept; an empty value adds nothing.
void AppendList(std::string_view value, StringList& list) {
  if (value.empty()) {
    return;
  }
  for (auto& part : support::Split(value, ",")) {
    list.values.push_back(std::move(part));
  }
}

// Stores one occurrence of a flag: the last value of a single-valued flag wins.
Expected<void> SetFlag(FlagSpec& f, std::string_view value, std::set<std::string>& changed) {
  if (auto* b = std::get_if<bool*>(&f.target)) {
    KESTAL_TRY_ASSIGN(**b, ParseBool(f, value), "");
  } else if (auto* s = std::get_if<std::string*>(&f.target)) {
    **s = std::string(value);
  } else if (auto* n = std::get_if<int*>(&f.target)) {
    KESTAL_TRY_ASSIGN(**n, ParseInt(f, value), "");
  } else {
    AppendList(value, *std::get<StringList*>(f.target));
  }
  changed.insert(f.name);
  return {};
}

// Reads every flag of `args` into the command's bound values; the rest are its arguments.
Expected<void> ParseFlags(const FlagSet& flags, const std::vector<std::string>& args,
                          Invocation& inv) {
  const SetFn set = [&](FlagSpec& f, std::string_view value) {
    return SetFlag(f, value, inv.changed);
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& a = args[i];
    if (a == "--") {
      inv.args.insert(inv.args.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (!IsFlagToken(a)) {
      inv.args.push_back(a);
      ++i;
      continue;
    }
    KESTAL_TRY(ScanFlag(flags, args, i, set), "");
  }
  return {};
}

void WarnDeprecated(const Command& cmd, const std::set<std::string>& changed, std::ostream& err) {
  for (const FlagSpec& f : cmd.flags) {
    if (!f.deprecated.empty() && changed.contains(f.name)) {
      err << "Flag --" << f.name << " has been deprecated, " << f.deprecated << "\n";
    }
  }
}

}  // namespace

Expected<ParseResult> ParseCommandLine(Command& root, const std::vector<std::string>& args,
                                       std::ostream& err) {
  std::vector<std::string> rest;
  ParseResult result;
  result.command = FindCommand(root, args, rest);
  {
    const FlagSet flags(*result.command, result);
    KESTAL_TRY(ParseFlags(flags, rest, result.invocation), "");
  }
  // Only the command's own flags and --profile count as given; help and version end the run.
  result.invocation.changed.erase("help");
  result.invocation.changed.erase("version");
  WarnDeprecated(*result.command, result.invocation.changed, err);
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
