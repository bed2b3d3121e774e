// Flag-to-options parsing of each command: the command is registered with a run function that
// records the options it receives, and argument vectors go through the real parser and checks.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>

#include "cli/commands.h"
#include "cli/parse.h"
#include "testing/test_context.h"

namespace kestal::cli {
namespace {

// One registration of one command; parses and runs like the shell, minus the root hooks.
template <typename Opts>
class Harness {
 public:
  using Register = std::function<void(CommandTree&, const Context&, RunFn<Opts>)>;

  // The registered callback captures `this`, so a harness has to stay at the address where it was
  // built for as long as its tree can run commands. It copies the options into `got_` and reports
  // success, so any error that Run returns comes from a stage before the callback.
  explicit Harness(const Register& reg) {
    tree_.root().info = CommandInfo{"kestal", "", "", AnyArgs()};
    reg(tree_, tc_.ctx(), [this](const Opts& opts, Context&) -> Expected<void> {
      got_ = opts;
      return {};
    });
  }

  // Takes one argument vector through parsing, the argument count check, the exclusive group check
  // and then the command, returning the first error. Use a new harness for each vector: SetFlag
  // writes through pointers held by the flag specs, list flags append to what is there, and
  // neither those values nor `got_` are reset here.
  Expected<void> Run(const std::vector<std::string>& args) {
    std::ostringstream err;
    auto parsed = ParseCommandLine(tree_.root(), args, err);
    // Copied before the error check, so the text is kept on both outcomes. ParseCommandLine writes
    // deprecation warnings only after all flags have parsed, so a vector with a bad flag value
    // leaves this empty.
    warnings_ = err.str();
    if (!parsed) {
      return Fail(parsed.error());
    }
    // The parse result points at a command owned by `tree_`; the reference stays usable because
    // the tree is a member and outlives this call.
    const Command& cmd = *parsed->command;
    // FindCommand returns the deepest command that the words name, which is the root itself when
    // the first word names no child. This check turns such a selection into an error instead of a
    // call to an empty run function.
    if (!cmd.run) {
      return Fail("no runnable command selected: " + cmd.Path());
    }
    // The count check comes first, so a vector that breaks both rules reports the argument count.
    // Both checks need the parsed invocation: positionals are counted after flag values have been
    // taken out, and groups are judged by the names in `changed`.
    KESTAL_TRY(CheckArgs(cmd, parsed->invocation.args), "");
    KESTAL_TRY(CheckExclusiveGroups(cmd, parsed->invocation.changed), "");
    return cmd.run(parsed->invocation, tc_.ctx());
  }

  // Empty until the command's run function has been called, which is how the helpers below tell a
  // command that was reached from one that was refused.
  [[nodiscard]] const std::optional<Opts>& got() const { return got_; }
  [[nodiscard]] const std::string& warnings() const { return warnings_; }

 private:
  // Members are destroyed in reverse order, so the context declared first outlives the tree whose
  // registration received it. Keep it above `tree_`.
  testing::TestContext tc_;
  CommandTree tree_;
  std::optional<Opts> got_;
  std::string warnings_;
};

// `want` is compared as a whole. Fields that a case leaves out keep their default values, so each
// case also checks that its flags touched nothing else.
template <typename Opts>
struct OkCase {
  std::string name;
  std::vector<std::string> args;
  Opts want;
};

struct BadCase {
  std::string name;
  std::vector<std::string> args;
  // The complete message, compared for equality and not as a substring; rewording an error in the
  // parser or the checks means changing it here too.
  std::string error;
};

// Builds a new harness for every case, so flag values and captured options cannot leak from one
// case to the next. A failed ASSERT returns from this helper and skips its remaining cases, but
// the calling test goes on; a failed EXPECT moves on to the next case.
template <typename Opts>
void ExpectParses(const typename Harness<Opts>::Register& reg,
                  const std::vector<OkCase<Opts>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness<Opts> h(reg);
    const auto result = h.Run(c.args);
    ASSERT_TRUE(result.has_value()) << result.error().what();
    // Must come before the dereference below: success from Run alone does not prove that the
    // callback filled the optional.
    ASSERT_TRUE(h.got().has_value());
    // Needs only an equality operator on the options type. On a mismatch the output gives the case
    // name from the trace, not the field that differs.
    EXPECT_TRUE(*h.got() == c.want);
  }
}

// Bad input fails with the parser's message and never reaches the command's behaviour.
template <typename Opts>
void ExpectRejected(const typename Harness<Opts>::Register& reg,
                    const std::vector<BadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness<Opts> h(reg);
    const auto result = h.Run(c.args);
    // Has to be an ASSERT, because the next line reads the error, which exists only when Run
    // failed.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().what(), c.error);
    // Shows that the failure came before the command's run function, since the callback would have
    // stored the options.
    EXPECT_FALSE(h.got().has_value());
  }
}

