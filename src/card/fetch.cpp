// Registry card lookup and the reduced card.
#include "card/fetch.h"

#include <nlohmann/json.hpp>

#include "card/card_json.h"
#include "card/validate.h"
#include "platform/api_client.h"
#include "platform/endpoints.h"
#include "support/json.h"
#include "support/json_raw.h"
#include "support/strings.h"

namespace kestal::card {
namespace {

using support::JsonStep;
using support::Quote;

// Turns the registry's answer about one agent into an AgentCard. Fetch sends the lookup, checks
// that the envelope is about the requested agent, cuts the card's exact text out of the body and
// passes it to buildAgentCard. That parses the text and fills the result through the Read helpers,
// which stop at the first value of a wrong type and name its path. Member gives them a shared null
// for an absent key or a non-object parent, so absent and null are handled alike.
const nlohmann::json& Member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) {
    return kNull;
  }
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// For a number in the name field this gives "cannot read number at agent.agentName as a string".
Error TypeError(std::string_view where, const nlohmann::json& value, std::string_view want) {
  return Error("cannot read " + std::string(value.type_name()) + " at " + std::string(where) +
               " as " + std::string(want));
}

// Null or absent leaves the target empty, as for every field of the card.
Expected<void> ReadString(const nlohmann::json& value, const std::string& where, std::string& out) {
  if (value.is_null()) {
    return {};
  }
  if (!value.is_string()) {
    return Fail(TypeError(where, value, "a string"));
  }
  out = value.get<std::string>();
  return {};
}

// Null or absent keeps the value the caller set before, which is false for the declarations here.
// Nothing is converted: "yes" or 1 is an error.
Expected<void> ReadBool(const nlohmann::json& value, const std::string& where, bool& out) {
  if (value.is_null()) {
    return {};
  }
  if (!value.is_boolean()) {
    return Fail(TypeError(where, value, "a boolean"));
  }
  out = value.get<bool>();
  return {};
}

// A value that must be an object (or null, read as empty).
Expected<void> ExpectObject(const nlohmann::json& value, const std::string& where) {
  if (!value.is_null() && !value.is_object()) {
    return Fail(TypeError(where, value, "an object"));
  }
  return {};
}

Expected<void> ExpectArray(const nlohmann::json& value, const std::string& where) {
  if (!value.is_null() && !value.is_array()) {
    return Fail(TypeError(where, value, "a list"));
  }
  return {};
}

// The target points into a declaration being filled and has to stay valid until ReadStrings
// returns.
struct StringField {
  const char* key;
  std::string* target;
};

// Reads the named string members of an object in order; the first bad one fails.
Expected<void> ReadStrings(const nlohmann::json& object, const std::string& where,
                           std::initializer_list<StringField> fields) {
  for (const auto& field : fields) {
    KESTAL_TRY(ReadString(Member(object, field.key), where + "." + field.key, *field.target), "");
  }
  return {};
}

// Calls read(index, entry, where) for each object of the list io.<key> (null: none).
template <typename Read>
Expected<void> ForEachEntry(const nlohmann::json& io, const char* key, Read read) {
  const std::string list = std::string("io.") + key;
  const auto& entries = Member(io, key);
  KESTAL_TRY(ExpectArray(entries, list), "");
  if (entries.is_null()) {
    return {};
  }
  // Entries are neither skipped nor reordered, so i is also the position in the card's text, which
  // RawText relies on. A null entry passes ExpectObject and yields a declaration with default
  // values.
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string where = list + "[" + std::to_string(i) + "]";
    KESTAL_TRY(ExpectObject(entries[i], where), "");
    KESTAL_TRY(read(i, entries[i], where), "");
  }
  return {};
}

std::string RawText(std::string_view card_text, size_t index, const char* key) {
  const std::vector<JsonStep> path{std::string("io"), std::string("inputs"), index,
                                   std::string(key)};
  const auto raw = support::RawJsonAt(card_text, path);
  return raw ? std::string(*raw) : std::string();
}

Expected<void> ReadInputs(const nlohmann::json& io, std::string_view card_text, AgentCard& out) {
  return ForEachEntry(
      io, "inputs",
      [&](size_t i, const nlohmann::json& in, const std::string& where) -> Expected<void> {
        InputDecl decl;
        KESTAL_TRY(ReadStrings(in, where,
                               {{"id", &decl.id},
                                {"description", &decl.description},
                                {"contentType", &decl.content_type}}),
                   "");
        KESTAL_TRY(ReadBool(Member(in, "required"), where + ".required", decl.required), "");
        if (in.is_object()) {
          // This asks whether the key is there, not whether its value is null, so an explicit null
          // is copied as text, while an absent key leaves "".
          if (in.contains("schema")) {
            decl.schema = RawText(card_text, i, "schema");
          }
          if (in.contains("example")) {
            decl.example = RawText(card_text, i, "example");
          }
        }
        out.inputs.push_back(std::move(decl));
        return {};
      });
}

// Unlike inputs, outputs have no schema or example in the reduced card, so the card's text is not
// needed here.
Expected<void> ReadOutputs(const nlohmann::json& io, AgentCard& out) {
  return ForEachEntry(
      io, "outputs",
      [&](size_t, const nlohmann::json& o, const std::string& where) -> Expected<void> {
        OutputDecl decl;
        KESTAL_TRY(ReadStrings(o, where,
                               {{"id", &decl.id},
                                {"description", &decl.description},
                                {"contentType", &decl.content_type}}),
                   "");
        KESTAL_TRY(ReadBool(Member(o, "guaranteed"), where + ".guaranteed", decl.guaranteed), "");
        out.outputs.push_back(std::move(decl));
        return {};
      });
}

