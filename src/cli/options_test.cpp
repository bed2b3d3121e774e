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

  explicit Harness(const Register& reg) {
    tree_.root().info = CommandInfo{"kestal", "", "", AnyArgs()};
    reg(tree_, tc_.ctx(), [this](const Opts& opts, Context&) -> Expected<void> {
      got_ = opts;
      return {};
    });
  }

  Expected<void> Run(const std::vector<std::string>& args) {
    std::ostringstream err;
    auto parsed = ParseCommandLine(tree_.root(), args, err);
    warnings_ = err.str();
    if (!parsed) {
      return Fail(parsed.error());
    }
    const Command& cmd = *parsed->command;
    if (!cmd.run) {
      return Fail("no runnable command selected: " + cmd.Path());
    }
    KESTAL_TRY(CheckArgs(cmd, parsed->invocation.args), "");
    KESTAL_TRY(CheckExclusiveGroups(cmd, parsed->invocation.changed), "");
    return cmd.run(parsed->invocation, tc_.ctx());
  }

  [[nodiscard]] const std::optional<Opts>& got() const { return got_; }
  [[nodiscard]] const std::string& warnings() const { return warnings_; }

 private:
  testing::TestContext tc_;
  CommandTree tree_;
  std::optional<Opts> got_;
  std::string warnings_;
};

template <typename Opts>
struct OkCase {
  std::string name;
  std::vector<std::string> args;
  Opts want;
};

struct BadCase {
  std::string name;
  std::vector<std::string> args;
  std::string error;
};

template <typename Opts>
void ExpectParses(const typename Harness<Opts>::Register& reg,
                  const std::vector<OkCase<Opts>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness<Opts> h(reg);
    const auto result = h.Run(c.args);
    ASSERT_TRUE(result.has_value()) << result.error().what();
    ASSERT_TRUE(h.got().has_value());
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
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().what(), c.error);
    EXPECT_FALSE(h.got().has_value());
  }
}

void Publish(CommandTree& tree, const Context&, RunFn<PublishOptions> run) {
  RegisterPublish(tree, std::move(run));
}

TEST(PublishOptionsTest, FlagsFillTheOptions) {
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

void Init(CommandTree& tree, const Context& ctx, RunFn<InitOptions> run) {
  RegisterInit(tree, ctx, std::move(run));
}

TEST(InitOptionsTest, FlagsFillTheOptions) {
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

TEST(InitOptionsTest, DeprecatedTypeWarns) {
  Harness<InitOptions> h(Init);
  ASSERT_TRUE(h.Run({"init", "--type", "consumer"}).has_value());
  EXPECT_EQ(h.warnings(), "Flag --type has been deprecated, use --mode instead\n");
  Harness<InitOptions> quiet(Init);
  ASSERT_TRUE(quiet.Run({"init", "--mode", "consumer"}).has_value());
  EXPECT_EQ(quiet.warnings(), "");
}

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

TEST(DevOptionsTest, FlagsFillTheOptions) {
  ExpectParses<DevOptions>(Dev, {
                                    {"default port", {"dev"}, {.port = 4242}},
                                    {"port", {"dev", "--port", "8080"}, {.port = 8080}},
                                    {"port zero", {"dev", "--port=0"}, {.port = 0}},
                                });
}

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

// The invite subcommands register under their group.
template <typename Opts>
auto UnderInvite(void (*reg)(CommandTree&, Command&, RunFn<Opts>)) {
  return [reg](CommandTree& tree, const Context&, RunFn<Opts> run) {
    Command& invite = tree.AddParent(nullptr, {"invite", "", "", AnyArgs()});
    reg(tree, invite, std::move(run));
  };
}

TEST(InviteSendOptionsTest, FlagsFillTheOptions) {
  const auto reg = UnderInvite<InviteSendOptions>(RegisterInviteSend);
  ExpectParses<InviteSendOptions>(
      reg, {
               {"email",
                {"invite", "send", "echo", "--email", "a@example.com"},
                {.args = {"echo"}, .email = "a@example.com"}},
               {"org", {"invite", "send", "--org=acme", "echo"}, {.args = {"echo"}, .org = "acme"}},
           });
  ExpectRejected<InviteSendOptions>(
      reg,
      {
          {"no agent", {"invite", "send", "--org", "acme"}, "accepts 1 arg(s), received 0"},
          {"two agents", {"invite", "send", "a", "b"}, "accepts 1 arg(s), received 2"},
          {"missing email", {"invite", "send", "a", "--email"}, "flag needs an argument: --email"},
      });
}

TEST(InviteRevokeOptionsTest, FlagsFillTheOptions) {
  const auto reg = UnderInvite<InviteRevokeOptions>(RegisterInviteRevoke);
  ExpectParses<InviteRevokeOptions>(reg, {
                                             {"email",
                                              {"invite", "revoke", "echo", "--email=b@example.com"},
                                              {.args = {"echo"}, .email = "b@example.com"}},
                                             {"org",
                                              {"invite", "revoke", "echo", "--org", "org-7"},
                                              {.args = {"echo"}, .org = "org-7"}},
                                         });
  ExpectRejected<InviteRevokeOptions>(
      reg,
      {
          {"no agent", {"invite", "revoke"}, "accepts 1 arg(s), received 0"},
          {"unknown flag", {"invite", "revoke", "echo", "--user", "x"}, "unknown flag: --user"},
      });
}

}  // namespace
}  // namespace kestal::cli