// Adapts the registration function to the signature Harness expects by dropping the context it
// does not take. The similar wrappers below do the same for their commands.
void Publish(CommandTree& tree, const Context&, RunFn<PublishOptions> run) {
  RegisterPublish(tree, std::move(run));
}

// `changed` holds the long names of the flags given, whatever their values. It is what separates
// an explicit zero, empty or false value from an omitted flag: `--free-minutes 0` leaves the
// number at its default yet adds "free-minutes". Prices are compared as text, so "0.10" keeps its
// trailing zero.
TEST(PublishOptionsTest, FlagsFillTheOptions) {
  // For `--price=`, ScanLong finds the equals sign after the name and passes on the empty
  // remainder, so SetFlag stores an empty string and still records "price". For
  // `--accept-terms=false`, ParseBool yields false, which equals the default, and again only
  // `changed` shows that the flag was there.
  ExpectParses<PublishOptions>(
      Publish,
      {
          {"defaults", {"publish"}, {}},
          {"path and listing",
           {"publish", "./agent", "--listing", "public", "--billing-mode=free"},
           {.args = {"./agent"},
            .listing = "public",
            .billing_mode = "free",
            .changed = {"listing", "billing-mode"}}},
          {"key from stdin and terms",
           {"publish", "--api-key-stdin", "--accept-terms", "--org-name", "Acme Labs"},
           {.api_key_stdin = true,
            .accept_terms = true,
            .org_name = "Acme Labs",
            .changed = {"api-key-stdin", "accept-terms", "org-name"}}},
          {"prices and free allowances",
           {"publish", "--api-key", "k-1", "--billing-mode", "paid", "--price", "0.25",
            "--price-per-task=0.10", "--price-per-minute", "1.5", "--free-units", "3",
            "--free-tasks=10", "--free-minutes", "0"},
           {.api_key = "k-1",
            .billing_mode = "paid",
            .price = "0.25",
            .price_per_task = "0.10",
            .price_per_minute = "1.5",
            .free_units = 3,
            .free_tasks = 10,
            .changed = {"api-key", "billing-mode", "price", "price-per-task", "price-per-minute",
                        "free-units", "free-tasks", "free-minutes"}}},
          {"an empty price is still given", {"publish", "--price="}, {.changed = {"price"}}},
          {"bool flag with explicit false",
           {"publish", "--accept-terms=false"},
           {.changed = {"accept-terms"}}},
      });
}

// Two paths parse without trouble and fail in CheckArgs; the other cases fail in the parser. Names
// must match in full, so `--pricing` is not taken for `--price`. The bad boolean needs the equals
// form: in `--accept-terms yes` the flag would be set to true and "yes" would become a positional
// argument.
TEST(PublishOptionsTest, BadInputIsRejected) {
  ExpectRejected<PublishOptions>(
      Publish,
      {
          {"two paths", {"publish", "a", "b"}, "accepts at most 1 arg(s), received 2"},
          {"unknown flag", {"publish", "--pricing", "1"}, "unknown flag: --pricing"},
          {"missing value", {"publish", "--listing"}, "flag needs an argument: --listing"},
          {"non-numeric allowance",
           {"publish", "--free-tasks", "ten"},
           R"(invalid argument "ten" for "--free-tasks" flag: strconv.ParseInt: parsing "ten": invalid syntax)"},
          {"bad bool",
           {"publish", "--accept-terms=yes"},
           R"(invalid argument "yes" for "--accept-terms" flag: strconv.ParseBool: parsing "yes": invalid syntax)"},
      });
}

