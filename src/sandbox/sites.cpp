// Deployed sites by path prefix, each answering from its newest live deployment. State:
// {"deployments": [{"site": "<partner>/<site>", "liveAt": <ms>, "files": {path: Base64}}]}.
#include "sandbox/sites.h"

#include "sandbox/partner_state.h"
#include "support/fs.h"
#include "support/hash.h"
#include "support/mime.h"

namespace kestal::sandbox {

using nlohmann::json;

namespace {

// Only a dot in the last segment counts as an extension: "css/a.css" is looked up as ".css", while
// in "v1.2/readme" the dot comes before the slash and the result is the generic binary type.
std::string contentType(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const auto type = support::ContentTypeByExtension(path.substr(dot));
  return type.empty() ? "application/octet-stream" : std::string(type);
}

// Gives readers an empty list when nothing was deployed yet or the entry has another type. The
// static array lets the result be a reference in both cases, and contains() must come first
// because a const json may not be indexed by a missing key.
const json& deploymentList(const json& doc) {
  static const json kNone = json::array();
  return doc.contains("deployments") && doc["deployments"].is_array() ? doc["deployments"] : kNone;
}

}  // namespace

Expected<std::unique_ptr<Sites>> Sites::Create(ServiceDeps deps,
                                               std::chrono::milliseconds live_delay) {
  // A new certificate on every start replaces the files of the last one, so clients have to read
  // the certificate file again after a restart.
  KESTAL_TRY_ASSIGN(const SelfSignedPem pem, MakeSelfSignedCert(), "sites");
  // Absolute: clients read the name from the env file, from any directory.
  const auto dir = std::filesystem::absolute(deps.state->path().parent_path());
  TlsFiles tls{(dir / "sites-cert.pem").string(), (dir / "sites-key.pem").string()};
  KESTAL_TRY(support::AtomicWrite(tls.cert_file, pem.cert, {.mode = 0600}), "sites");
  KESTAL_TRY(support::AtomicWrite(tls.key_file, pem.key, {.mode = 0600}), "sites");
  return std::unique_ptr<Sites>(new Sites(deps, live_delay, std::move(tls)));
}

void Sites::AddRoutes(Routes& routes) {
  // Both patterns lead to Serve, which relies on the "file" parameter being empty for the first
  // one.
  routes.Add("GET", "/{partner}/{site}", [this](const Request& r) { return Serve(r); });
  routes.Add("GET", "/{partner}/{site}/{file...}", [this](const Request& r) { return Serve(r); });
}

EnvVars Sites::Environment() const {
  return {{"SANDBOX_SITES_URL", origin()}, {"SANDBOX_SITES_CA", tls_.cert_file}};
}

std::string Sites::Address(std::string_view partner, std::string_view site) const {
  const std::string& o = origin();
  return o.substr(o.find("://") + 3) + "/" + std::string(partner) + "/" + std::string(site) + "/";
}

std::string Sites::URL(std::string_view partner, std::string_view site) const {
  return "https://" + Address(partner, site);
}

int64_t Sites::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().Now().time_since_epoch())
      .count();
}

Expected<size_t> Sites::Deploy(std::string_view partner, std::string_view site,
                               const SiteFiles& files) {
  json encoded = json::object();
  for (const auto& [path, content] : files) {
    encoded[path] = support::Base64Encode(content);
  }
  // The go-live time is fixed at creation and stored, so it holds across a restart. With a delay
  // of 1000, a deployment made at 5000 goes live at 6000.
  const int64_t live_at = nowMs() + live_delay_.count();
  return state().Update([&](json& doc) {
    json& list = doc["deployments"];
    if (!list.is_array()) {
      list = json::array();
    }
    list.push_back(json{{"site", std::string(partner) + "/" + std::string(site)},
                        {"liveAt", live_at},
                        {"files", std::move(encoded)}});
    // The index in the list is the deployment's id, 0 for the first. It holds because entries are
    // only appended here; removing or reordering them would make old ids point at other
    // deployments.
    return list.size() - 1;
  });
}

bool Sites::IsLive(size_t deployment) const {
  const int64_t now = nowMs();
  return state().Read([&](const json& doc) {
    const json& list = deploymentList(doc);
    // An entry without "liveAt" falls back to now + 1 and so counts as not live. An id past the
    // end is also not live.
    return deployment < list.size() && list[deployment].value("liveAt", now + 1) <= now;
  });
}

Response Sites::Serve(const Request& request) const {
  const std::string site = request.Param("partner") + "/" + request.Param("site");
  std::string file = request.Param("file");
  if (file.empty() && !request.path.ends_with('/')) {
    // Without the trailing slash the page's relative links would leave the site.
    Response moved = Response::Redirect(request.path + "/");
    moved.status = 301;
    return moved;
  }
  // Directory paths map to their index page: an empty file becomes "index.html", and "docs"
  // requested with a trailing slash becomes "docs/index.html". Without that slash "docs" is looked
  // up as a plain file name.
  if (file.empty() || request.path.ends_with('/')) {
    file += file.empty() ? "index.html" : "/index.html";
  }
  const int64_t now = nowMs();
  const std::optional<std::string> content = state().Read([&](const json& doc) {
    const json& list = deploymentList(doc);
    // Walks from the newest entry back and stops at the first live one of this site. While a newer
    // deployment waits for its time, the previous one keeps answering.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->value("site", "") == site && it->value("liveAt", now + 1) <= now) {
        const json& files = (*it)["files"];
        // A file that the newest live deployment lacks is a 404, even if an older deployment had
        // it.
        return files.contains(file) ? Base64Decode(files[file].get<std::string>()) : std::nullopt;
      }
    }
    return std::optional<std::string>();
  });
  if (!content) {
    return Response{404, "404 Not Found\n", "text/plain; charset=utf-8", {}};
  }
  return Response::Bytes(*content, contentType(file));
}

}  // namespace kestal::sandbox
