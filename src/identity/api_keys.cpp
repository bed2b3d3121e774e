// API key provisioning against the platform backend.
#include "identity/api_keys.h"

#include <unistd.h>
#include <charconv>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "identity/browser_flow.h"
#include "identity/key_name.h"
#include "support/escape.h"
#include "support/json.h"
#include "support/json_member.h"
#include "support/line_input.h"
#include "support/strings.h"
#include "support/time.h"

namespace kestal::identity::auth {
namespace {

// Obtains an API key from a flag, from stdin or by a browser login, and returns it with what is
// known about its organization. In the login path EnsureCredentialsProfile trades an authorization
// code for an access token, and FetchOrCreateApiKey uses that token to list the organizations,
// settle on one and create the key. Each step needs the result of the one before, and the first
// failure ends the chain with an error that names the step. The key's name is built from the host
// name, which may be empty.
std::string HostName() {
  // Zeroed and filled to one byte less than its size, so the text is terminated even if the name
  // was cut off.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return "";
  }
  return buf;
}

Expected<EnsuredCredentials> KeyFromStdin(Context& ctx) {
  std::string line;
  // The key is a secret, so the line is read with echo hidden. End of input without a line and an
  // empty line are told apart below, each with its own error.
  KESTAL_TRY_ASSIGN(
      const bool got,
      support::ReadAnswerLine(ctx.io, ctx.io.in, ctx.cancel, support::Echo::kHidden, line),
      "--api-key-stdin");
  if (!got) {
    return Fail("--api-key-stdin: no input received on stdin");
  }
  // Input with CRLF line ends leaves a carriage return, which would become part of the key. Spaces
  // are kept as they are.
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (line.empty()) {
    return Fail("--api-key-stdin: empty API key received");
  }
  EnsuredCredentials out;
  // Only the key is known on this path; the organization, key id and expiry stay at their
  // defaults.
  out.credentials.api_key = line;
  out.api_key = line;
  return out;
}

std::string Bearer(std::string_view token) { return "Bearer " + std::string(token); }

}  // namespace

std::string MaskAPIKey(std::string_view key) {
  // Six leading and three trailing bytes would show a key of up to nine bytes in full. From ten on
  // at least one stays hidden: "sk_1234567" becomes "sk_123...567".
  if (key.size() <= 9) {
    return "***";
  }
  return std::string(key.substr(0, 6)) + "..." + std::string(key.substr(key.size() - 3));
}

support::Time ParseKeyExpiry(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  return support::ParseTime(text).value_or(support::Time{});
}

Expected<EnsuredCredentials> EnsureCredentialsProfile(Context& ctx, std::string_view backend,
                                                      std::string_view client_id,
                                                      std::string_view api_key_flag,
                                                      bool read_stdin) {
  // The flag wins over stdin, which is then not read. Neither path needs a backend or a client id,
  // so those are checked only afterwards.
  if (!api_key_flag.empty()) {
    EnsuredCredentials out;
    out.credentials.api_key = std::string(api_key_flag);
    out.api_key = std::string(api_key_flag);
    return out;
  }
  if (read_stdin) {
    return KeyFromStdin(ctx);
  }
  // Both settings are checked before the first output and before a browser opens.
  if (backend.empty()) {
    return Fail("instance URL/KESTAL_BACKEND_URL must be set");
  }
  if (client_id.empty()) {
    return Fail("OAuth client id must be set (CLI_OAUTH_CLIENT_ID / cli-config)");
  }
  ctx.io.out << "  Opening browser for login...\n";
  const std::string origin(backend);
  KESTAL_TRY_ASSIGN(const BrowserFlowResult flow,
                    RunBrowserFlow(ctx, origin + "/api/auth/oauth2/authorize", client_id, origin),
                    "browser login failed");
  // The token request must repeat the redirect URI of the authorization request and carry the
  // verifier that belongs to it, so both are taken from the flow's result.
  KESTAL_TRY_ASSIGN(const TokenExchangeResponse tokens,
                    ExchangeCode(ctx, origin + "/api/auth/oauth2/token", flow.code,
                                 flow.code_verifier, flow.redirect_uri, client_id, origin),
                    "token exchange failed");
  KESTAL_TRY_ASSIGN(Credentials creds, FetchOrCreateApiKey(ctx, origin, tokens.access_token),
                    "API key creation failed");
  EnsuredCredentials out;
  // Copied before creds is moved from on the next line; the other way round the key could be lost.
  out.api_key = creds.api_key;
  out.credentials = std::move(creds);
  return out;
}