// Unlike the other wrappers, this one passes the context on, because RegisterInit takes it.
void Init(CommandTree& tree, const Context& ctx, RunFn<InitOptions> run) {
  RegisterInit(tree, ctx, std::move(run));
}

// Shorthands are recorded under their long names, so `-y` adds "yes" to `changed`. In `-lpython`,
// ScanShort matches "l", sees that it is not boolean and takes the remaining "python" as the
// value.
TEST(InitOptionsTest, FlagsFillTheOptions) {
  // A list flag splits each value on commas and appends it to the earlier ones: "echo,summarize"
  // gives two entries and the later "translate" makes three, in the order given. The deprecated
  // `-t` fills `type` and leaves `mode` alone.
  ExpectParses<InitOptions>(
      Init, {
                {"defaults", {"init"}, {}},
                {"shorthands",
                 {"init", "my_agent", "-y", "-l", "node", "-m", "consumer"},
                 {.args = {"my_agent"},
                  .yes = true,
                  .language = "node",
                  .mode = "consumer",
                  .changed = {"yes", "language", "mode"}}},
                {"attached shorthand values",
                 {"init", "-lpython", "-mprovider"},
                 {.language = "python", .mode = "provider", .changed = {"language", "mode"}}},
                {"webapp agents repeat and split on commas",
                 {"init", "site", "--mode", "webapp", "--agent", "echo,summarize",
                  "--agent=translate", "--kestal-base-url", "https://assets.example.com",
                  "--backend-url", "http://127.0.0.1:9000"},
                 {.args = {"site"},
                  .mode = "webapp",
                  .agent = {{"echo", "summarize", "translate"}},
                  .kestal_base_url = "https://assets.example.com",
                  .backend_url = "http://127.0.0.1:9000",
                  .changed = {"mode", "agent", "kestal-base-url", "backend-url"}}},
                {"deprecated type still lands in its field",
                 {"init", "-t", "consumer"},
                 {.type = "consumer", .changed = {"type"}}},
            });
}

// The warning is written only when the deprecated flag was given, not because the command declares
// it; the second harness shows the quiet case. The line is built from the flag's long name and its
// deprecation text, and the trailing newline is part of the comparison.
TEST(InitOptionsTest, DeprecatedTypeWarns) {
  Harness<InitOptions> h(Init);
  ASSERT_TRUE(h.Run({"init", "--type", "consumer"}).has_value());
  EXPECT_EQ(h.warnings(), "Flag --type has been deprecated, use --mode instead\n");
  Harness<InitOptions> quiet(Init);
  ASSERT_TRUE(quiet.Run({"init", "--mode", "consumer"}).has_value());
  EXPECT_EQ(quiet.warnings(), "");
}

