// Agent card validation: schema findings, input audit, names, handler, ids and web apps.
#include "card/validate.h"

#include <sys/stat.h>
#include <cerrno>
#include <charconv>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "card/card_json.h"
#include "card/content_type.h"
#include "card/embedded_schema.h"
#include "card/webapp_url.h"
#include "file_limits.h"
#include "jsonschema/schema.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/path.h"
#include "support/strings.h"

namespace kestal::card {
namespace {

using nlohmann::json;

// Turns a card's path, text or parsed JSON into lists of errors and passed checks. The entry
// points hand on from path to bytes to document, and the document step gathers the findings. The
// schema runs first; if it rejects the card, an audit words the input rules plainly and records
// which fields it covered, so that matching schema leaves are dropped. The name, runtime, id and
// web app checks then append to the same result. They run even after schema errors, so they test
// the JSON types they rely on before reading.
constexpr std::string_view kFound = "agent-card.json found";
// Starts with a space because it is appended straight to a finding's message.
constexpr std::string_view kContentTypeHint =
    " (contentType must be a value from the Kestal supported catalog, a text/*, image/*, "
    "audio/*, or video/* subtype, a */*+json, */*+xml, */*+zip, or */*+gzip suffix, or "
    "application/octet-stream — lowercase, no parameters)";

// The schema is embedded, immutable and compiled when kestal is built (a schema that
// does not compile fails the build), so a run only rebuilds its node graph, once. It
// lives as long as the process: taking it apart at exit would cost as much as building it.
const jsonschema::Schema& cardSchema() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const jsonschema::Schema& schema = *new jsonschema::Schema(EmbeddedCardSchema());
  return schema;
}

// Only a missing file counts as "does not exist"; other lookup failures go on.
bool DoesNotExist(const std::string& path) {
  // `c_str()` would end at the embedded NUL, so stat would look up a shorter, different path.
  if (path.find('\0') != std::string::npos) {
    return false;
  }
  struct stat st {};
  // errno is read only after stat has failed, since a successful call need not reset it.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The pointer refers into `object` and lasts only as long as that member does. Null means absent
// or not an object; a member whose value is JSON null still gives a pointer.
const json* Member(const json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Takes a null pointer so that the result of Member can be passed in unchecked.
bool IsNonEmptyString(const json* v) {
  return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty();
}

// Compares ASCII ranges directly, so the locale has no influence: `my_agent` passes, `my-agent`
// stops at the hyphen, and an empty name is refused.
bool IsAgentName(std::string_view name) {
  for (const char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return false;
    }
  }
  return !name.empty();
}

// Adds one line for each repeat after the first, so three items with id `a` give two equal lines.
// Items whose id is absent, empty or not a string are skipped.
void findDuplicateIDs(const json& items, std::string_view label, std::vector<std::string>& errors) {
  std::unordered_set<std::string> seen;
  for (const json& item : items) {
    const json* id = Member(item, "id");
    if (!IsNonEmptyString(id)) {
      continue;
    }
    const std::string& text = id->get_ref<const std::string&>();
    if (!seen.insert(text).second) {
      errors.push_back("Duplicate id " + support::Quote(text) + " in " + std::string(label));
    }
  }
}

// Adds nothing when `identity` is absent or not an object, which leaves that case to the schema
// findings.
void checkAgentName(const json& card, ValidationResult& r) {
  const json* identity = Member(card, "identity");
  if (identity == nullptr || !identity->is_object()) {
    return;
  }
  const json* name = Member(*identity, "agentName");
  if (!IsNonEmptyString(name)) {
    // Covers an absent name, a name that is not a string and an empty one.
    r.errors.emplace_back("identity.agentName is required");
  } else if (IsAgentName(name->get_ref<const std::string&>())) {
    r.passed.push_back("identity.agentName: " + name->get<std::string>());
  } else {
    r.errors.emplace_back(
        "identity.agentName must contain only alphanumeric characters and underscores");
  }
}

void checkRuntime(const json& card, const std::filesystem::path& path, ValidationResult& r) {
  const json* runtime = Member(card, "runtime");
  if (runtime == nullptr) {
    r.errors.emplace_back("Missing runtime section (required for kestal run)");
    return;
  }
  // A runtime of the wrong type, JSON null included, is not called missing; the schema reports the
  // type.
  if (!runtime->is_object()) {
    return;
  }
  const json* handler = Member(*runtime, "handler");
  if (!IsNonEmptyString(handler)) {
    r.errors.emplace_back("runtime.handler is required");
    return;
  }
  const std::string& written = handler->get_ref<const std::string&>();
  // The handler always lives under the card's directory, even when written as "/x".
  const std::string joined = support::JoinPath(support::DirOfPath(path.string()), written);
  if (DoesNotExist(joined)) {
    // A failure shows the joined path that was looked up, while success shows the handler as the
    // card wrote it.
    r.errors.push_back("Handler not found: " + joined);
  } else {
    r.passed.push_back("Handler found: " + written);
  }
}

void checkDuplicateIDs(const json& card, ValidationResult& r) {
  // `r.errors` may already hold findings from earlier checks, so the count on entry, not
  // emptiness, tells whether this check added one.
  const size_t before = r.errors.size();
  if (const json* io = Member(card, "io"); io != nullptr && io->is_object()) {
    for (const char* key : {"inputs", "outputs"}) {
      // Every list gets its own set of seen ids, so an input and an output may share an id.
      if (const json* list = Member(*io, key); list != nullptr && list->is_array()) {
        findDuplicateIDs(*list, std::string("io.") + key, r.errors);
      }
    }
  }
  if (const json* tags = Member(card, "tags"); tags != nullptr && tags->is_array()) {
    findDuplicateIDs(*tags, "tags", r.errors);
  }
  if (r.errors.size() == before) {
    r.passed.emplace_back("All IDs are unique");
  }
}

void checkWebApps(const json& card, ValidationResult& r) {
  const json* identity = Member(card, "identity");
  if (identity == nullptr || !identity->is_object()) {
    return;
  }
  const json* apps = Member(*identity, "webApps");
  if (apps == nullptr || !apps->is_array()) {
    return;
  }
  // The index counts skipped entries too, so it matches the app's position in the card.
  for (size_t i = 0; i < apps->size(); ++i) {
    const json* url = Member((*apps)[i], "url");
    if (url == nullptr || !url->is_string()) {
      continue;
    }
    auto ok = ValidateWebAppURL(url->get_ref<const std::string&>());
    if (!ok) {
      // The rule's own text begins with the field name, which is why the prefix ends in a dot:
      // `identity.webApps[0].` followed by `url "..."`.
      r.errors.push_back("identity.webApps[" + std::to_string(i) + "]." + ok.error().what());
    }
  }
}

// Walks the error tree depth first and writes lines for leaves only; the message of a node with
// causes is dropped in favour of theirs.
void Flatten(const jsonschema::ValidationError& node, const SuppressionSets& sets,
             std::vector<std::string>& lines) {
  if (!node.causes.empty()) {
    for (const auto& cause : node.causes) {
      Flatten(cause, sets, lines);
    }
    return;
  }
  if (node.message.empty()) {
    return;
  }
  const std::string location = node.instance_location.empty() ? "(root)" : node.instance_location;
  // The test sees the bare message, before the hint is added, because it reads property names out
  // of the text.
  if (shouldSuppressRaw(location, node.message, sets)) {
    return;
  }
  std::string text = node.message;
  if (isContentTypeLocation(location)) {
    text += kContentTypeHint;
  }
  lines.push_back("Schema: " + location + " — " + text);
}

// Parses a run of decimal digits at the front of `s` into `n`; false when there is
// none or it does not fit.
bool TakeIndex(std::string_view& s, size_t& n) {
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
    ++digits;
  }
  if (digits == 0) {
    return false;
  }
  // `from_chars` works on a bounded range, which a string_view needs as it has no terminating NUL,
  // and it reports overflow instead of wrapping.
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + digits, n);
  if (ec != std::errc()) {
    return false;
  }
  // The view moves on only after a successful conversion: `0/schema` gives index 0 and leaves
  // `/schema`.
  s.remove_prefix(digits);
  return true;
}

}  // namespace

