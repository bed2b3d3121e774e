// The sites deployed to the stand-in hosting partners, served over HTTPS by path prefix:
// https://127.0.0.1:<port>/<partner>/<site>/. A deployment goes live a set delay after it
// is created, so that the deploy adapters' polling has something to wait for.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "sandbox/service.h"
#include "sandbox/tls.h"

namespace kestal::sandbox {

/// One deployment's files by relative path ("index.html", "css/a.css"; no leading "/").
using SiteFiles = std::map<std::string, std::string>;

class Sites final : public Service {
 public:
  /// Makes the listener's certificate and writes it and its key beside the state; clients
  /// are told to trust the certificate file.
  static Expected<std::unique_ptr<Sites>> Create(ServiceDeps deps,
                                                 std::chrono::milliseconds live_delay);

  [[nodiscard]] std::string_view Name() const override { return "sites"; }
  void AddRoutes(Routes& routes) override;
  /// SANDBOX_SITES_URL, the origin, and SANDBOX_SITES_CA, the certificate file to trust.
  [[nodiscard]] EnvVars Environment() const override;
  [[nodiscard]] const TlsFiles* Tls() const override { return &tls_; }

  /// The site's address as partners report it, without the scheme:
  /// "127.0.0.1:<port>/<partner>/<site>/".
  [[nodiscard]] std::string Address(std::string_view partner, std::string_view site) const;
  /// "https://" + Address.
  [[nodiscard]] std::string URL(std::string_view partner, std::string_view site) const;

  /// Records a deployment of the site, live after the delay; the result names it for IsLive.
  [[nodiscard]] Expected<size_t> Deploy(std::string_view partner, std::string_view site,
                                        const SiteFiles& files);
  [[nodiscard]] bool IsLive(size_t deployment) const;

  /// A file of the site's newest live deployment ("" or a trailing "/" means index.html).
  [[nodiscard]] Response Serve(const Request& request) const;

 private:
  Sites(ServiceDeps deps, std::chrono::milliseconds live_delay, TlsFiles tls)
      : Service(deps), live_delay_(live_delay), tls_(std::move(tls)) {}

  [[nodiscard]] int64_t nowMs() const;

  std::chrono::milliseconds live_delay_;
  TlsFiles tls_;
};

}  // namespace kestal::sandbox