// The two kinds of message name a flag differently. A bad value uses DisplayName, which gives "-y,
// --yes" for a flag with a shorthand, while a missing value names just the long form, as with
// `--mode`.
TEST(InitOptionsTest, BadInputIsRejected) {
  ExpectRejected<InitOptions>(
      Init,
      {
          {"two names", {"init", "a", "b"}, "accepts at most 1 arg(s), received 2"},
          {"unknown shorthand", {"init", "-x"}, "unknown shorthand flag: 'x' in -x"},
          {"missing mode", {"init", "--mode"}, "flag needs an argument: --mode"},
          {"bad yes",
           {"init", "--yes=maybe"},
           R"(invalid argument "maybe" for "-y, --yes" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      });
}

void Login(CommandTree& tree, const Context&, RunFn<LoginOptions> run) {
  RegisterLogin(tree, std::move(run));
}

// `--no-write-env` is a flag with a field of its own, not a negation the parser derives from
// `--write-env`, so `write_env` stays at its default in that case. The defaults case compares with
// a default-constructed LoginOptions, including its provider.
TEST(LoginOptionsTest, FlagsFillTheOptions) {
  ExpectParses<LoginOptions>(
      Login, {
                 {"defaults keep the kestal provider", {"login"}, {}},
                 {"instance and opt-out",
                  {"login", "https://agents.example.com", "--no-write-env"},
                  {.args = {"https://agents.example.com"},
                   .no_write_env = true,
                   .changed = {"no-write-env"}}},
                 {"key into a directory",
                  {"login", "--api-key", "sk-1", "--write-env", "--dir", "./my_agent"},
                  {.api_key = "sk-1",
                   .write_env = true,
                   .dir = "./my_agent",
                   .changed = {"api-key", "write-env", "dir"}}},
                 {"partner provider and key from stdin",
                  {"login", "--provider=netlify", "--api-key-stdin"},
                  {.api_key_stdin = true,
                   .provider = "netlify",
                   .changed = {"provider", "api-key-stdin"}}},
             });
}

// The first case parses and passes the count check, then fails in CheckExclusiveGroups. That
// function sorts both lists, so the names appear alphabetically whatever order they were declared
// or typed in. It looks at `changed` and not at values, so `--write-env=false --no-write-env`
// breaks the same rule.
TEST(LoginOptionsTest, BadInputIsRejected) {
  ExpectRejected<LoginOptions>(
      Login,
      {
          {"both env flags",
           {"login", "--write-env", "--no-write-env"},
           "if any flags in the group [no-write-env write-env] are set none of the others can "
           "be; [no-write-env write-env] were all set"},
          {"two instances", {"login", "a", "b"}, "accepts at most 1 arg(s), received 2"},
          {"missing provider", {"login", "--provider"}, "flag needs an argument: --provider"},
          {"unknown flag", {"login", "--token", "x"}, "unknown flag: --token"},
      });
}

void Deploy(CommandTree& tree, const Context&, RunFn<DeployOptions> run) {
  RegisterDeploy(tree, std::move(run));
}

// ScanLong splits at the first equals sign only. In `--card-path=t=./t.json` the name ends there
// and the value is "t=./t.json", with its own equals sign intact. Values are then split on commas
// alone, so the first occurrence gives two entries and this one gives the third.
TEST(DeployOptionsTest, FlagsFillTheOptions) {
  ExpectParses<DeployOptions>(
      Deploy,
      {
          {"defaults", {"deploy"}, {}},
          {"target", {"deploy", "vercel"}, {.args = {"vercel"}}},
          {"list", {"deploy", "--list"}, {.list = true}},
          {"card overrides repeat and split on commas",
           {"deploy", "cloudflare", "--no-card-update", "--card-path",
            "echo=../echo/agent-card.json,sum=../sum/card.json", "--card-path=t=./t.json"},
           {.args = {"cloudflare"},
            .no_card_update = true,
            .card_path = {{"echo=../echo/agent-card.json", "sum=../sum/card.json", "t=./t.json"}}}},
      });
}

// As with other boolean flags, `--list` never takes the next word as its value, so "all" must be
// attached to reach ParseBool.
TEST(DeployOptionsTest, BadInputIsRejected) {
  ExpectRejected<DeployOptions>(
      Deploy,
      {
          {"two targets", {"deploy", "vercel", "netlify"}, "accepts at most 1 arg(s), received 2"},
          {"missing card path", {"deploy", "--card-path"}, "flag needs an argument: --card-path"},
          {"bad list value",
           {"deploy", "--list=all"},
           R"(invalid argument "all" for "--list" flag: strconv.ParseBool: parsing "all": invalid syntax)"},
      });
}

void Dev(CommandTree& tree, const Context&, RunFn<DevOptions> run) {
  RegisterDev(tree, std::move(run));
}

// Zero is a value like any other to the parser: `--port=0` must replace the default 4242 and not
// fall back to it.
TEST(DevOptionsTest, FlagsFillTheOptions) {
  ExpectParses<DevOptions>(Dev, {
                                    {"default port", {"dev"}, {.port = 4242}},
                                    {"port", {"dev", "--port", "8080"}, {.port = 8080}},
                                    {"port zero", {"dev", "--port=0"}, {.port = 0}},
                                });
}

// ParseInt reads into an int and tells two failures apart: "http" has no digits and is invalid
// syntax, while 99999999999 is well formed but too large for a 32-bit int. The limit is that of
// the type, not of port numbers, so 70000 would pass ParseInt.
TEST(DevOptionsTest, BadInputIsRejected) {
  ExpectRejected<DevOptions>(
      Dev,
      {
          {"word",
           {"dev", "--port", "http"},
           R"(invalid argument "http" for "--port" flag: strconv.ParseInt: parsing "http": invalid syntax)"},
          {"out of range",
           {"dev", "--port=99999999999"},
           R"(invalid argument "99999999999" for "--port" flag: strconv.ParseInt: parsing "99999999999": value out of range)"},
          {"missing", {"dev", "--port"}, "flag needs an argument: --port"},
      });
}

// Subcommands register under their group.
template <typename Opts>
auto UnderGroup(std::string group, void (*reg)(CommandTree&, Command&, RunFn<Opts>)) {
  // The returned function is called once for each harness, so it keeps its own copy of the group
  // name and copies it on every call; moving it out would leave later cases with an unnamed group.
  return [group = std::move(group), reg](CommandTree& tree, const Context&, RunFn<Opts> run) {
    // The parent must exist before the subcommand is registered under it. FindCommand then steps
    // from the root to "invite" to "send", and only the words after those become arguments.
    Command& parent = tree.AddParent(nullptr, {group, "", "", AnyArgs()});
    reg(tree, parent, std::move(run));
  };
}

// Flags and positionals may come in either order: in `--org=acme echo`, the flag is read with the
// flags of `send`, and "echo" is still the first argument.
TEST(InviteSendOptionsTest, FlagsFillTheOptions) {
  const auto reg = UnderGroup<InviteSendOptions>("invite", RegisterInviteSend);
  ExpectParses<InviteSendOptions>(
      reg, {
               {"email",
                {"invite", "send", "echo", "--email", "a@example.com"},
                {.args = {"echo"}, .email = "a@example.com"}},
               {"org", {"invite", "send", "--org=acme", "echo"}, {.args = {"echo"}, .org = "acme"}},
           });
  // In the first case "acme" is consumed as the value of `--org`, which leaves no positional
  // argument. The last case has its one agent but fails earlier, in the parser.
  ExpectRejected<InviteSendOptions>(
      reg,
      {
          {"no agent", {"invite", "send", "--org", "acme"}, "accepts 1 arg(s), received 0"},
          {"two agents", {"invite", "send", "a", "b"}, "accepts 1 arg(s), received 2"},
          {"missing email", {"invite", "send", "a", "--email"}, "flag needs an argument: --email"},
      });
}

TEST(InviteRevokeOptionsTest, FlagsFillTheOptions) {
  const auto reg = UnderGroup<InviteRevokeOptions>("invite", RegisterInviteRevoke);
  ExpectParses<InviteRevokeOptions>(reg, {
                                             {"email",
                                              {"invite", "revoke", "echo", "--email=b@example.com"},
                                              {.args = {"echo"}, .email = "b@example.com"}},
                                             {"org",
                                              {"invite", "revoke", "echo", "--org", "org-7"},
                                              {.args = {"echo"}, .org = "org-7"}},
                                         });
  // FindCommand also meets the unknown `--user`, but it ignores the failure and steps over one
  // token; the error comes from ParseFlags, which reads the remaining tokens again.
  ExpectRejected<InviteRevokeOptions>(
      reg,
      {
          {"no agent", {"invite", "revoke"}, "accepts 1 arg(s), received 0"},
          {"unknown flag", {"invite", "revoke", "echo", "--user", "x"}, "unknown flag: --user"},
      });
}

void RegisterCmd(CommandTree& tree, const Context&, RunFn<RegisterOptions> run) {
  RegisterRegister(tree, std::move(run));
}

// Flags are looked up in the selected command and the few shell flags, so `--listing`, which
// publish accepts, is unknown to register.
TEST(RegisterOptionsTest, FlagsFillTheOptions) {
  ExpectParses<RegisterOptions>(RegisterCmd,
                                {
                                    {"defaults", {"register"}, {}},
                                    {"path, key and organization",
                                     {"register", "./agent", "--api-key=k-2", "--org-name", "Acme"},
                                     {.args = {"./agent"},
                                      .api_key = "k-2",
                                      .org_name = "Acme",
                                      .changed = {"api-key", "org-name"}}},
                                    {"key from stdin",
                                     {"register", "--api-key-stdin"},
                                     {.api_key_stdin = true, .changed = {"api-key-stdin"}}},
                                });
  ExpectRejected<RegisterOptions>(
      RegisterCmd,
      {
          {"two paths", {"register", "a", "b"}, "accepts at most 1 arg(s), received 2"},
          {"missing org", {"register", "--org-name"}, "flag needs an argument: --org-name"},
          {"unknown flag", {"register", "--listing", "public"}, "unknown flag: --listing"},
      });
}

void Logout(CommandTree& tree, const Context&, RunFn<LogoutOptions> run) {
  RegisterLogout(tree, std::move(run));
}

// The default is written out here, so this case fails if the provider used without a flag stops
// being "kestal".
TEST(LogoutOptionsTest, FlagsFillTheOptions) {
  ExpectParses<LogoutOptions>(
      Logout, {
                  {"default provider", {"logout"}, {.provider = "kestal"}},
                  {"partner", {"logout", "--provider", "vercel"}, {.provider = "vercel"}},
              });
  ExpectRejected<LogoutOptions>(
      Logout,
      {{"missing provider", {"logout", "--provider"}, "flag needs an argument: --provider"}});
}

void Whoami(CommandTree& tree, const Context&, RunFn<WhoamiOptions> run) {
  RegisterWhoami(tree, std::move(run));
}

TEST(WhoamiOptionsTest, FlagsFillTheOptions) {
  ExpectParses<WhoamiOptions>(Whoami, {
                                          {"text", {"whoami"}, {.json = false}},
                                          {"json", {"whoami", "--json"}, {.json = true}},
                                      });
  // ParseBool accepts a fixed set of spellings, such as "1", "t" and "true"; "on" is not among
  // them.
  ExpectRejected<WhoamiOptions>(
      Whoami,
      {{"bad json value",
        {"whoami", "--json=on"},
        R"(invalid argument "on" for "--json" flag: strconv.ParseBool: parsing "on": invalid syntax)"},
       {"unknown flag", {"whoami", "--yaml"}, "unknown flag: --yaml"}});
}

void Check(CommandTree& tree, const Context&, RunFn<CheckOptions> run) {
  RegisterCheck(tree, std::move(run));
}

void Dashboard(CommandTree& tree, const Context&, RunFn<DashboardOptions> run) {
  RegisterDashboard(tree, std::move(run));
}

// Commands that read only their positional arguments, each with its own argument rule.
TEST(PositionalOptionsTest, ArgumentsReachTheCommand) {
  struct Entry {
    std::string name;
    typename Harness<PositionalOptions>::Register reg;
    std::vector<OkCase<PositionalOptions>> ok;
    std::vector<BadCase> bad;
  };
  // One table serves every command here, which works only while each registration function can be
  // stored as one taking a run function for PositionalOptions. The rules differ: check and
  // dashboard accept at most one argument, rename needs exactly two, and the other commands with a
  // count error need exactly one.
  const std::vector<Entry> commands = {
      {"check",
       Check,
       {{"no path", {"check"}, {}}, {"path", {"check", "card.json"}, {.args = {"card.json"}}}},
       {{"two paths", {"check", "a", "b"}, "accepts at most 1 arg(s), received 2"},
        {"flag", {"check", "--strict"}, "unknown flag: --strict"}}},
      {"dashboard",
       Dashboard,
       {{"no agent", {"dashboard"}, {}}, {"agent", {"dashboard", "echo"}, {.args = {"echo"}}}},
       {{"two agents", {"dashboard", "a", "b"}, "accepts at most 1 arg(s), received 2"}}},
      {"invite list",
       UnderGroup<InviteListOptions>("invite", RegisterInviteList),
       {{"agent", {"invite", "list", "echo"}, {.args = {"echo"}}}},
       {{"no agent", {"invite", "list"}, "accepts 1 arg(s), received 0"}}},
      {"invite accept",
       UnderGroup<InviteAcceptOptions>("invite", RegisterInviteAccept),
       {{"token", {"invite", "accept", "tok-1"}, {.args = {"tok-1"}}}},
       {{"two tokens", {"invite", "accept", "a", "b"}, "accepts 1 arg(s), received 2"}}},
      {"invite grants",
       UnderGroup<InviteGrantsOptions>("invite", RegisterInviteGrants),
       {{"agent", {"invite", "grants", "echo"}, {.args = {"echo"}}}},
       {{"no agent", {"invite", "grants"}, "accepts 1 arg(s), received 0"}}},
      {"profile list",
       UnderGroup<ProfileListOptions>("profile", RegisterProfileList),
       {{"plain", {"profile", "list"}, {}}},
       {{"flag", {"profile", "list", "--all"}, "unknown flag: --all"}}},
      {"profile use",
       UnderGroup<ProfileUseOptions>("profile", RegisterProfileUse),
       {{"name", {"profile", "use", "acme"}, {.args = {"acme"}}}},
       {{"no name", {"profile", "use"}, "accepts 1 arg(s), received 0"}}},
      {"profile rename",
       UnderGroup<ProfileRenameOptions>("profile", RegisterProfileRename),
       {{"old and new", {"profile", "rename", "a", "b"}, {.args = {"a", "b"}}}},
       {{"one name", {"profile", "rename", "a"}, "accepts 2 arg(s), received 1"}}},
      {"profile remove",
       UnderGroup<ProfileRemoveOptions>("profile", RegisterProfileRemove),
       {{"name", {"profile", "remove", "acme"}, {.args = {"acme"}}}},
       {{"two names", {"profile", "remove", "a", "b"}, "accepts 1 arg(s), received 2"}}},
  };
  for (const auto& c : commands) {
    // This trace nests with the one inside the helpers, so a failure names both the command and
    // the case.
    SCOPED_TRACE(c.name);
    ExpectParses<PositionalOptions>(c.reg, c.ok);
    ExpectRejected<PositionalOptions>(c.reg, c.bad);
  }
}

void RunCmd(CommandTree& tree, const Context&, RunFn<RunOptions> run) {
  RegisterRun(tree, std::move(run));
}
void Upgrade(CommandTree& tree, const Context&, RunFn<UpgradeOptions> run) {
  RegisterUpgrade(tree, std::move(run));
}
void Version(CommandTree& tree, const Context&, RunFn<VersionOptions> run) {
  RegisterVersion(tree, std::move(run));
}

// Commands without flags: they run, and a flag is refused before they do.
TEST(NoOptionsTest, RunsAndRefusesFlags) {
  // The names double as the command words in the argument vectors below, so each must equal the
  // name its command registers under.
  const std::vector<std::pair<std::string, typename Harness<NoOptions>::Register>> commands = {
      {"run", RunCmd}, {"upgrade", Upgrade}, {"version", Version}};
  for (const auto& [name, reg] : commands) {
    SCOPED_TRACE(name);
    // With no flags to compare, the useful part is the helper's check that the options were
    // captured, which shows that the command ran.
    ExpectParses<NoOptions>(reg, {{"plain", {name}, {}}});
    // `--json` is a real flag of whoami, but it is neither declared by these commands nor one of
    // the shell's flags, so the parser refuses it.
    ExpectRejected<NoOptions>(reg, {{"flag", {name, "--json"}, "unknown flag: --json"}});
  }
}

}  // namespace
}  // namespace kestal::cli
