// Content-type classification against the catalogs carried by the card schema.
#include "card/content_type.h"

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "support/json.h"
#include "support/resources.h"

namespace kestal::card {
namespace {

// Sorts a content type into "form", "text", "file" or no class. The exact lists in the embedded
// schema are consulted before the regular expressions, so a listed type can go against its family.
// ClassifyContentType gets the lists from catalogs(), which loads them once through
// loadSchemaCatalogs, and hands them to classifyContentType; that function takes its sets as
// arguments, so it also works with other lists.
constexpr std::string_view kSchemaResource = "agent-card.schema.json";

// Patterns are compiled on first use, not at start-up: most commands never classify.
struct Patterns {
  // Without multi-line mode, $ matches just the end of the text, so "text/plain\n" fits no
  // pattern. The subtype may have 1 to 127 characters.
  RE2 media_family{R"(^(image|audio|video)/[a-z0-9!#$&^_.+-]{1,127}$)"};
  RE2 text_family{R"(^text/[a-z0-9!#$&^_.+-]{1,127}$)"};
  RE2 json_suffix{R"(^[a-z][a-z0-9!#$&^_.-]{0,126}/[a-z0-9][a-z0-9!#$&^_.-]{0,126}\+json$)"};
  RE2 xml_suffix{R"(^[a-z][a-z0-9!#$&^_.-]{0,126}/[a-z0-9][a-z0-9!#$&^_.-]{0,126}\+xml$)"};
  RE2 archive_suffix{
      R"(^[a-z][a-z0-9!#$&^_.-]{0,126}/[a-z0-9][a-z0-9!#$&^_.-]{0,126}\+(zip|gzip)$)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

}  // namespace

Expected<Catalogs> loadSchemaCatalogs(std::string_view schema_text) {
  auto schema = support::ParseJson(schema_text);
  if (!schema) {
    return Fail(schema.error().Wrap("parse embedded schema"));
  }
  Catalogs out;
  // The order decides which catalog is named when several are missing: form, then text, then file.
  const std::pair<const char*, StringSet*> wanted[] = {
      {"catalogFormTypes", &out.form},
      {"catalogTextTypes", &out.text},
      {"catalogFileTypes", &out.file},
  };
  for (const auto& [name, set] : wanted) {
    const nlohmann::json* list = nullptr;
    if (schema->is_object()) {
      auto defs = schema->find("$defs");
      if (defs != schema->end() && defs->is_object()) {
        auto def = defs->find(name);
        if (def != defs->end() && def->is_object()) {
          auto values = def->find("enum");
          if (values != def->end() && values->is_array()) {
            list = &*values;
          }
        }
      }
    }
    // A null list stands for a wrong shape at whichever level the search stopped. An empty list
    // fails too, as its types would otherwise fall through to the patterns unnoticed.
    if (list == nullptr || list->empty()) {
      return Fail(std::string("missing $defs.") + name + ".enum in embedded schema");
    }
    for (const auto& v : *list) {
      if (v.is_string()) {
        set->insert(v.get<std::string>());
      }
    }
  }
  return out;
}

const Expected<Catalogs>& catalogs() {
  // The static's initializer runs once even with concurrent first callers, and a failed load is
  // not retried.
  static const Expected<Catalogs> loaded = [] {
    const auto text = support::FindResource(kSchemaResource);
    if (!text) {
      return Expected<Catalogs>(
          Fail("embedded schema " + std::string(kSchemaResource) + " is missing"));
    }
    return loadSchemaCatalogs(*text);
  }();
  return loaded;
}

std::string classifyContentType(std::string_view type, const StringSet& form, const StringSet& text,
                                const StringSet& file) {
  const std::string t(type);
  if (file.contains(t)) {
    return "file";
  }
  if (text.contains(t)) {
    return "text";
  }
  if (form.contains(t)) {
    return "form";
  }
  const Patterns& p = patterns();
  // Families come before suffixes: an unlisted image type ending in +xml fits both media_family
  // and xml_suffix, and must travel as a file.
  if (RE2::PartialMatch(t, p.media_family)) {
    return "file";
  }
  if (RE2::PartialMatch(t, p.text_family)) {
    return "text";
  }
  if (RE2::PartialMatch(t, p.json_suffix)) {
    return "form";
  }
  if (RE2::PartialMatch(t, p.xml_suffix)) {
    return "text";
  }
  if (RE2::PartialMatch(t, p.archive_suffix)) {
    return "file";
  }
  return "";
}

std::string ClassifyContentType(std::string_view type) {
  const auto& loaded = catalogs();
  // A failed load looks like an unknown type here; a caller that needs the reason has to ask
  // catalogs().
  if (type.empty() || !loaded) {
    return "";
  }
  return classifyContentType(type, loaded->form, loaded->text, loaded->file);
}

}  // namespace kestal::card
