/*
 * Brings the sandbox up in stages: state and services first, then optional certificates, then a
 * bound listener per service, and only then serving and announcing. Each service's origin comes
 * from the port its listener got, so the printed lines and the env file can be made only after
 * every bind. A failure at any stage returns early and destroys the half-built Sandbox, whose
 * destructor stops the listeners made so far.
 */
#include "sandbox/sandbox.h"

#include "support/fs.h"

namespace kestal::sandbox {

std::string EnvFileText(const EnvVars& vars) {
  std::string text;
  for (const auto& [name, value] : vars) {
    text += "export " + name + "=" + value + "\n";
  }
  return text;
}

Expected<ServiceDeps> StateDir::DepsFor(const std::string& name) {
  KESTAL_TRY_ASSIGN(auto store, StateStore::Open(dir_, name), "");
  // Services keep the raw pointer returned below. The vector may move its unique_ptrs as it grows,
  // but the stores themselves stay where they are.
  stores_.push_back(std::move(store));
  return ServiceDeps{stores_.back().get(), clock_};
}

// Must run after MakeServices: that call creates the state directory by opening stores in it, and
// services with a certificate of their own have to be in services_ for the bundle.
Expected<void> Sandbox::MakeCertificates(const std::filesystem::path& state_dir) {
  KESTAL_TRY_ASSIGN(const SelfSignedPem pem, MakeSelfSignedCert(), "sandbox");
  const auto dir = std::filesystem::absolute(state_dir);
  tls_ = TlsFiles{(dir / "https-cert.pem").string(), (dir / "https-key.pem").string()};
  KESTAL_TRY(support::AtomicWrite(tls_->cert_file, pem.cert, {.mode = 0600}), "sandbox");
  KESTAL_TRY(support::AtomicWrite(tls_->key_file, pem.key, {.mode = 0600}), "sandbox");
  // The bundle is plain PEM text joined end to end: the shared certificate, then one for each
  // service whose Tls() is set.
  std::string bundle = pem.cert;
  for (const auto& service : services_) {
    if (service->Tls() != nullptr) {
      KESTAL_TRY_ASSIGN(const std::string cert,
                        support::ReadFile(service->Tls()->cert_file, support::kNoSizeLimit),
                        "sandbox");
      bundle += cert;
    }
  }
  ca_bundle_ = (dir / "ca-bundle.pem").string();
  KESTAL_TRY(support::AtomicWrite(ca_bundle_, bundle, {.mode = 0644}), "sandbox");
  return {};
}

Expected<std::unique_ptr<Sandbox>> Sandbox::Start(const SandboxOptions& options,
                                                  const support::Clock& clock, std::ostream& out) {
  std::unique_ptr<Sandbox> sb(new Sandbox());
  sb->state_ = std::make_unique<StateDir>(options.state_dir, clock);
  KESTAL_TRY_ASSIGN(sb->services_, MakeServices(options, *sb->state_), "");
  if (options.network) {
    sb->network_ = std::make_unique<Network>(*options.network);
  }
  if (options.https) {
    KESTAL_TRY(sb->MakeCertificates(options.state_dir), "");
  }
  for (size_t i = 0; i < sb->services_.size(); ++i) {
    Service& service = *sb->services_[i];
    // The listener and the handlers refer to this table and this service, so both are held by
    // pointer in the Sandbox. Members are destroyed in reverse order, which makes listeners go
    // before routes and routes before services.
    auto routes = std::make_unique<Routes>();
    service.AddRoutes(*routes);
    // A service's own certificate wins over the shared one; with neither, the pointer is null and
    // the origin is plain http.
    const TlsFiles* tls = service.Tls() != nullptr ? service.Tls()
                          : sb->tls_               ? &*sb->tls_
                                                   : nullptr;
    auto listener =
        std::make_unique<Listener>(std::string(service.Name()), *routes, tls, sb->network_.get());
    // Only the first service, the backend, gets the requested port. The others pass 0 and take
    // whichever port is free.
    KESTAL_TRY_ASSIGN(const int port, listener->Bind(i == 0 ? options.port : 0), "");
    service.SetOrigin(std::string(tls != nullptr ? "https" : "http") +
                      "://127.0.0.1:" + std::to_string(port));
    sb->routes_.push_back(std::move(routes));
    sb->listeners_.push_back(std::move(listener));
  }
  // Serving starts in a second loop so that every origin is set before the first request, even
  // when one service's handler needs another's address.
  for (auto& listener : sb->listeners_) {
    listener->Start();
  }
  for (const auto& service : sb->services_) {
    out << service->Name() << ' ' << service->origin() << '\n';
  }
  out.flush();
  if (!options.env_file.empty()) {
    KESTAL_TRY(support::AtomicWrite(options.env_file, EnvFileText(sb->Environment())),
               "write " + options.env_file.string());
  }
  return sb;
}

Sandbox::~Sandbox() { Stop(); }

void Sandbox::Stop() {
  for (auto& listener : listeners_) {
    listener->Stop();
  }
}

EnvVars Sandbox::Environment() const {
  EnvVars all;
  for (const auto& service : services_) {
    for (auto& var : service->Environment()) {
      all.push_back(std::move(var));
    }
  }
  // Empty unless MakeCertificates ran, so the variable appears only with the https option.
  if (!ca_bundle_.empty()) {
    all.emplace_back("SANDBOX_CA_BUNDLE", ca_bundle_);
  }
  return all;
}

}  // namespace kestal::sandbox
