// Remote deployment configuration and per-instance CLI configuration.
#include "platform/remote_config.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "file_limits.h"
#include "platform/endpoints.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/json_member.h"

namespace kestal::platform {
namespace {

using namespace std::chrono_literals;

// Loads the deployment configuration from a cache file or the network, and separately fetches the
// settings of a single instance. GetRemoteConfig is the shared way in: it calls LoadRemoteConfig
// under a lock and keeps the outcome, error included, for later callers. LoadRemoteConfig prefers
// a fresh cache, otherwise fetches, decodes, checks and writes the cache again. FetchCliConfig
// shares the fetch and decoding helpers but neither caches nor retries. Both decoders take a null
// document as defaults and report a member of the wrong type as an error.
constexpr auto kCacheMaxAge = std::chrono::seconds(604800);
constexpr auto kFetchTimeout = 10s;
constexpr auto kRetryDelay = 1s;

// A string member; the decoder's messages carry a "json: " prefix.
Expected<std::string> StringMember(const nlohmann::json& obj, std::string_view key,
                                   std::string_view where) {
  // The prefix and key are joined so that the helper gets the full path, such as
  // "playground.publishKey"; a prefix must therefore bring its own dot.
  KESTAL_TRY_ASSIGN(std::string value,
                    support::StringMember(obj, key, std::string(where) + std::string(key)), "json");
  return value;
}

// A missing or null member gives an empty object, so callers can look up members without a null
// check. Otherwise the pointer leads into obj, which must stay alive while it is used.
Expected<const nlohmann::json*> ObjectMember(const nlohmann::json& obj, const char* key) {
  // Static, because its address is returned and must stay valid after the call.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return &kEmpty;
  }
  if (!it->is_object()) {
    return Fail(
        support::UnmarshalError(*it, "field " + std::string(key) + " of type object").Wrap("json"));
  }
  return &*it;
}

Expected<Keyset> DecodeKeyset(const nlohmann::json& obj, const char* key) {
  KESTAL_TRY_ASSIGN(const nlohmann::json* ks, ObjectMember(obj, key), "");
  const std::string where = std::string(key) + ".";
  Keyset out;
  KESTAL_TRY_ASSIGN(out.publish_key, StringMember(*ks, "publishKey", where), "");
  KESTAL_TRY_ASSIGN(out.subscribe_key, StringMember(*ks, "subscribeKey", where), "");
  return out;
}

Expected<RemoteConfig> DecodeRemoteConfig(std::string_view text) {
  KESTAL_TRY_ASSIGN(nlohmann::json doc, support::ParseJson(text), "");
  // Accepted as a configuration left at its defaults. Whether api.baseUrl is filled in is not
  // checked here; ReadCache and LoadRemoteConfig do that themselves.
  if (doc.is_null()) {
    return RemoteConfig{};
  }
  if (!doc.is_object()) {
    return Fail(support::UnmarshalError(doc, "a configuration object").Wrap("json"));
  }
  RemoteConfig out;
  KESTAL_TRY_ASSIGN(out.playground, DecodeKeyset(doc, "playground"), "");
  KESTAL_TRY_ASSIGN(out.network, DecodeKeyset(doc, "network"), "");
  KESTAL_TRY_ASSIGN(const nlohmann::json* api, ObjectMember(doc, "api"), "");
  KESTAL_TRY_ASSIGN(out.api.base_url, StringMember(*api, "baseUrl", "api."), "");
  KESTAL_TRY_ASSIGN(out.api.client_id, StringMember(*api, "clientId", "api."), "");
  return out;
}

// The member names must match those DecodeRemoteConfig reads, because the cache file written from
// this text goes back through that decoder.
std::string EncodeRemoteConfig(const RemoteConfig& c) {
  auto keyset = [](const Keyset& k) {
    nlohmann::ordered_json j;
    j["publishKey"] = k.publish_key;
    j["subscribeKey"] = k.subscribe_key;
    return j;
  };
  nlohmann::ordered_json doc;
  doc["playground"] = keyset(c.playground);
  doc["network"] = keyset(c.network);
  doc["api"]["baseUrl"] = c.api.base_url;
  doc["api"]["clientId"] = c.api.client_id;
  return support::WriteJson(doc);
}

// The cached record when the cache is fresh and complete; nullopt on any miss. The
// reasons for a miss are deliberately not shown.
std::optional<RemoteConfig> ReadCache(const Context& ctx) {
  if (ctx.dirs.home.empty()) {
    return std::nullopt;
  }
  const auto path = RemoteConfigCachePath(ctx);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  // Seconds and nanoseconds are added first and then cast, since the system clock's tick may be
  // coarser than a nanosecond and would not convert implicitly.
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // 604800 seconds is seven days; a file exactly that old still counts as fresh.
  if (ctx.clock.Now() - mtime > kCacheMaxAge) {
    return std::nullopt;
  }
  auto text = support::ReadFile(path, file_limits::kCache);
  if (!text) {
    return std::nullopt;
  }
  auto config = DecodeRemoteConfig(*text);
  // A cache that cannot be decoded or has no base URL is a miss, so a damaged file leads to a new
  // fetch instead of an error.
  if (!config || config->api.base_url.empty()) {
    return std::nullopt;
  }
  return *config;
}

Expected<void> WriteCache(const Context& ctx, const RemoteConfig& config) {
  if (ctx.dirs.home.empty()) {
    return Fail("cannot determine home directory");
  }
  // The directory has to exist before the file can be written. Modes 0700 and 0600 limit both to
  // the owner, as the record holds the publish and subscribe keys.
  KESTAL_TRY(support::MakeDirs(ctx.dirs.state, 0700), "");
  return support::AtomicWrite(RemoteConfigCachePath(ctx), EncodeRemoteConfig(config),
                              {.mode = 0600});
}

Expected<support::HttpResponse> FetchOnce(Context& ctx, const std::string& url) {
  support::HttpRequest request;
  request.url = url;
  request.timeout = kFetchTimeout;
  request.http1_only = true;
  request.proxy_from_env = true;
  // Passes on the context's token, so cancelling the run also reaches a request in progress.
  request.cancel = &ctx.cancel;
  return ctx.http.Send(request);
}

// The first load's result, kept by the context for the rest of the run.
struct FirstLoad {
  std::mutex mu;
  // Empty until the first load has finished. It then holds a configuration or an error, so a
  // failed load is not tried again in the same context.
  std::optional<Expected<RemoteConfig>> result;
};

}  // namespace

