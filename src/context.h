// Everything a command touches outside its own memory comes in through Context.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/cancel.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/error.h"
#include "support/http.h"
#include "support/io.h"
#include "support/process.h"
#include "support/services.h"

namespace kestal {

/// Per-user and project locations, derived from the environment at start-up.
struct Dirs {
  std::filesystem::path home;    // $HOME
  std::filesystem::path config;  // $XDG_CONFIG_HOME/kestal or ~/.config/kestal
  std::filesystem::path state;   // ~/.kestal
  std::filesystem::path cwd;     // the working directory at start-up; empty if unreadable
  std::string cwd_error;         // why cwd is empty
};

/// Hosted origins: build-time defaults, some overridable from the environment.
struct Origins {
  std::string default_backend;    // defaultBackendURL (may be empty)
  std::string default_client_id;  // defaultCliClientID (may be empty)
  std::string remote_config;      // remote deployment configuration document
  std::string webapp;             // hosted network web app origin
  std::string cloudflare_api;
  std::string netlify_api;
  std::string vercel_api;
  std::string npm_registry;
  std::string install_script;
  std::string backend_override;        // KESTAL_BACKEND_URL as given (may be blank)
  std::string remote_config_override;  // KESTAL_CDM_URL: another document, no cache
};

/// Process-wide settings owned by the command shell.
struct Settings {
  std::string version;                          // Version
  std::string profile_override;                 // ProfileOverride (--profile)
  std::string product_name = "Kestal Network";  // branding.ProductName
};

/// Opens a URL in the user's browser.
class Browser {
 public:
  virtual ~Browser() = default;
  [[nodiscard]] virtual Expected<void> Open(std::string_view url) = 0;
};

struct Context {
  support::Io& io;
  support::Env& env;
  const support::Clock& clock;
  Dirs dirs;
  Origins origins;
  support::HttpTransport& http;
  Browser& browser;
  support::Processes& processes;
  support::CancelToken& cancel;
  Settings& settings;
  support::Services& services;  // deploy targets, the remote configuration result, ...
};

/// Computes the per-user directories from HOME and XDG_CONFIG_HOME; the working
/// directory is taken from `current` (start-up reads it once).
Dirs DirsFromEnv(const support::Env& env, const Dirs& current = {});
/// Build-time origins with the documented environment overrides applied.
Origins OriginsFromEnv(const support::Env& env);

}  // namespace kestal