bool isContentTypeLocation(std::string_view location) {
  if (location.ends_with("/contentType")) {
    return true;
  }
  size_t digits = 0;
  // The length test comes first, so the subtraction cannot wrap below zero on an empty or
  // all-digit location.
  while (digits < location.size() && location[location.size() - 1 - digits] >= '0' &&
         location[location.size() - 1 - digits] <= '9') {
    ++digits;
  }
  // For `/io/inputs/0/accept/12` two digits are cut off and the rest ends in `/accept/`. At least
  // one digit is required, so `/accept/` alone does not match.
  return digits > 0 && location.substr(0, location.size() - digits).ends_with("/accept/");
}

// Two kinds of leaf can be dropped: one located exactly at an audited field, and a
// missing-property leaf on the input itself whose names were all reported by the audit. Other
// leaves are kept, so that no separate finding is lost.
bool shouldSuppressRaw(std::string_view location, std::string_view message,
                       const SuppressionSets& sets) {
  constexpr std::string_view kInputs = "/io/inputs/";
  if (sets.empty() || !location.starts_with(kInputs)) {
    return false;
  }
  std::string_view rest = location.substr(kInputs.size());
  size_t index = 0;
  if (!TakeIndex(rest, index)) {
    return false;  // no index, or one too large to convert
  }
  // The lookup may find nothing; the branches below test for `end()` before they use the entry.
  const auto set = sets.find(index);
  if (!rest.empty()) {
    if (rest[0] != '/') {
      return false;
    }
    const std::string_view field = rest.substr(1);
    // The whole remainder must equal a field name, so `schema/type` does not match and a finding
    // inside a schema is kept.
    const bool audited_field =
        field == "schema" || field == "example" || field == "accept" || field == "maxSizeBytes";
    return audited_field && set != sets.end() && set->second.contains(std::string(field));
  }
  if (!message.starts_with("missing property: ") && !message.starts_with("missing properties: ")) {
    return false;
  }
  if (set == sets.end()) {
    return false;
  }
  // Reads the names between single quotes. With only `schema` audited, `'schema', 'id'` passes the
  // first name and fails on the second, so the whole line stays.
  size_t names = 0;
  size_t pos = 0;
  while (true) {
    const size_t open = message.find('\'', pos);
    if (open == std::string_view::npos) {
      break;
    }
    const size_t close = message.find('\'', open + 1);
    if (close == std::string_view::npos) {
      break;
    }
    if (!set->second.contains(std::string(message.substr(open + 1, close - open - 1)))) {
      return false;
    }
    ++names;
    pos = close + 1;
  }
  // A message without a quoted name proves no overlap with the audit and is kept.
  return names > 0;
}

