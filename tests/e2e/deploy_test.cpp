// Deploy targets and plugins as a user meets them: manifests in the configuration
// directory, the start-up warning for a broken one, `kestal deploy --list`.
#include <gtest/gtest.h>

#include "harness.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBuiltins =
    "  cloudflare    [builtin]  Cloudflare Pages (direct upload)\n"
    "  netlify       [builtin]  Netlify (zip deploy)\n"
    "  vercel        [builtin]  Vercel (REST file upload + deployment)\n";

class DeployTest : public E2ETest {
 protected:
  void Manifest(const std::string& file, const std::string& yaml,
                const fs::path& config = ".config/kestal") const {
    home_.Write(config / "deploy-targets" / file, yaml);
  }
};

TEST_F(DeployTest, ListWithoutPluginsOrProject) {
  const Outcome o = Run({"deploy", "--list", "ignored-target"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::string("Available deploy targets:\n") + kBuiltins);
  EXPECT_EQ(o.err, "");
}

TEST_F(DeployTest, PluginsJoinTheListAndABrokenOneWarnsOnEveryCommand) {
  Manifest("a.yml", "name: cloudflare\ncommand: ./cf.sh\ndescription: My own Pages upload\n");
  Manifest("b.yml", "name: a-much-longer-name\ncommand: [x]\n");
  Manifest("c.yml", "name: Broken\ncommand: x\n");
  Manifest("d.yml", "name: never\ncommand: x\n");
  Manifest("notes.txt", "not: yaml: at all: [\n");
  const std::string warning =
      "Warning: deploy plugin load: deploy plugin c.yml: plugin manifest name \"Broken\" must "
      "match ^[a-z0-9][a-z0-9_-]*$ (lowercase letters/digits, separated by - or _)\n";

  const Outcome list = Run({"deploy", "--list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "Available deploy targets:\n"
            "  a-much-longer-name  [disk]  \n"
            "  cloudflare    [disk]  My own Pages upload\n"
            "  netlify       [builtin]  Netlify (zip deploy)\n"
            "  vercel        [builtin]  Vercel (REST file upload + deployment)\n");
  EXPECT_EQ(list.err, warning);

  const Outcome version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, warning);
}

TEST_F(DeployTest, ConfigHomeFromXdg) {
  Manifest("site.yaml", "name: site\ncommand: x\ndescription: From XDG\n", "xdg/kestal");
  Manifest("home.yaml", "name: home\ncommand: x\n");
  Invocation inv{{"deploy", "--list"}};
  inv.env["XDG_CONFIG_HOME"] = (home_.path() / "xdg").string();
  const Outcome o = Run(inv);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::string("Available deploy targets:\n") +
                       "  cloudflare    [builtin]  Cloudflare Pages (direct upload)\n"
                       "  netlify       [builtin]  Netlify (zip deploy)\n"
                       "  site          [disk]  From XDG\n"
                       "  vercel        [builtin]  Vercel (REST file upload + deployment)\n");
}

}  // namespace
}  // namespace kestal::e2e