Expected<void> ReadStreams(const nlohmann::json& card, AgentCard& out) {
  const auto& streams = Member(card, "streams");
  KESTAL_TRY(ExpectObject(streams, "streams"), "");
  if (streams.is_null()) {
    return {};
  }
  for (const auto& [name, s] : streams.items()) {
    // The stream's name goes into the path, so a bad format in "raw" is reported at
    // streams.raw.format.
    const std::string where = "streams." + name;
    KESTAL_TRY(ExpectObject(s, where), "");
    StreamDecl decl;
    KESTAL_TRY(ReadStrings(s, where,
                           {{"direction", &decl.direction},
                            {"format", &decl.format},
                            {"description", &decl.description},
                            {"affinity", &decl.affinity}}),
               "");
    out.streams[name] = std::move(decl);
  }
  return {};
}

}  // namespace

const Error& ErrAgentNotFound() {
  // One lasting object, so that callers and Fetch refer to the same sentinel.
  static const Error kErr = Error::Sentinel("agent not found", ErrorKind::kNotFound);
  return kErr;
}

// The text serves twice: parsed for types and values, and unparsed as the source of input schemas
// and examples. A card that is just null passes and gives an AgentCard with nothing but its name.
Expected<AgentCard> buildAgentCard(std::string_view agent_name, std::string_view card_text) {
  KESTAL_TRY_ASSIGN(const nlohmann::json card, ParseCardJson(card_text), "");
  KESTAL_TRY(ExpectObject(card, "card"), "");
  AgentCard out;
  out.agent_name = std::string(agent_name);

  const auto& capabilities = Member(card, "capabilities");
  KESTAL_TRY(ExpectObject(capabilities, "capabilities"), "");
  const auto& kinds = Member(capabilities, "taskKinds");
  KESTAL_TRY(ExpectArray(kinds, "capabilities.taskKinds"), "");
  if (kinds.is_array()) {
    for (size_t i = 0; i < kinds.size(); ++i) {
      // A null element becomes an empty kind instead of being dropped, so the list keeps its
      // length.
      std::string kind;
      KESTAL_TRY(ReadString(kinds[i], "capabilities.taskKinds[" + std::to_string(i) + "]", kind),
                 "");
      out.task_kinds.push_back(std::move(kind));
    }
  }

  const auto& io = Member(card, "io");
  KESTAL_TRY(ExpectObject(io, "io"), "");
  KESTAL_TRY(ReadInputs(io, card_text, out), "");
  KESTAL_TRY(ReadOutputs(io, out), "");
  KESTAL_TRY(ReadStreams(card, out), "");
  return out;
}

// The checks run from cheap to specific: arguments, transport and status, envelope shape, agent
// name, presence of the card, and last the card itself. Each failure found after the argument
// checks carries the quoted agent name, so a message can be understood without its caller.
Expected<AgentCard> Fetch(const support::CancelToken* cancel, const platform::Client* client,
                          std::string_view agent_name) {
  if (client == nullptr) {
    return Fail("cardfetch.Fetch: nil client");
  }
  if (agent_name.empty()) {
    return Fail("cardfetch.Fetch: empty agentName");
  }
  const std::string quoted = Quote(agent_name);
  auto response =
      client->Get(platform::kRegistryAgentsPath, {{"agentName", std::string(agent_name)}}, cancel);
  if (!response) {
    const auto* api = response.error().Find<platform::APIError>();
    // The sentinel is kept for a 404. Other statuses, and transport errors that hold no APIError,
    // go on to the general wrap below with their cause intact.
    if (api != nullptr && api->status_code == 404) {
      return Fail(ErrAgentNotFound().WrapAs("agent " + quoted + ": agent not found"));
    }
    return Fail(response.error().Wrap("fetch agent " + quoted));
  }
  const std::string& body = response->body;

  // The depth limit counts the whole envelope. The outer object and "agent" use two of the 512
  // levels, so a fetched card can nest 510 deep.
  KESTAL_TRY_ASSIGN(const nlohmann::json envelope, ParseCardJson(body),
                    "parse agent " + quoted + " envelope");
  std::string returned_name;
  {
    // The lambda gathers several early returns, so that they all get the same envelope prefix
    // below.
    auto shape = [&]() -> Expected<void> {
      KESTAL_TRY(ExpectObject(envelope, "envelope"), "");
      const auto& agent = Member(envelope, "agent");
      KESTAL_TRY(ExpectObject(agent, "agent"), "");
      return ReadString(Member(agent, "agentName"), "agent.agentName", returned_name);
    };
    KESTAL_TRY(shape(), "parse agent " + quoted + " envelope");
  }
  // A missing agent, a null one and an absent or empty name all end up here, as each leaves the
  // string empty.
  if (returned_name.empty()) {
    return Fail("registry returned empty envelope for " + quoted);
  }
  // The comparison is exact, so "Translator" is refused when "translator" was asked for. After it,
  // agent_name can stand for the returned name.
  if (returned_name != agent_name) {
    return Fail("registry returned card for " + Quote(returned_name) + " but we asked for " +
                quoted);
  }
  // The card is cut from the body rather than taken from the parsed envelope, because
  // buildAgentCard must see the bytes as sent. An explicit null is found and passed on as the text
  // null; an absent key is refused.
  const std::vector<support::JsonStep> card_path{std::string("agent"), std::string("card")};
  const auto card_text = support::RawJsonAt(body, card_path);
  if (!card_text) {
    return Fail("agent " + quoted + ": registry response missing card");
  }
  KESTAL_TRY_ASSIGN(AgentCard card, buildAgentCard(agent_name, *card_text),
                    "parse agent " + quoted + " card");
  return card;
}

}  // namespace kestal::card
