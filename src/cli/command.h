// The command record: use line, help texts, argument rule, flags bound to an options struct.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context.h"
#include "support/error.h"

namespace kestal::cli {

enum class ArgRule { kAny, kAtMost, kExactly };

struct Args {
  ArgRule rule = ArgRule::kAny;
  int n = 0;
};
inline Args AnyArgs() { return {ArgRule::kAny, 0}; }
inline Args MaximumNArgs(int n) { return {ArgRule::kAtMost, n}; }
inline Args ExactArgs(int n) { return {ArgRule::kExactly, n}; }

/// A list flag: repeatable, and one value may hold several comma-separated entries.
struct StringList {
  std::vector<std::string> values;

  bool operator==(const StringList&) const = default;
};

using FlagTarget = std::variant<bool*, std::string*, int*, StringList*>;

struct FlagSpec {
  std::string name;       // without "--"
  std::string shorthand;  // one letter or empty
  std::string usage;
  FlagTarget target;
  std::string default_text;  // as help shows it; empty for the zero value
  std::string deprecated;    // non-empty: hidden from help, warns when used
};

/// What the parser hands a handler besides its bound flags.
struct Invocation {
  std::vector<std::string> args;
  std::set<std::string> changed;  // names of the flags given on the command line
};

struct CommandInfo {
  std::string use;
  std::string short_help;
  std::string long_help;
  Args args;
};

struct Command {
  CommandInfo info;
  std::vector<FlagSpec> flags;
  std::vector<std::vector<std::string>> exclusive_groups;
  std::function<Expected<void>(const Invocation&, Context&)> run;  // empty for a parent
  std::vector<std::unique_ptr<Command>> children;
  Command* parent = nullptr;
  std::shared_ptr<void> options;  // owns the struct the flags point into

  [[nodiscard]] std::string Name() const;
  [[nodiscard]] std::string Path() const;  // "kestal invite send"
  [[nodiscard]] Command* Child(std::string_view name) const;
};

template <typename Opts>
using RunFn = std::function<Expected<void>(const Opts&, Context&)>;

template <typename Opts>
concept HasArgs = requires(Opts o) {
  o.args = std::vector<std::string>{};
};
template <typename Opts>
concept HasChanged = requires(Opts o) {
  o.changed = std::set<std::string>{};
};

/// Binds flags of one command to the fields of its options struct. Defaults are the
/// struct's initial values.
template <typename Opts>
class CommandBuilder {
 public:
  CommandBuilder(Command& cmd, Opts& opts) : cmd_(cmd), opts_(opts) {}

  template <typename T>
  CommandBuilder& Flag(T Opts::*field, std::string name, std::string shorthand, std::string usage) {
    T* target = &(opts_.*field);
    cmd_.flags.push_back(FlagSpec{std::move(name), std::move(shorthand), std::move(usage),
                                  FlagTarget(target), DefaultText(*target), ""});
    return *this;
  }
  /// Marks the flag deprecated: hidden from help, "Flag --x has been deprecated, <note>".
  CommandBuilder& Deprecated(std::string_view name, std::string note) {
    for (auto& f : cmd_.flags) {
      if (f.name == name) {
        f.deprecated = std::move(note);
        break;  // flag names are unique; `note` is gone after the move
      }
    }
    return *this;
  }
  CommandBuilder& MutuallyExclusive(std::vector<std::string> names) {
    cmd_.exclusive_groups.push_back(std::move(names));
    return *this;
  }
  Command& command() { return cmd_; }

 private:
  static std::string DefaultText(bool v) { return v ? "true" : ""; }
  static std::string DefaultText(const std::string& v) { return v; }
  static std::string DefaultText(int v) { return v == 0 ? "" : std::to_string(v); }
  static std::string DefaultText(const StringList&) { return ""; }

  Command& cmd_;
  Opts& opts_;
};

/// The tree every command registers into.
class CommandTree {
 public:
  CommandTree();
  Command& root() { return *root_; }

  /// Adds a runnable command under the parent (nullptr = root).
  template <typename Opts>
  CommandBuilder<Opts> Add(Command* parent, CommandInfo info, RunFn<Opts> run) {
    auto opts = std::make_shared<Opts>();
    Command& cmd = AddCommand(parent, std::move(info));
    cmd.options = opts;
    cmd.run = [opts, run = std::move(run)](const Invocation& inv, Context& ctx) {
      if constexpr (HasArgs<Opts>) {
        opts->args = inv.args;
      }
      if constexpr (HasChanged<Opts>) {
        opts->changed = inv.changed;
      }
      return run(*opts, ctx);
    };
    return CommandBuilder<Opts>(cmd, *opts);
  }

  /// Adds a parent command that only groups subcommands and prints help when run alone.
  Command& AddParent(Command* parent, CommandInfo info);

 private:
  Command& AddCommand(Command* parent, CommandInfo info);
  std::unique_ptr<Command> root_;
};

}  // namespace kestal::cli
