// The command shell: builds the tree, loads .env, parses, runs hooks and the handler,
// and prints the one "Error: ..." line.
#include "cli/root.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <unordered_map>
#include <utility>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/hooks.h"
#include "cli/parse.h"
#include "file_limits.h"
#include "identity/profiles.h"
#include "prompt/console.h"
#include "prompt/terminal.h"
#include "support/fs.h"
#include "support/sgr_filter.h"
#include "support/strings.h"

namespace kestal::cli {
namespace {

constexpr const char* kRootLong = R"(Kestal CLI — build and manage AI agents.

Quick start:
  kestal init my_agent                    Scaffold a new agent (provider) project
  kestal init my_consumer --mode consumer Scaffold a new consumer project
  cd my_agent && kestal login --write-env Authenticate (first time only)
  kestal register                         Register the agent privately and free (recommended first step)
  kestal run                              Start the agent locally
  kestal publish                          Later: make the agent public or set pricing

Authentication & publishing:
  kestal login     Authenticate and store API credentials
  kestal register  Register an agent privately and free (recommended first step)
  kestal publish   Publish an agent — public/private, free/paid (requires prior login)
  kestal logout    Remove stored credentials
  kestal whoami    Show current identity

Dashboard:
  kestal dashboard  Open the agent dashboard)";

void PreRun(const ParseResult& parsed, Context& ctx) {
  if (!parsed.profile.empty()) {
    identity::profiles::SetActiveOverride(ctx, parsed.profile);
  }
  ApplyActiveProfile(ctx);
}

// `kestal help [command...]`: help of the named command.
Expected<void> RunHelp(Command& root, const std::vector<std::string>& words, Context& ctx) {
  Command* cmd = &root;
  for (const auto& w : words) {
    Command* next = cmd->Child(w);
    if (next == nullptr) {
      return Fail(UnknownCommandMessage(*cmd, w));
    }
    cmd = next;
  }
  ctx.io.out << RenderHelp(*cmd);
  return {};
}

Expected<void> Execute(CommandTree& tree, const std::vector<std::string>& args, Context& ctx) {
  KESTAL_TRY_ASSIGN(ParseResult parsed, ParseCommandLine(tree.root(), args, ctx.io.err), "");
  Command& cmd = *parsed.command;
  const auto& positional = parsed.invocation.args;
  if (parsed.help) {
    ctx.io.out << RenderHelp(cmd);
    return {};
  }
  if (parsed.version) {
    ctx.io.out << "kestal version " << ctx.settings.version << "\n";
    return {};
  }
  if (!cmd.run) {
    // A parent (or the root) names no runnable command.
    if (!positional.empty()) {
      if (cmd.parent == nullptr && positional.front() == "help") {
        return RunHelp(tree.root(), {positional.begin() + 1, positional.end()}, ctx);
      }
      return Fail(UnknownCommandMessage(cmd, positional.front()));
    }
    ctx.io.out << RenderHelp(cmd);
    return {};
  }
  KESTAL_TRY(CheckArgs(cmd, positional), "");
  PreRun(parsed, ctx);
  KESTAL_TRY(CheckExclusiveGroups(cmd, parsed.invocation.changed), "");
  const bool notice = cmd.Name() != "upgrade";
  if (notice) {
    StartUpdateCheck(ctx);
  }
  KESTAL_TRY(cmd.run(parsed.invocation, ctx), "");
  if (notice) {
    ShowUpdateNotice(ctx);
  }
  return {};
}

}  // namespace

void loadEnvFile(const std::filesystem::path& path, support::Env& env, std::ostream* warnings) {
  auto content = support::ReadFile(path, file_limits::kEnvFile);
  if (!content) {
    // Missing, unreadable or not a file (a virtualenv directory is often named .env):
    // silent. A file too large to load is named, or its variables would vanish unexplained.
    if (warnings != nullptr && content.error().Is(ErrorKind::kFileTooLarge)) {
      *warnings << "Warning: " << content.error().what() << "; .env not loaded\n";
    }
    return;
  }
  std::string text = support::ReplaceAll(*content, "\r\n", "\n");
  text = support::ReplaceAll(text, "\r", "\n");
  // The value each name ends with is decided first and the environment changed once:
  // one change per line copied the whole environment every time.
  constexpr size_t kKept = static_cast<size_t>(-1);  // already non-empty in the environment
  std::unordered_map<std::string, size_t> slot;      // name -> index in updates, or kKept
  std::vector<std::pair<std::string, std::string>> updates;
  for (const auto& raw : support::Split(text, "\n")) {
    const std::string_view line = support::TrimSpace(raw);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    const std::string_view name = support::TrimSpace(line.substr(0, eq));
    const std::string_view value = support::TrimSpace(line.substr(eq + 1));
    if (!support::IsSettable(name, value)) {
      continue;  // setting it would fail, and failures are ignored
    }
    auto [it, first] = slot.try_emplace(std::string(name), kKept);
    if (first) {
      if (!env.Get(name).empty()) {
        continue;
      }
      it->second = updates.size();
      updates.emplace_back(name, value);
    } else if (it->second != kKept && updates[it->second].second.empty()) {
      updates[it->second].second = value;  // a variable still empty takes a later value
    }
  }
  env.SetAll(updates);
}

Expected<std::filesystem::path> mustCwd(const Context& ctx) {
  if (ctx.dirs.cwd.empty()) {
    std::string line = "could not get working directory: " + ctx.dirs.cwd_error;
    return Fail(Error::WithDetail(line, NoWorkingDirectory{line}));
  }
  return ctx.dirs.cwd;
}

int Main(const std::vector<std::string>& args, Context& ctx) {
  CommandTree tree;
  tree.root().info = CommandInfo{"kestal", "Kestal CLI", kRootLong, AnyArgs()};
  RegisterAll(tree, ctx);  // the deploy command loads plugins while it registers
  if (!ctx.dirs.cwd.empty()) {
    loadEnvFile(ctx.dirs.cwd / ".env", ctx.env, &ctx.io.err);
  }
  ctx.dirs = DirsFromEnv(ctx.env, ctx.dirs);
  ctx.origins = OriginsFromEnv(ctx.env);
  // NO_COLOR and dumb terminals: every colour and bold sequence is left out on the way
  // to the streams, wherever it was written.
  std::optional<support::ScopedSgrFilter> plain_out;
  std::optional<support::ScopedSgrFilter> plain_err;
  if (prompt::colorDisabled(ctx)) {
    plain_out.emplace(ctx.io.out);
    plain_err.emplace(ctx.io.err);
  }
  auto result = Execute(tree, args, ctx);
  if (!result) {
    ctx.io.out.flush();
    if (result.error().Find<prompt::Interrupted>() != nullptr) {
      return 1;  // Ctrl-C at a prompt: the prompt has put the terminal back
    }
    if (const auto* no_cwd = result.error().Find<NoWorkingDirectory>()) {
      ctx.io.err << no_cwd->line << "\n";
      ctx.io.err.flush();
      return 1;
    }
    ctx.io.err << "Error: " << result.error().what() << "\n";
    ctx.io.err.flush();
    return 1;
  }
  ctx.io.out.flush();
  return 0;
}

}  // namespace kestal::cli