std::vector<std::string> flattenValidationErrors(const jsonschema::ValidationError& node,
                                                 const SuppressionSets& sets) {
  std::vector<std::string> lines;
  Flatten(node, sets, lines);
  return lines;
}

// Applies the rules that depend on an input's class. An input without a usable content type, or
// whose type has no class, is skipped because no rule can be chosen for it.
AuditResult auditInputInvariants(const json& card) {
  AuditResult out;
  const json* io = Member(card, "io");
  const json* inputs = io == nullptr ? nullptr : Member(*io, "inputs");
  if (inputs == nullptr || !inputs->is_array()) {
    return out;
  }
  for (size_t i = 0; i < inputs->size(); ++i) {
    const json& input = (*inputs)[i];
    const json* type = Member(input, "contentType");
    if (!IsNonEmptyString(type)) {
      continue;
    }
    const std::string cls = ClassifyContentType(type->get_ref<const std::string&>());
    if (cls.empty()) {
      continue;
    }
    // Records line and field together, so suppression matches what was really reported. The set
    // for an input is created only with its first finding.
    auto report = [&](const char* field, bool finding, const char* message) {
      if (!finding) {
        return;
      }
      out.lines.push_back("Schema: /io/inputs/" + std::to_string(i) + "/" + field + " — " +
                          message);
      out.sets[i].insert(field);
    };
    const bool has_schema = input.contains("schema");
    if (cls == "form") {
      report("schema", !has_schema, "form-class inputs must declare schema");
      report("example", !input.contains("example"), "form-class inputs must declare example");
    } else {
      report("schema", has_schema, "schema is only valid on form-class inputs");
    }
    if (cls == "form" || cls == "text") {
      report("accept", input.contains("accept"), "accept is only valid on file-class inputs");
      report("maxSizeBytes", input.contains("maxSizeBytes"),
             "maxSizeBytes is only valid on file-class inputs");
    }
  }
  return out;
}

