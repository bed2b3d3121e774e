// Content-type classes and the catalog loader.
#include "card/content_type.h"

#include <gtest/gtest.h>

namespace kestal::card {
namespace {

// Pins the order of classification and the loader's error texts. The first test runs against the
// embedded schema, so its results depend on the real catalogs as well as on the patterns. The
// second builds tiny schemas of its own, which separates what a catalog decides from what a
// pattern decides.
TEST(ClassifyContentType, CatalogsFirstThenFamiliesThenSuffixes) {
  // The rows with an empty class mark the edges: parameters after ";" are not stripped, upper case
  // is not folded, and a subtype of 128 characters is one over the limit of 127.
  const std::pair<std::string, std::string> cases[] = {
      {"application/json", "form"},
      {"application/problem+json", "form"},
      {"application/x-thing+json", "form"},
      {"model/gltf+json", "file"},
      {"text/plain", "text"},
      {"text/x-anything", "text"},
      {"text/rtf", "file"},
      {"application/vnd.google-earth.kml+xml", "text"},
      {"application/x-thing+xml", "text"},
      {"image/svg+xml", "file"},
      {"application/octet-stream", "file"},
      {"image/x-new", "file"},
      {"video/x-new", "file"},
      {"application/x-thing+zip", "file"},
      {"application/x-thing+gzip", "file"},
      {"application/foo", ""},
      {"text/plain; charset=utf-8", ""},
      {"Text/Plain", ""},
      {"text/plain\n", ""},
      {"text/" + std::string(128, 'a'), ""},
      {"", ""},
  };
  for (const auto& [type, want] : cases) {
    EXPECT_EQ(ClassifyContentType(type), want) << type;
  }
}

TEST(LoadSchemaCatalogs, ReadsTheThreeEnumsAndNamesWhatIsMissing) {
  auto ok = loadSchemaCatalogs(R"({"$defs": {"catalogFormTypes": {"enum": ["a/json"]},
      "catalogTextTypes": {"enum": ["t/x"]}, "catalogFileTypes": {"enum": ["f/y", "f/z"]}}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->file.size(), 2u);
  EXPECT_EQ(classifyContentType("a/json", ok->form, ok->text, ok->file), "form");
  EXPECT_EQ(classifyContentType("application/x-y+json", ok->form, ok->text, ok->file), "form")
      << "a +json suffix type outside the catalogs";
  // No list here holds application/pdf and no family or suffix covers it, so just a catalog entry
  // could classify it.
  EXPECT_EQ(classifyContentType("application/pdf", ok->form, ok->text, ok->file), "");

  auto broken = loadSchemaCatalogs("{");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().what().starts_with("parse embedded schema: "))
      << broken.error().what();

  // The first two lists are filled, so the loader gets as far as the third and must treat its
  // empty enum as missing.
  auto missing = loadSchemaCatalogs(R"({"$defs": {"catalogFormTypes": {"enum": ["a/json"]},
      "catalogTextTypes": {"enum": ["t/x"]}, "catalogFileTypes": {"enum": []}}})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "missing $defs.catalogFileTypes.enum in embedded schema");
  // With all three absent, the error names the first one the loader looks for.
  auto absent = loadSchemaCatalogs(R"({"$defs": {}})");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().what(), "missing $defs.catalogFormTypes.enum in embedded schema");
}

}  // namespace
}  // namespace kestal::card
