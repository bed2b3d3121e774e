// Netlify's sites and zip deploys, as the deploy adapter speaks them. State: {"token",
// "sites": [{"id", "name"}], "deploys": {id: {"siteId", "site"}}}.
#include "sandbox/netlify.h"

#include <charconv>

#include "sandbox/partner_state.h"
#include "sandbox/zip_reader.h"

namespace kestal::sandbox {

using nlohmann::json;

namespace {

// Answers the site and deploy calls from one JSON document reached through state(), with each
// route checking the bearer token before its handler runs. A client creates a site, posts a zip to
// the site's id, then polls the deploy id it got back. The deploy's progress is not stored here:
// each poll asks sites_ whether the deployment is live and words the answer from that.
constexpr size_t kMaxPerPage = 100;

Response failure(int status, const std::string& message) {
  return Response::Json(status, json{{"code", status}, {"message", message}});
}

// from_chars stops at the first character it cannot use, so the end is compared too: "10x" gives
// the fallback, not 10. Empty text, zero and a number too large for size_t give the fallback as
// well.
size_t positiveQuery(const Request& r, const char* name, size_t fallback) {
  const std::string text = r.Query(name);
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0 ? value : fallback;
}

// Every handler but the token check's own needs the bearer token.
template <typename F>
Response authorized(const Request& r, const std::string& token, F&& answer) {
  return r.Bearer() == token ? answer() : failure(401, "Access Denied: your token is not valid");
}

}  // namespace

Expected<std::unique_ptr<Netlify>> Netlify::Create(ServiceDeps deps, Sites& sites) {
  KESTAL_TRY_ASSIGN(std::string token, EnsureSecret(*deps.state, "token", "nfp_"), "netlify");
  return std::unique_ptr<Netlify>(new Netlify(deps, sites, std::move(token)));
}

// The token is the one AddRoutes compares with, so a client started with these variables passes
// the check.
EnvVars Netlify::Environment() const {
  return {{"KESTAL_NETLIFY_API_URL", origin()}, {"NETLIFY_AUTH_TOKEN", token_}};
}

void Netlify::AddRoutes(Routes& routes) {
  // `member` is a generic parameter because const and non-const handlers have different pointer
  // types. The route keeps `this`, so this object must outlive the use of the table.
  const auto add = [&](const char* method, const char* pattern, auto member) {
    routes.Add(method, pattern, [this, member](const Request& r) {
      return authorized(r, token_, [&] { return (this->*member)(r); });
    });
  };
  add("GET", "/api/v1/user", &Netlify::user);
  add("GET", "/api/v1/sites", &Netlify::listSites);
  add("POST", "/api/v1/sites", &Netlify::createSite);
  add("GET", "/api/v1/sites/{site}", &Netlify::site);
  add("POST", "/api/v1/sites/{site}/deploys", &Netlify::createDeploy);
  add("GET", "/api/v1/deploys/{deploy}", &Netlify::deploy);
}

json Netlify::siteJson(const std::string& id, const std::string& name) const {
  const std::string url = sites_.URL("netlify", name);
  return json{
      {"id", id}, {"name", name}, {"ssl_url", url}, {"url", url}, {"custom_domain", nullptr}};
}

// An empty result means that no site has this id, which callers answer with 404.
std::string Netlify::siteName(const std::string& id) const {
  return state().Read([&](const json& doc) {
    for (const auto& s : doc.value("sites", json::array())) {
      if (s.value("id", "") == id) {
        return s.value("name", "");
      }
    }
    return std::string();
  });
}

Response Netlify::user(const Request& /*r*/) const {
  return Response::Json(200, json{{"id", "user_sandbox"}, {"email", "developer@sandbox.test"}});
}

Response Netlify::listSites(const Request& r) const {
  // Larger requests are cut down, not refused: per_page=500 lists 100.
  const size_t per_page = std::min(positiveQuery(r, "per_page", kMaxPerPage), kMaxPerPage);
  const size_t page = positiveQuery(r, "page", 1);
  const json all = state().Read([](const json& doc) { return doc.value("sites", json::array()); });
  json list = json::array();
  // Pages count from 1. With 250 sites and 100 per page, page 3 starts at index 200 and lists 50;
  // page 4 is an empty list.
  const size_t first = (page - 1) * per_page;
  for (size_t i = first; i < all.size() && i < first + per_page; ++i) {
    list.push_back(siteJson(all[i]["id"], all[i]["name"]));
  }
  Response res = Response::Json(200, list);
  // The link to the next page is sent only while sites remain after this one, so a client can
  // follow it until it is absent: of 250 sites, page 2 has it (200 < 250) and page 3 does not.
  if (first + per_page < all.size()) {
    res.headers.emplace_back("Link", "<" + origin() +
                                         "/api/v1/sites?per_page=" + std::to_string(per_page) +
                                         "&page=" + std::to_string(page + 1) + ">; rel=\"next\"");
  }
  return res;
}

Response Netlify::createSite(const Request& r) {
  const std::string name = StringMember(r.Json(), "name");
  // An empty name must not be stored, because siteName would then report the site as unknown.
  if (name.empty() || name.find('/') != std::string::npos) {
    return failure(422, "name: must be a non-empty subdomain");
  }
  // The search and the append share one Update call; a Read followed by an Update would leave a
  // gap for a second site of the same name. An empty string reports a taken name, apart from a
  // failed update. On a new state `doc["sites"]` starts as null and push_back makes it an array.
  auto id = state().Update([&](json& doc) {
    json& list = doc["sites"];
    for (const auto& s : list) {
      if (s.value("name", "") == name) {
        return std::string();
      }
    }
    // Ids follow the length of the list, so two stored sites make the next one "site3". They stay
    // unique only as long as no site is removed.
    const std::string next = "site" + std::to_string(list.size() + 1);
    list.push_back(json{{"id", next}, {"name", name}});
    return next;
  });
  if (!id) {
    return failure(500, id.error().what());
  }
  // This refusal names the field under "errors" instead of using the code and message of
  // failure().
  if (id->empty()) {
    return Response::Json(422, json{{"errors", {{"subdomain", {"must be unique"}}}}});
  }
  return Response::Json(201, siteJson(*id, name));
}

Response Netlify::site(const Request& r) const {
  const std::string id = r.Param("site");
  const std::string name = siteName(id);
  return name.empty() ? failure(404, "Not Found") : Response::Json(200, siteJson(id, name));
}

Response Netlify::createDeploy(const Request& r) {
  const std::string site_id = r.Param("site");
  // Looked up before the archive is read, so an unknown site gets 404 even when the zip is broken.
  const std::string name = siteName(site_id);
  if (name.empty()) {
    return failure(404, "Not Found");
  }
  auto files = ReadZip(r.body);
  if (!files) {
    return failure(422, files.error().what());
  }
  // "deploys" and "siteId" must match what deploy() looks up later.
  auto id = RecordDeployment(state(), sites_, "netlify", name, *files, "deploys", "deploy",
                             json{{"siteId", site_id}});
  if (!id) {
    return failure(500, id.error().what());
  }
  return Response::Json(200, json{{"id", *id}, {"site_id", site_id}, {"state", "uploaded"}});
}

Response Netlify::deploy(const Request& r) const {
  const std::string id = r.Param("deploy");
  const json found = FindRecord(state(), "deploys", id);
  if (found.is_null()) {
    return failure(404, "Not Found");
  }
  // The record keeps the site's id, so the name for the URL is looked up again on each poll.
  const std::string site_id = found.value("siteId", "");
  const std::string url = sites_.URL("netlify", siteName(site_id));
  // "site" is the number sites_ knows the deployment by, not the API's site id, which is "siteId".
  const bool live = sites_.IsLive(found.value("site", size_t{0}));
  return Response::Json(200, json{{"id", id},
                                  {"site_id", site_id},
                                  {"state", live ? "ready" : "processing"},
                                  {"deploy_url", url},
                                  {"deploy_ssl_url", url}});
}

}  // namespace kestal::sandbox