std::filesystem::path RemoteConfigCachePath(const Context& ctx) {
  return ctx.dirs.state / "config.json";
}

Expected<RemoteConfig> LoadRemoteConfig(Context& ctx) {
  std::string url = ctx.origins.remote_config_override;
  // An override skips the cache, which may hold the record of the normal address.
  if (url.empty()) {
    if (auto cached = ReadCache(ctx)) {
      return *cached;
    }
    url = ctx.origins.remote_config;
  }
  auto response = FetchOnce(ctx, url);
  if (!response) {
    // One more attempt after a pause, for transport failures only.
    if (ctx.clock.Sleep(kRetryDelay, &ctx.cancel)) {
      // If the sleep returns false, this is skipped and response still holds the first failure,
      // which is reported below.
      response = FetchOnce(ctx, url);
    }
    if (!response) {
      return Fail(response.error().WrapAs("CDM config fetch failed: " + response.error().what()));
    }
  }
  // An HTTP error is final: the retry above is reached only when no response came back. Other 2xx
  // codes, such as 204, are refused as well.
  if (response->status != 200) {
    return Fail("CDM config fetch failed: HTTP " + std::to_string(response->status));
  }
  auto config = DecodeRemoteConfig(response->body);
  if (!config) {
    return Fail(config.error().WrapAs("CDM config parse failed: " + config.error().what()));
  }
  // Checked before the cache is written, so a record without a base URL does not get stored.
  if (config->api.base_url.empty()) {
    return Fail("CDM config missing api.baseUrl");
  }
  // Keeps a record fetched from an override out of the cache, unless the override equals the
  // normal address.
  if (url == ctx.origins.remote_config) {
    // A failed write costs only a warning, since the configuration in hand is still good for this
    // run.
    if (auto written = WriteCache(ctx, *config); !written) {
      ctx.io.err << "Warning: failed to cache CDM config locally: " << written.error().what()
                 << "\n";
    }
  }
  return config;
}

Expected<RemoteConfig> GetRemoteConfig(Context& ctx) {
  FirstLoad& p = ctx.services.Get<FirstLoad>();
  // Holding the lock for the whole load makes concurrent callers wait for the first one.
  std::lock_guard lock(p.mu);
  if (!p.result) {
    p.result = LoadRemoteConfig(ctx);
  }
  // The copy is made before the lock is released, because the guard is destroyed after the return
  // value is built.
  return *p.result;
}

Expected<CliConfig> FetchCliConfig(Context& ctx, std::string_view instance_url) {
  while (!instance_url.empty() && instance_url.back() == '/') {
    instance_url.remove_suffix(1);
  }
  // Tested after the slashes are stripped, so "/" gives defaults without a request, just as an
  // empty address does.
  if (instance_url.empty()) {
    return CliConfig{};
  }
  auto response = FetchOnce(ctx, std::string(instance_url) + std::string(kCliConfigPath));
  if (!response) {
    return Fail(response.error().WrapAs("cli-config fetch failed: " + response.error().what()));
  }
  // An instance that does not have this endpoint is treated as one with default settings, not as a
  // failure.
  if (response->status == 404) {
    return CliConfig{};
  }
  if (response->status != 200) {
    return Fail("cli-config fetch failed: HTTP " + std::to_string(response->status));
  }
  // Run on the spot as a lambda, so the early returns of the TRY macros end only the decoding and
  // every such error gets the same prefix below.
  auto parsed = [&]() -> Expected<CliConfig> {
    KESTAL_TRY_ASSIGN(nlohmann::json doc, support::ParseJson(response->body), "");
    CliConfig out;
    if (doc.is_null()) {
      return out;
    }
    if (!doc.is_object()) {
      return Fail(support::UnmarshalError(doc, "a configuration object").Wrap("json"));
    }
    // Absent or null keeps the default, but the string "true" is an error: the value is not
    // converted.
    if (const auto it = doc.find("enterprise"); it != doc.end() && !it->is_null()) {
      if (!it->is_boolean()) {
        return Fail(support::UnmarshalError(*it, "field enterprise of type bool").Wrap("json"));
      }
      out.enterprise = it->get<bool>();
    }
    // The prefix is empty because these members sit at the top level of the document.
    KESTAL_TRY_ASSIGN(out.product_name, StringMember(doc, "productName", ""), "");
    KESTAL_TRY_ASSIGN(out.oauth_client_id, StringMember(doc, "oauthClientId", ""), "");
    KESTAL_TRY_ASSIGN(out.dashboard_base_url, StringMember(doc, "dashboardBaseUrl", ""), "");
    return out;
  }();
  if (!parsed) {
    return Fail(parsed.error().WrapAs("cli-config parse failed: " + parsed.error().what()));
  }
  return parsed;
}

}  // namespace kestal::platform
