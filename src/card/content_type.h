// Content-type classes: every valid content type travels as form, text or file.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "support/error.h"

namespace kestal::card {

using StringSet = std::unordered_set<std::string>;

/// The three catalogs of the embedded card schema ($defs.catalog*Types.enum).
struct Catalogs {
  StringSet form;
  StringSet text;
  StringSet file;
};

/// Reads the catalogs from schema text. Fails with "parse embedded schema: ..." or
/// "missing $defs.<name>.enum in embedded schema" when a catalog is absent or empty.
[[nodiscard]] Expected<Catalogs> loadSchemaCatalogs(std::string_view schema_text);

/// The catalogs of the embedded schema, loaded on first use and kept (failure included)
/// for the life of the process; safe to call from several threads.
const Expected<Catalogs>& catalogs();

/// "form", "text", "file" or "" (unclassified): the catalogs first (file, text, form),
/// then the media-type families, then the structured-syntax suffixes.
std::string classifyContentType(std::string_view type, const StringSet& form, const StringSet& text,
                                const StringSet& file);

/// classifyContentType with the embedded catalogs; "" for an empty type or when the
/// catalogs could not be loaded.
std::string ClassifyContentType(std::string_view type);

}  // namespace kestal::card
