/*
 * Runs StateStore against real files in a temporary directory: a change reaches the disk, a failed
 * write leaves memory and file as they were, and a malformed file is refused. The failure is
 * forced through the rename hook of the file support code.
 */
#include "sandbox/state_store.h"

#include <gtest/gtest.h>

#include "support/fs.h"
#include "testing/temp_dir.h"

namespace kestal::sandbox {
namespace {

Expected<void> FailingRename(const std::filesystem::path&, const std::filesystem::path&) {
  return Fail("rename: disk full");
}

TEST(StateStoreTest, WritesChangesThroughAndKeepsTheOldStateWhenAWriteFails) {
  testing::TempDir dir;
  auto store = std::move(*StateStore::Open(dir.path() / "state", "svc"));
  auto changed = store->Update([](nlohmann::json& doc) {
    doc["n"] = 1;
    return 7;
  });
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, 7);
  EXPECT_EQ(dir.Read("state/svc.json"), "{\n  \"n\": 1\n}\n");
  EXPECT_EQ(testing::FileMode(dir.path() / "state"), 0700);

  support::SetRenameHookForTesting(&FailingRename);
  // The comma makes the lambda set n to 2 and then return true, so the document does change and
  // Update has to attempt the write that fails.
  auto failed = store->Update([](nlohmann::json& doc) { return doc["n"] = 2, true; });
  // The hook is global, so it is cleared before the assertion below, which would leave the test
  // early and let later writes fail too.
  support::SetRenameHookForTesting(nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(store->Read([](const nlohmann::json& doc) { return doc["n"].get<int>(); }), 1);
  EXPECT_EQ(dir.Read("state/svc.json"), "{\n  \"n\": 1\n}\n");

  // A reopened store starts from the file.
  auto reopened = std::move(*StateStore::Open(dir.path() / "state", "svc"));
  EXPECT_EQ(reopened->Read([](const nlohmann::json& doc) { return doc.dump(); }), R"({"n":1})");
}

TEST(StateStoreTest, RefusesAFileThatIsNotAnObject) {
  testing::TempDir dir;
  // The first text is cut-off JSON and the second parses but is an array, so each takes a
  // different half of the check in Open. Only the first adds parser detail, hence the search for
  // the part both messages share.
  for (const char* text : {"{\"n\":", "[1]"}) {
    dir.Write("svc.json", text);
    auto store = StateStore::Open(dir.path(), "svc");
    ASSERT_FALSE(store.has_value()) << text;
    EXPECT_NE(store.error().what().find("svc.json is not a JSON object"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestal::sandbox