// The schema alone decides whether a card passes here: when it accepts the document the audit does
// not run. Otherwise the audit lines come first, followed by the schema leaves that they do not
// cover.
std::vector<std::string> validateAgainstSchema(const json& document, const json& card) {
  const auto error = cardSchema().Validate(document);
  if (!error) {
    return {};
  }
  AuditResult audit = auditInputInvariants(card);
  // Moving the lines out leaves `audit.sets` intact for the flattening below.
  std::vector<std::string> lines = std::move(audit.lines);
  for (std::string& line : flattenValidationErrors(*error, audit.sets)) {
    lines.push_back(std::move(line));
  }
  if (lines.size() < 2) {
    return lines;
  }
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (std::string& line : lines) {
    // The set takes a copy before the line is moved on, and first occurrences keep their order.
    if (seen.insert(line).second) {
      unique.push_back(std::move(line));
    }
  }
  return unique;
}

ValidationResult ValidateBytes(std::string_view data, const std::filesystem::path& path) {
  return ValidateDocument(ParseCardJson(data), path);
}

ValidationResult ValidateDocument(Expected<json> document, const std::filesystem::path& path) {
  ValidationResult r;
  r.passed.emplace_back(kFound);
  if (!document) {
    // Returning here leaves `r.card` null, so callers must test it before use.
    r.errors.push_back("Invalid JSON: " + document.error().what());
    return r;
  }
  if (!document->is_object() && !document->is_null()) {
    r.errors.push_back("Invalid JSON: the top level is " + std::string(document->type_name()) +
                       ", not an object");
    return r;
  }
  r.passed.emplace_back("Valid JSON");
  // The schema sees the document as written (a null card is reported as such); the
  // checks below see an object.
  const bool null_card = document->is_null();
  auto card = std::make_shared<json>(null_card ? json::object() : std::move(*document));

  std::vector<std::string> schema_lines =
      validateAgainstSchema(null_card ? json(nullptr) : *card, *card);
  if (schema_lines.empty()) {
    r.passed.emplace_back("Passes JSON Schema validation");
  }
  // This assignment replaces the list, so it has to come before the checks that append to it.
  r.errors = std::move(schema_lines);
  checkAgentName(*card, r);
  checkRuntime(*card, path, r);
  checkDuplicateIDs(*card, r);
  checkWebApps(*card, r);
  r.card = std::move(card);
  return r;
}

ValidationResult Validate(const std::filesystem::path& path) {
  ValidationResult r;
  // Tested before reading, so that a missing file gets its own wording and no "found" line.
  if (DoesNotExist(path.string())) {
    r.errors.push_back("agent-card.json not found at " + path.string());
    return r;
  }
  auto data = support::ReadFile(path, file_limits::kAgentCard);
  if (!data) {
    r.passed.emplace_back(kFound);
    r.errors.push_back("Could not read file: " + data.error().what());
    return r;
  }
  return ValidateBytes(*data, path);
}

}  // namespace kestal::card
