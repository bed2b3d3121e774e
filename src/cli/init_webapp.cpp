// kestal init --mode webapp: checks the agents and URL flags, resolves the two origins
// frozen into the page, fetches the agents' cards and writes the web app.
#include "cli/init_webapp.h"

#include <sys/stat.h>
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <system_error>

#include <re2/re2.h>

#include "card/fetch.h"
#include "cli/login.h"
#include "cli/root.h"
#include "platform/api_client.h"
#include "platform/resolve.h"
#include "project/kestal_config.h"
#include "prompt/terminal.h"
#include "publish/suggest.h"
#include "scaffold/scaffold.h"
#include "scaffold/wizard.h"
#include "support/fs.h"
#include "support/strings.h"

namespace kestal::cli {
namespace {

using support::Quote;

// Where the agent cards come from, and whether the backend was configured on purpose.
struct CardSource {
  // Base address for the card requests. It is non-empty once cardFetchBackend succeeds, and it may
  // differ from the backend written into the page.
  std::string url;
  // False when the page's backend came from the fallback or could not be resolved. It decides both
  // where the cards come from and whether the closing hint is printed.
  bool backend_explicit = false;
};

// Checks only what was typed on the command line, so that an error can name the flag. Addresses
// that come from elsewhere are checked in scaffoldWebappProject, after they have been resolved.
Expected<void> validateWebappURLFlags(const WebappFlags& flags) {
  const std::pair<std::string_view, const std::string*> checks[] = {
      {"--kestal-base-url", &flags.kestal_base_url}, {"--backend-url", &flags.backend_url}};
  for (const auto& [flag, value] : checks) {
    // An empty value stands for a flag that was not given, so it is left for resolution to fill
    // in.
    if (value->empty()) {
      continue;
    }
    if (auto ok = project::ValidateBackendBaseURL(*value); !ok) {
      return Fail(std::string(flag) + " " + Quote(*value) + " " + ok.error().what());
    }
  }
  return {};
}

Expected<void> validateAgentFlags(const std::vector<std::string>& agents) {
  if (agents.size() > scaffold::kMaxWebappAgents) {
    return Fail("--mode webapp supports at most " + std::to_string(scaffold::kMaxWebappAgents) +
                " agents per page; got " + std::to_string(agents.size()));
  }
  // Static, so the pattern is built once, on the first call. It admits ASCII letters, digits and
  // underscores, so 'acme/translator' fails on its slash and 'my-agent' on its hyphen.
  static const re2::RE2 kBare("^[a-zA-Z0-9_]+$");
  for (size_t i = 0; i < agents.size(); ++i) {
    const std::string& agent = agents[i];
    // Tested before the pattern, which an empty string would also fail, but with a message about
    // namespaced names.
    if (agent.empty()) {
      return Fail("--agent values must be non-empty");
    }
    if (!re2::RE2::FullMatch(agent, kBare)) {
      return Fail(
          "use the bare agent name (e.g. 'translator'), not the namespaced form (e.g. "
          "'acme/translator'); got " +
          Quote(agent));
    }
    // Searches only the entries before i, so an agent never matches itself. For {a, b, a}, i = 2
    // searches {a, b}, finds index 0 instead of the end of that range, and the second a is
    // reported.
    if (std::find(agents.begin(), agents.begin() + static_cast<std::ptrdiff_t>(i), agent) !=
        agents.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Fail("--agent values must be unique; " + Quote(agent) + " appears more than once");
    }
  }
  return {};
}

// Cards come from the page's backend when one was configured; otherwise from the
// backend this CLI talks to, which may differ from the one the page is wired to.
Expected<CardSource> cardFetchBackend(Context& ctx, const WebappFlags& flags,
                                      const std::string& page_backend) {
  // Resolved here only to learn where the setting came from, since page_backend already holds the
  // address. A failed resolution counts as not configured rather than ending the command.
  auto configured = platform::resolveWebappBackend(ctx, flags.backend_url, "");
  CardSource source;
  source.backend_explicit = configured && configured->source != platform::BackendSource::kFallback;
  if (source.backend_explicit) {
    source.url = page_backend;
  } else {
    source.url = platform::resolveBackendURL(ctx);
    // Differing hosts are allowed, but the user is told, because an agent known to one backend may
    // be missing from the other.
    if (!source.url.empty() && source.url != page_backend) {
      ctx.io.err << "  Note: agent cards will be fetched from " << source.url
                 << " but the page is wired to " << page_backend << ".\n";
    }
  }
  // Covers both branches: without an address there is nowhere to request the cards from.
  if (source.url.empty()) {
    return Fail("KESTAL_BACKEND_URL must be set (or configure via CDM)");
  }
  return source;
}

// The returned function owns its client, moved into the closure, so it stays usable after the
// caller's client is gone. It passes the cancel token on to the search, and a failed search is
// returned as an error rather than as an empty list.
prompt::SuggestFunc makeAgentSuggestFn(platform::Client client) {
  return [client = std::move(client)](
             const support::CancelToken& cancel,
             std::string_view query) -> Expected<std::vector<prompt::Suggestion>> {
    KESTAL_TRY_ASSIGN(const auto agents, publish::Agents(&cancel, &client, query), "");
    std::vector<prompt::Suggestion> out;
    out.reserve(agents.size());
    for (const auto& agent : agents) {
      out.push_back({agent.agent_name, agent.display_name});
    }
    return out;
  };
}

// A key from the profile or the legacy credential; else, on a terminal, the offer to
// sign in so that private agents appear among the suggestions.
std::string ensureOrOfferKestalLogin(Context& ctx, prompt::LineReader& lines) {
  if (std::string key = platform::OptionalAPIKey(ctx); !key.empty()) {
    return key;
  }
  // Without a terminal nobody can answer, so the function falls through to the empty key, which
  // means public agents only.
  if (prompt::isTTY(ctx)) {
    ctx.io.out << "You're not logged in — only public agents will appear in suggestions.\n"
               << "  Log in now to access your private agents? (Y/n): " << std::flush;
    auto answer = lines.ReadLine();
    // A failed read, such as end of input, skips the login, whereas a bare Enter accepts it: the
    // trimmed answer is then empty, which is neither "n" nor "no". An answer of " No " becomes
    // "no" and declines.
    if (answer) {
      const std::string choice = support::ToLower(support::TrimSpace(*answer));
      if (choice != "n" && choice != "no") {
        // With no instance, no key and stdin reading off, loginToProfile picks the deployment
        // itself. A failure is only reported, because the wizard can go on without a key.
        auto login = loginToProfile(ctx, "", "", false);
        if (login) {
          return login->api_key;
        }
        ctx.io.err << "  Login failed: " << login.error().what()
                   << "\n  Continuing with public agents only.\n";
      }
    }
  }
  return "";
}

void printWebappResolvedURLs(std::ostream& out, const std::string& asset_base,
                             const std::string& backend, bool backend_explicit) {
  out << "\n  Resolved URLs (frozen into the scaffold):\n"
      << "    Backend API: " << backend << "\n"
      << "    Asset host:  " << asset_base << "\n";
  if (!backend_explicit) {
    out << "    (No backend was specified, so the asset host above will be used. To\n"
           "     target another backend, pass --backend-url, set KESTAL_BACKEND_URL,\n"
           "     or switch profiles with 'kestal profile use'.)\n";
  }
}

void printWebappNextSteps(std::ostream& out, const std::string& name,
                          const scaffold::Config& config) {
  out << "\n  Webapp '" << name << "' created (agents: " << support::Join(config.Agents, ", ")
      << ")!\n\n"
      << "  Next steps:\n"
      << "    cd " << name << "\n"
      << "    kestal login              # authenticate with Kestal\n"
         "    kestal dev                # start local dev server at http://localhost:4242\n"
         "\n"
         "  When ready to deploy:\n"
         "    kestal deploy cloudflare        # or vercel / netlify\n";
}

// Returns the cards in the order of the agents. The first failure ends the loop and drops the
// cards already fetched, so the scaffold never sees a partial set.
Expected<std::vector<card::AgentCard>> fetchCards(Context& ctx, const platform::Client& client,
                                                  const std::vector<std::string>& agents) {
  std::vector<card::AgentCard> cards;
  cards.reserve(agents.size());
  for (const auto& agent : agents) {
    auto fetched = card::Fetch(&ctx.cancel, &client, agent);
    if (!fetched) {
      // Reported apart from other failures because the remedy differs: a mistyped name, or a
      // private agent that the current key does not open.
      if (fetched.error().Is(card::ErrAgentNotFound())) {
        return Fail("agent " + Quote(agent) +
                    " not found — check spelling, or run 'kestal login' if it's a private agent "
                    "your account can access");
      }
      return Fail(fetched.error().Wrap("failed to fetch agent card for " + Quote(agent)));
    }
    cards.push_back(std::move(*fetched));
  }
  return cards;
}

// Does everything that can fail without touching the disk first: both addresses, the target path
// and the cards. The directory is created only after that, so an unknown agent or an unreachable
// backend leaves nothing behind.
Expected<void> scaffoldWebappProject(Context& ctx, const platform::Client& client,
                                     const scaffold::Config& config) {
  if (auto ok = project::ValidateBackendBaseURL(config.BackendBaseURL); !ok) {
    return Fail("resolved backend URL " + Quote(config.BackendBaseURL) + " " + ok.error().what() +
                " — set --backend-url, or fix KESTAL_BACKEND_URL / your active profile");
  }
  // An empty asset host is let through unchecked, while the backend above must always pass.
  if (!config.KestalBaseURL.empty()) {
    if (auto ok = project::ValidateBackendBaseURL(config.KestalBaseURL); !ok) {
      return Fail("resolved asset host " + Quote(config.KestalBaseURL) + " " + ok.error().what() +
                  " — set --kestal-base-url, or fix KESTAL_BACKEND_URL / your active profile");
    }
  }
  KESTAL_TRY_ASSIGN(const std::filesystem::path cwd, mustCwd(ctx), "");
  const std::filesystem::path dir = cwd / config.Name;
  struct stat st {};
  // lstat does not follow links, so a dangling symlink with this name also counts as existing, as
  // does a plain file.
  if (::lstat(dir.c_str(), &st) == 0) {
    return Fail("directory " + Quote(config.Name) + " already exists");
  }
  KESTAL_TRY_ASSIGN(const auto cards, fetchCards(ctx, client, config.Agents), "");
  KESTAL_TRY(support::MakeDirs(dir, 0755), "create directory " + Quote(config.Name));
  if (auto done = scaffold::Project(dir, cards, config); !done) {
    // The check above refused an existing path, so a half-written project can be removed whole and
    // the same command run again. An error from the removal is dropped in favour of the scaffold's
    // own.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return Fail(done.error().Wrap("scaffold failed"));
  }
  printWebappNextSteps(ctx.io.out, config.Name, config);
  return {};
}

// The two origins frozen into the page and the client that fetches the cards.
struct WebappTargets {
  platform::WebappURLs urls;
  CardSource source;
};

// The page's URLs must be resolved first, because cardFetchBackend uses or compares against the
// resulting backend.
Expected<WebappTargets> resolveTargets(Context& ctx, const WebappFlags& flags) {
  WebappTargets t;
  KESTAL_TRY_ASSIGN(t.urls,
                    platform::resolveWebappURLs(ctx, flags.backend_url, flags.kestal_base_url), "");
  KESTAL_TRY_ASSIGN(t.source, cardFetchBackend(ctx, flags, t.urls.backend), "");
  return t;
}

// Shared last stage of the flag path and the wizard. Both URL fields are overwritten here, so
// callers need to fill in only the rest of the config.
Expected<void> generate(Context& ctx, const WebappTargets& targets, const std::string& api_key,
                        scaffold::Config config) {
  config.KestalBaseURL = targets.urls.asset_base;
  config.BackendBaseURL = targets.urls.backend;
  printWebappResolvedURLs(ctx.io.out, config.KestalBaseURL, config.BackendBaseURL,
                          targets.source.backend_explicit);
  // Built on the card source, not on config.BackendBaseURL, since the two can differ when no
  // backend was configured.
  const platform::Client client =
      platform::NewClient(ctx.http, platform::trimURL(targets.source.url), api_key);
  return scaffoldWebappProject(ctx, client, config);
}

}  // namespace

// Checks run from cheap to costly: flags first, then the name, then resolution and the network.
// The URL flags are checked before the wizard is chosen, so a bad address is refused before any
// question is asked.
Expected<void> runWebapp(Context& ctx, const WebappFlags& flags, const std::string& name,
                         prompt::Console& console, prompt::LineReader& lines) {
  if (!flags.language.empty()) {
    return Fail(
        "--language is not valid with --mode webapp (the webapp scaffold has no language axis)");
  }
  KESTAL_TRY(validateWebappURLFlags(flags), "");
  if (flags.agents.empty()) {
    // --yes rules out questions just as a missing terminal does, so the agents must then come from
    // flags.
    if (flags.yes || !prompt::isTTY(ctx)) {
      return Fail("--mode webapp requires at least one --agent");
    }
    return runWebappWizard(ctx, flags, console, lines);
  }
  KESTAL_TRY(validateAgentFlags(flags.agents), "");
  if (name.empty()) {
    return Fail(
        "webapp scaffolds require a project name. Try: kestal init <name> --mode webapp "
        "--agent <agent>");
  }
  KESTAL_TRY_ASSIGN(const WebappTargets targets, resolveTargets(ctx, flags), "");
  // A private agent's card is served only to a key that may see it; the owner's key is
  // usually the signed-in profile's, which login writes instead of the legacy credential.
  const std::string api_key = platform::OptionalAPIKey(ctx);
  scaffold::Config config;
  config.Mode = "webapp";
  config.Name = name;
  config.Agents = flags.agents;
  return generate(ctx, targets, api_key, std::move(config));
}

// The login offer has to precede resolveTargets: signing in can change the active profile, and
// with it the backend that is resolved.
Expected<void> runWebappWizard(Context& ctx, const WebappFlags& flags, prompt::Console& console,
                               prompt::LineReader& lines) {
  // Repeated because this function can also be called directly, without passing through runWebapp.
  KESTAL_TRY(validateWebappURLFlags(flags), "");
  const std::string api_key = ensureOrOfferKestalLogin(ctx, lines);
  KESTAL_TRY_ASSIGN(const WebappTargets targets, resolveTargets(ctx, flags), "");
  const platform::Client client =
      platform::NewClient(ctx.http, platform::trimURL(targets.source.url), api_key);
  // Read after the login offer, since loginToProfile may have replaced the product name with the
  // deployment's own.
  scaffold::WizardIo io{console, lines, ctx.settings.product_name};
  // The suggestions get a copy of the client and so search the backend the cards will be fetched
  // from. The URL fields of the resulting config are filled in by generate.
  KESTAL_TRY_ASSIGN(scaffold::Config config,
                    scaffold::RunWebappWizard(io, ctx.cancel, makeAgentSuggestFn(client)), "");
  return generate(ctx, targets, api_key, std::move(config));
}

}  // namespace kestal::cli
