// The deploy file set: what is collected, under which key, and the link policy.
#include "deploy/files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "deploy/partner_api.h"
#include "testing/temp_dir.h"

namespace kestal::deploy {
namespace {

namespace fs = std::filesystem;

// Exercises the deploy file set on real temporary directories, along with project naming and
// duration text. The fixture builds a fresh proj/web tree for each test; tests add files and
// links, call collectFiles and compare the whole map or the exact error text. The naming and
// duration tests touch no files.
TEST(Slugify, ProjectNames) {
  struct Case {
    const char* dir;
    const char* want;
  };
  // Names go through projectNameFor, so rows with nothing left show the fallback "kestal-app"; the
  // bare slugify call after the loop shows the empty result itself. In "été" just the ASCII "t"
  // survives.
  const Case cases[] = {
      {"My Web.App_2", "my-web-app-2"},
      {"---", "kestal-app"},
      {"été", "t"},
      {"日本語", "kestal-app"},
      {"a -_. b", "a-b"},
      {"a-é-b", "a-b"},
      {"-x-", "x"},
      {"Shop", "shop"},
      {"a__b", "a-b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(projectNameFor(fs::path("/tmp") / c.dir / "web"), c.want) << c.dir;
  }
  EXPECT_EQ(projectNameFor("/tmp/Shop/web/"), "shop");
  EXPECT_EQ(slugify(""), "");
}

class CollectFilesTest : public ::testing::Test {
 protected:
  CollectFilesTest() : web_(dir_.path() / "proj" / "web") { fs::create_directories(web_); }
  void Write(const fs::path& path, const std::string& content) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  // The expected message has the link as walked but the target in canonical form, which can differ
  // when the temporary directory is itself reached through a link.
  std::string Refusal(const std::string& link, const fs::path& target) const {
    return "refusing to upload symlink \"" + (web_ / link).string() + "\": target \"" +
           fs::canonical(target).string() + "\" escapes the deploy directory";
  }

  // Declared before web_, whose initializer uses it; members are initialized in declaration order.
  testing::TempDir dir_;
  fs::path web_;
};

TEST_F(CollectFilesTest, FilesHiddenFilesAndLinksInside) {
  Write(web_ / "index.html", "<h1>");
  Write(web_ / ".env.example", "A=1");
  Write(web_ / "css" / "site.css", "body{}");
  Write(web_ / "empty", "");
  // An empty directory adds no key, since the set holds files alone.
  fs::create_directories(web_ / "nothing-here");
  // A relative target is resolved from the link's own directory, here web/.
  fs::create_symlink("index.html", web_ / "alias.html");
  fs::create_symlink("css", web_ / "styles");  // a link to a directory is skipped
  fs::create_symlink(web_ / "alias.html", web_ / "css" / "chain.html");  // link to a link

  auto files = collectFiles(web_);
  ASSERT_TRUE(files.has_value()) << files.error().what();
  // Comparing the whole map also proves what is absent: "styles" and "nothing-here" have no entry.
  EXPECT_EQ(*files, (FileSet{{".env.example", "A=1"},
                             {"alias.html", "<h1>"},
                             {"css/chain.html", "<h1>"},
                             {"css/site.css", "body{}"},
                             {"empty", ""},
                             {"index.html", "<h1>"}}));

  // The deploy directory itself may be reached through a link.
  fs::create_symlink(web_, dir_.path() / "web-link");
  auto via_link = collectFiles(dir_.path() / "web-link");
  ASSERT_TRUE(via_link.has_value()) << via_link.error().what();
  EXPECT_EQ(via_link->size(), files->size());
}

// Covers absolute and relative targets, a sibling directory, a parent directory and chains of
// links. The "up" row shows that a directory outside is refused, although a link to one inside is
// skipped.
TEST_F(CollectFilesTest, LinksThatEscapeAreRefused) {
  Write(dir_.path() / "secret.txt", "s3cret");
  Write(dir_.path() / "proj" / "web-old" / "x.html", "old");  // shares the prefix "web"
  struct Case {
    std::string link;
    fs::path target;  // as written in the link
    fs::path final;   // where it ends
  };
  const Case cases[] = {
      {"leak.txt", dir_.path() / "secret.txt", dir_.path() / "secret.txt"},
      {"rel.txt", "../../secret.txt", dir_.path() / "secret.txt"},
      {"sibling.html", "../web-old/x.html", dir_.path() / "proj" / "web-old" / "x.html"},
      {"up", "..", dir_.path() / "proj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::create_symlink(c.target, web_ / c.link);
    auto r = collectFiles(web_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), Refusal(c.link, c.final));
    // The walk stops at its first failure in name order, so a leftover "leak.txt" would be
    // reported in place of "rel.txt".
    fs::remove(web_ / c.link);
  }

  // A link inside web/ that leads to a link out of it.
  fs::create_symlink(dir_.path() / "secret.txt", dir_.path() / "outer-link");
  fs::create_symlink(dir_.path() / "outer-link", web_ / "hop");
  // Both links end outside, but "hop" sorts before "hop2", so the refusal names "hop".
  fs::create_symlink("hop", web_ / "hop2");
  auto r = collectFiles(web_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what(), Refusal("hop", dir_.path() / "secret.txt"));
  fs::remove(web_ / "hop");
  r = collectFiles(web_);  // hop2 now dangles
  ASSERT_FALSE(r.has_value());
  // The message ends with the system's own error text, which varies by platform, so just the fixed
  // start is compared.
  EXPECT_TRUE(
      r.error().what().starts_with("cannot resolve symlink \"" + (web_ / "hop2").string() + "\": "))
      << r.error().what();
}

// Resolving the root fails before any walk begins, hence the "deploy dir" wording and not one
// about opening a directory.
TEST_F(CollectFilesTest, MissingDirectory) {
  auto r = collectFiles(dir_.path() / "nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().what().starts_with("cannot resolve deploy dir \"" +
                                           (dir_.path() / "nope").string() + "\": "))
      << r.error().what();
}

TEST(FormatDuration, CompactForm) {
  using std::chrono::milliseconds;
  // Zero seconds are still written after minutes. The third value, 3723 s, splits into 3600 + 120
  // + 3; below one second the unit changes to ms.
  EXPECT_EQ(FormatDuration(milliseconds(120'000)), "2m0s");
  EXPECT_EQ(FormatDuration(milliseconds(3'000)), "3s");
  EXPECT_EQ(FormatDuration(milliseconds(3'723'000)), "1h2m3s");
  EXPECT_EQ(FormatDuration(milliseconds(1'500)), "1.5s");
  EXPECT_EQ(FormatDuration(milliseconds(250)), "250ms");
}

}  // namespace
}  // namespace kestal::deploy