Expected<std::vector<OrgMembership>> ListOrgs(Context& ctx, std::string_view backend,
                                              std::string_view token) {
  support::HttpRequest req;
  req.url = std::string(backend) + "/api/v1/orgs";
  req.headers = {{"Authorization", Bearer(token)}};
  KESTAL_TRY_ASSIGN(const support::HttpResponse res, ctx.http.Send(req), "");
  if (res.status != 200) {
    // The body is text from the server and may contain control bytes, which are escaped before the
    // message can reach a terminal.
    return Fail("GET /api/v1/orgs failed (HTTP " + std::to_string(res.status) +
                "): " + support::EscapeControls(res.body));
  }
  std::vector<OrgMembership> orgs;
  try {
    const nlohmann::json doc = nlohmann::json::parse(res.body);
    // Valid JSON of another shape, such as "[1]", parses without an exception and has to be
    // refused here.
    if (!doc.is_object()) {
      return Fail(
          support::UnmarshalError(doc, "the org list").Wrap("failed to decode org response"));
    }
    // A missing or null list is an empty one and not an error. contains must come first, because
    // operator[] on a const object requires the key to exist.
    if (doc.contains("orgs") && !doc["orgs"].is_null()) {
      for (const auto& o : doc.at("orgs")) {
        OrgMembership m;
        // A missing or null field leaves the string empty, while one of another type makes get
        // throw and fails the whole list.
        if (o.contains("id") && !o["id"].is_null()) {
          m.id = o["id"].get<std::string>();
        }
        if (o.contains("name") && !o["name"].is_null()) {
          m.name = o["name"].get<std::string>();
        }
        orgs.push_back(std::move(m));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("failed to decode org response: ") + e.what());
  }
  return orgs;
}

Expected<OrgMembership> ChooseOrg(Context& ctx, const std::vector<OrgMembership>& orgs) {
  std::ostream& out = ctx.io.out;
  out << "\n  You belong to multiple organizations. Select one:\n";
  for (size_t i = 0; i < orgs.size(); ++i) {
    out << "    [" << i + 1 << "] " << orgs[i].name << " (" << orgs[i].id << ")\n";
  }
  out << "  Enter number: ";
  // The prompt ends without a newline, so it might otherwise stay in the buffer while the user is
  // asked to answer.
  out.flush();
  std::string line;
  KESTAL_TRY_ASSIGN(
      const bool got,
      support::ReadAnswerLine(ctx.io, ctx.io.in, ctx.cancel, support::Echo::kShown, line), "");
  if (!got) {
    return Fail("no input received");
  }
  const std::string_view input = support::TrimSpace(line);
  // A leading decimal number; what follows it is ignored.
  std::string_view digits = input;
  // from_chars accepts a minus sign but no plus, so "+2" needs this to count as 2.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  long long n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // With three organizations "1abc" selects the first, while "0", "4" and "-1" fall outside the
  // range. Text without digits or a number too large for long long sets ec.
  if (ec == std::errc() && end != digits.data() && n >= 1 &&
      n <= static_cast<long long>(orgs.size())) {
    const OrgMembership& chosen = orgs[static_cast<size_t>(n - 1)];
    out << "  Selected: " << chosen.name << "\n";
    return chosen;
  }
  return Fail("invalid selection: " + support::Quote(input) +
              " — expected a number between 1 and " + std::to_string(orgs.size()));
}

Expected<ApiKeyCreateResponse> createApiKey(Context& ctx, std::string_view backend,
                                            std::string_view token, std::string_view org_id,
                                            std::string_view name) {
  support::HttpRequest req;
  req.method = "POST";
  req.url = std::string(backend) + "/api/auth/api-key/create";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", Bearer(token)}};
  // The ordered type keeps name before orgId in the request, in the order of assignment.
  nlohmann::ordered_json body;
  body["name"] = std::string(name);
  body["orgId"] = std::string(org_id);
  req.body = support::WriteJson(body, support::JsonIndent::kCompact);
  KESTAL_TRY_ASSIGN(const support::HttpResponse res, ctx.http.Send(req), "");
  if (res.status != 200 && res.status != 201) {
    return Fail("POST /api/auth/api-key/create failed (HTTP " + std::to_string(res.status) +
                "): " + res.body);
  }
  ApiKeyCreateResponse out;
  try {
    const nlohmann::json doc = nlohmann::json::parse(res.body);
    if (!doc.is_object()) {
      return Fail(support::UnmarshalError(doc, "the key response")
                      .Wrap("failed to decode API key response"));
    }
    // Absent and null fields stay empty; a field of another type throws into the handler below.
    auto str = [&](const char* key, std::string& field) {
      if (doc.contains(key) && !doc[key].is_null()) {
        field = doc[key].get<std::string>();
      }
    };
    str("apiKey", out.api_key);
    str("keyId", out.key_id);
    str("expiresAt", out.expires_at);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("failed to decode API key response: ") + e.what());
  }
  // The key id and expiry may be missing, but a response without a key is useless even with a
  // success status.
  if (out.api_key.empty()) {
    return Fail("server returned empty API key");
  }
  return out;
}

Expected<ApiKeyCreateResponse> CreateOrgAPIKey(Context& ctx, std::string_view backend,
                                               std::string_view token, std::string_view org_id) {
  return createApiKey(ctx, backend, token, org_id, BuildApiKeyName(HostName()));
}

Expected<Credentials> FetchOrCreateApiKey(Context& ctx, std::string_view backend,
                                          std::string_view token) {
  KESTAL_TRY_ASSIGN(const auto orgs, ListOrgs(ctx, backend, token),
                    "failed to fetch organizations");
  if (orgs.empty()) {
    return Fail("your account has no organization memberships — create or join an org first");
  }
  OrgMembership org;
  // A sole organization is used without asking but still named in the output. With several, a bad
  // answer returns before any key is created.
  if (orgs.size() == 1) {
    org = orgs.front();
    ctx.io.out << "  Using organization: " << org.name << "\n";
  } else {
    KESTAL_TRY_ASSIGN(org, ChooseOrg(ctx, orgs), "");
  }
  KESTAL_TRY_ASSIGN(const ApiKeyCreateResponse key,
                    createApiKey(ctx, backend, token, org.id, BuildApiKeyName(HostName())),
                    "failed to create API key");
  Credentials creds;
  creds.api_key = key.api_key;
  creds.org_id = org.id;
  creds.org_name = org.name;
  creds.key_id = key.key_id;
  // A missing or unreadable expiry becomes the zero time instead of an error, since the key
  // already exists by now.
  creds.expires_at = ParseKeyExpiry(key.expires_at);
  return creds;
}

}  // namespace kestal::identity::auth
