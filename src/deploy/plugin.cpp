// Deploy plugin manifests and the plugin execution protocol.
#include "deploy/plugin.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "card/webapp_url.h"
#include "deploy/target_name.h"
#include "file_limits.h"
#include "support/child.h"
#include "support/fs.h"
#include "support/strings.h"

namespace kestal::deploy {
namespace fs = std::filesystem;
namespace {

// Turns YAML manifests from a directory into adapters in the registry, and runs a manifest's
// command when such an adapter uploads. Loading goes from file to checked permissions, to a
// decoded PluginManifest, to a validated Adapter whose upload function owns the manifest. At
// upload time the command runs beside the assets directory with an extended environment, and the
// last non-blank line it prints is taken as the deployed URL. Decoding errors carry the position
// in the file, converted from the parser's zero-based lines.
std::string LineOf(const YAML::Node& node) { return std::to_string(node.Mark().line + 1); }

std::string_view KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    // Scalars are named as strings whatever they look like; the decoders handle null before they
    // build an error.
    default:
      return "!!str";
  }
}

Error CannotDecode(const YAML::Node& node, std::string_view into) {
  return Error("line " + LineOf(node) + ": cannot decode " + std::string(KindName(node)) +
               " into " + std::string(into));
}

// A scalar as text; null is "".
Expected<std::string> DecodeString(const YAML::Node& node) {
  if (node.IsNull()) {
    return std::string();
  }
  if (!node.IsScalar()) {
    return Fail(CannotDecode(node, "string"));
  }
  return node.Scalar();
}

// A plain (unquoted) integer scalar; null is 0.
Expected<int64_t> DecodeInt(const YAML::Node& node) {
  // The same value as for an absent key; CheckManifest reads 0 as version 1.
  if (node.IsNull()) {
    return 0;
  }
  if (!node.IsScalar()) {
    return Fail(CannotDecode(node, "int"));
  }
  const std::string& text = node.Scalar();
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts none for an unsigned type. A second
  // sign, as in "--5", then fails as a non-digit.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // from_chars does not know prefixes either, so they select the base here: "-0x10" is read as 16
  // in base 16 and returned as -16. A bare "0x" leaves no digits and is an error.
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  }
  uint64_t value = 0;
  // Overflow is reported in ec, while trailing text shows only in end: "12a" parses as 12 and
  // stops at the "a", so both have to be checked.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // A quoted scalar is a string even when it looks like a number.
  if (node.Tag() == "!" || digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size() || value > static_cast<uint64_t>(INT64_MAX)) {
    return Fail(
        Error("line " + LineOf(node) + ": cannot decode " + support::Quote(text) + " into int"));
  }
  // The magnitude is at most INT64_MAX here, so neither the cast nor the negation can overflow.
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// `command`: a scalar is one element (never split at spaces), a sequence its strings.
Expected<std::vector<std::string>> DecodeCommand(const YAML::Node& node) {
  if (node.IsNull()) {
    return std::vector<std::string>{};
  }
  // "./up.sh --fast" on one line therefore names a program with a space in it; arguments need the
  // list form.
  if (node.IsScalar()) {
    return std::vector<std::string>{node.Scalar()};
  }
  if (!node.IsSequence()) {
    return Fail("command must be a string or a list of strings");
  }
  std::vector<std::string> out;
  for (const auto& item : node) {
    if (!item.IsNull() && !item.IsScalar()) {
      return Fail("command must be a string or a list of strings");
    }
    // A null item stays as an empty argument, so the ones after it keep their positions.
    out.push_back(item.IsNull() ? std::string() : item.Scalar());
  }
  return out;
}

Expected<std::map<std::string, std::string>> DecodeEnv(const YAML::Node& node) {
  std::map<std::string, std::string> out;
  if (node.IsNull()) {
    return out;
  }
  if (!node.IsMap()) {
    return Fail(CannotDecode(node, "map of strings"));
  }
  for (const auto& kv : node) {
    KESTAL_TRY_ASSIGN(std::string key, DecodeString(kv.first), "");
    KESTAL_TRY_ASSIGN(out[key], DecodeString(kv.second), "");
  }
  return out;
}

Expected<void> DecodeField(PluginManifest& m, std::string_view key, const YAML::Node& value) {
  // Shared by the plain text fields; it writes into the manifest only what DecodeString accepted.
  const auto text = [&](std::string& field) -> Expected<void> {
    KESTAL_TRY_ASSIGN(field, DecodeString(value), "");
    return {};
  };
  if (key == "protocolVersion") {
    KESTAL_TRY_ASSIGN(m.protocol_version, DecodeInt(value), "");
    return {};
  }
  if (key == "name") {
    return text(m.name);
  }
  if (key == "description") {
    return text(m.description);
  }
  if (key == "command") {
    KESTAL_TRY_ASSIGN(m.command, DecodeCommand(value), "");
    return {};
  }
  if (key == "env") {
    KESTAL_TRY_ASSIGN(m.env, DecodeEnv(value), "");
    return {};
  }
  if (key == "credentialFlow") {
    return text(m.credential_flow);
  }
  if (key == "credentialPrompt") {
    return text(m.credential_prompt);
  }
  if (key == "credentialEnvVar") {
    return text(m.credential_env_var);
  }
  return {};  // keys of later protocol revisions are ignored
}

// Aliases share one node however often they are used, but decoding visits every use: a
// small manifest of aliases to a large anchor (or to aliases) stands for gigabytes. The
// uses are counted, with a stop at the bound, before anything is decoded.
Expected<void> CheckExpandedSize(const YAML::Node& root) {
  std::uint64_t bytes = 0;
  std::uint64_t nodes = 0;
  // An explicit stack instead of recursion, so deep nesting cannot exhaust the call stack. The
  // order of visits does not matter for a count.
  std::vector<YAML::Node> pending{root};
  while (!pending.empty()) {
    const YAML::Node node = std::move(pending.back());
    pending.pop_back();
    // Counted per visit, not per distinct node: a list of ten aliases to a list of ten aliases to
    // a 1000-byte scalar adds 111 nodes and 100,000 bytes.
    ++nodes;
    if (node.IsScalar()) {
      bytes += node.Scalar().size();
    }
    // Checked before the children are pushed, so the walk stops soon after a bound is passed. The
    // node bound is needed too, since empty lists and maps add no bytes.
    if (nodes > file_limits::kPluginManifestNodes || bytes > file_limits::kPluginManifestExpanded) {
      return Fail("aliases expand the manifest past " +
                  support::ByteSizeText(file_limits::kPluginManifestExpanded) + " or " +
                  std::to_string(file_limits::kPluginManifestNodes) + " nodes");
    }
    if (node.IsSequence()) {
      for (const auto& item : node) {
        pending.push_back(item);
      }
    } else if (node.IsMap()) {
      for (const auto& kv : node) {
        pending.push_back(kv.first);
        pending.push_back(kv.second);
      }
    }
  }
  return {};
}

Expected<PluginManifest> DecodeDocument(const YAML::Node& root) {
  PluginManifest m;
  // An empty document decodes to an empty manifest, which cannot pass CheckManifest because that
  // needs a command.
  if (root.IsNull()) {
    return m;
  }
  if (!root.IsMap()) {
    return Fail(CannotDecode(root, "a manifest"));
  }
  std::map<std::string, int, std::less<>> seen;  // key -> line
  for (const auto& kv : root) {
    KESTAL_TRY_ASSIGN(std::string key, DecodeString(kv.first), "");
    const int line = kv.first.Mark().line + 1;
    // Two `command:` lines would otherwise run whichever came last, silently.
    if (auto [it, inserted] = seen.emplace(key, line); !inserted) {
      return Fail("line " + std::to_string(line) + ": mapping key " + support::Quote(key) +
                  " already defined at line " + std::to_string(it->second));
    }
    KESTAL_TRY(DecodeField(m, key, kv.second), "");
  }
  return m;
}

// Looks only at the write bit for others: 0666 is caught, 0664 is not. status() follows symbolic
// links, so the mode of the target counts.
bool WritableByOthers(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && (st.permissions() & fs::perms::others_write) != fs::perms::none;
}

std::string ModeText(const fs::path& path) {
  std::error_code ec;
  // The mask drops everything but the permission, set-id and sticky bits, at most four octal
  // digits, which fit the buffer with its terminator.
  const auto bits = static_cast<unsigned>(fs::status(path, ec).permissions()) & 07777;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", bits);
  return buf;
}

// Fills in defaults, checks the fields and builds the adapter. The first rule broken is the one
// reported.
Expected<Adapter> CheckManifest(const PluginManifest& raw) {
  PluginManifest m = raw;
  // An absent, null or explicit 0 version all arrive here as 0.
  if (m.protocol_version == 0) {
    m.protocol_version = 1;
  }
  if (m.protocol_version != kPluginProtocolVersion) {
    return Fail("unknown protocolVersion " + std::to_string(m.protocol_version) +
                " (this CLI understands " + std::to_string(kPluginProtocolVersion) + ")");
  }
  if (auto ok = ValidateTargetName(m.name); !ok) {
    return Fail("plugin manifest name " + ok.error().what());
  }
  if (m.command.empty()) {
    return Fail("command is required");
  }
  // An empty flow means no credential, whereas an unknown word leaves flow unset and is rejected
  // below.
  const std::optional<CredentialFlowKind> flow = m.credential_flow.empty()
                                                     ? CredentialFlowKind::kNone
                                                     : ParseCredentialFlow(m.credential_flow);
  if (!flow) {
    return Fail("credentialFlow " + support::Quote(m.credential_flow) +
                " is not one of api-token, browser-grant, none");
  }
  // Without a variable name runPlugin would have no way to hand the token to the command.
  if (*flow == CredentialFlowKind::kApiToken && m.credential_env_var.empty()) {
    return Fail("credentialEnvVar is required when credentialFlow is api-token");
  }
  Adapter a;
  a.name = m.name;
  a.description = m.description;
  a.source = AdapterSource::kDisk;
  a.credential = *flow;
  a.credential_env_var = m.credential_env_var;
  a.credential_prompt = m.credential_prompt;
  // Must come last: it moves the manifest into the upload function, and the fields above are
  // copied from it.
  a.upload = buildPluginUpload(std::move(m));
  return a;
}

std::string PluginError(const PluginManifest& m, std::string_view what) {
  return "plugin " + m.name + ": " + std::string(what);
}

}  // namespace

Expected<fs::path> DefaultPluginDir(const Dirs& dirs) {
  KESTAL_TRY_ASSIGN(fs::path config, identity::auth::UserConfigDir(dirs), "");
  return config / "deploy-targets";
}

Expected<PluginManifest> decodePluginManifest(std::string_view yaml) {
  // yaml-cpp reports errors by throwing. The try also covers the size check and the decoding, so
  // that none of its exceptions leaves this function.
  try {
    const YAML::Node root = YAML::Load(std::string(yaml));
    KESTAL_TRY(CheckExpandedSize(root), "");
    return DecodeDocument(root);
  } catch (const YAML::Exception& e) {
    // Some exceptions carry no position; printing one for them would point at a meaningless place.
    if (e.mark.is_null()) {
      return Fail(Error(e.msg));
    }
    return Fail(Error("line " + std::to_string(e.mark.line + 1) + ", column " +
                      std::to_string(e.mark.column + 1) + ": " + e.msg));
  }
}

// Reads with a size limit, checks the mode, and only then parses; errors in the YAML itself are
// marked "parse yaml" to set them apart from broken manifest rules.
Expected<Adapter> loadPluginFile(const fs::path& path) {
  KESTAL_TRY_ASSIGN(std::string text, support::ReadFile(path, file_limits::kPluginManifest), "");
  // Anyone who can edit the manifest chooses the command run under this user's name.
  if (WritableByOthers(path)) {
    return Fail("manifest is writable by every user (mode " + ModeText(path) +
                "); refusing to run its command — chmod o-w " + path.string());
  }
  KESTAL_TRY_ASSIGN(PluginManifest manifest, decodePluginManifest(text), "parse yaml");
  return CheckManifest(manifest);
}

Expected<void> LoadPlugins(Registry& registry, const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Having no plugin directory is the normal case without plugins, not an error.
  if (ec == std::errc::no_such_file_or_directory) {
    return {};
  }
  if (ec) {
    return Fail(
        support::SystemError("open", dir, ec.value()).Wrap("deploy plugins: read " + dir.string()));
  }
  // The mode of the single files is not enough: in a directory open to everybody, manifests could
  // be added or exchanged.
  if (WritableByOthers(dir)) {
    return Fail("deploy plugins: " + dir.string() + " is writable by every user (mode " +
                ModeText(dir) + "); refusing to load plugins from it — chmod o-w it");
  }
  std::vector<std::string> names;
  // When increment fails, the iterator becomes the end iterator and the loop simply stops; the
  // check of ec below tells that from a complete listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // Uses its own error code so that a failed type query does not overwrite ec. A directory
    // called "x.yml" is passed over.
    if (it->is_directory(type_ec)) {
      continue;
    }
    std::string name = it->path().filename().string();
    if (name.ends_with(".yml") || name.ends_with(".yaml")) {
      names.push_back(std::move(name));
    }
  }
  if (ec) {
    return Fail(support::SystemError("readdir", dir, ec.value())
                    .Wrap("deploy plugins: read " + dir.string()));
  }
  // Directory order is unspecified; sorting makes the order of registration, and which faulty
  // manifest is reported first, the same on each run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // One bad manifest ends the loading. Adapters registered before it stay in the registry.
    KESTAL_TRY_ASSIGN(Adapter adapter, loadPluginFile(dir / name), "deploy plugin " + name);
    registry.Register(std::move(adapter));
  }
  return {};
}

// Replaces three fixed tokens in the values; the keys stay as they are. Other text, including
// "$HOME", is copied unchanged.
std::map<std::string, std::string> expandEnv(const std::map<std::string, std::string>& env,
                                             const fs::path& assets_dir,
                                             std::string_view target_name) {
  const std::string assets = assets_dir.string();
  fs::path clean = assets_dir.lexically_normal();
  if (!clean.has_filename() && clean.has_parent_path()) {
    clean = clean.parent_path();  // "web/" names the same directory as "web"
  }
  // The project is the directory that holds the assets: "/home/me/shop/web/" loses its trailing
  // slash, its parent is "/home/me/shop", and the name is "shop". A bare "web" has no parent part
  // and gives "".
  const std::string project = clean.parent_path().filename().string();
  // The views point into assets, project and the caller's target_name, which all outlive the loop.
  // No token is a prefix of another, so their order does not matter.
  const std::pair<std::string_view, std::string_view> tokens[] = {
      {"$ASSETS_DIR", assets},
      {"$PROJECT_NAME", project},
      {"$KESTAL_DEPLOY_TARGET", target_name},
  };
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : env) {
    std::string expanded;
    std::string_view rest = value;
    while (!rest.empty()) {
      bool replaced = false;
      for (const auto& [token, replacement] : tokens) {
        // A match needs no word end: "$ASSETS_DIRS" becomes the directory followed by "S". The
        // inserted text is not scanned again, so a path that contains a token stays as it is.
        if (rest.starts_with(token)) {
          expanded += replacement;
          rest.remove_prefix(token.size());
          replaced = true;
          break;
        }
      }
      if (!replaced) {
        expanded += rest.front();
        rest.remove_prefix(1);
      }
    }
    out[key] = std::move(expanded);
  }
  return out;
}

bool LastLineReader::Feed(std::string_view chunk) {
  if (too_long_) {
    return false;
  }
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    // Tested before appending, so partial_ never grows beyond kMaxLine. The flag stays set: later
    // chunks are rejected at once and Finish reports the error.
    if (partial_.size() + piece.size() > kMaxLine) {
      too_long_ = true;
      partial_.clear();
      return false;
    }
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return true;
    }
    // A line that lies wholly within the chunk is used in place, without a copy into partial_.
    if (partial_.empty()) {
      TakeLine(piece);
    } else {
      partial_.append(piece);
      TakeLine(partial_);
      partial_.clear();
    }
    chunk.remove_prefix(nl + 1);
  }
  return true;
}

void LastLineReader::TakeLine(std::string_view line) {
  const std::string_view trimmed = support::TrimSpace(line);
  // Blank lines do not replace the previous one, so empty output after the URL does no harm.
  if (!trimmed.empty()) {
    // Copies the text, because the view refers to the chunk or to partial_, which is cleared right
    // afterwards.
    last_.assign(trimmed);
  }
}

// Ends the input and returns the result, "" when nothing but blank lines came. An overlong line is
// an error even if a good line preceded it.
Expected<std::string> LastLineReader::Finish() {
  if (too_long_) {
    return Fail("line longer than " + std::to_string(kMaxLine) + " bytes");
  }
  if (!partial_.empty()) {
    TakeLine(partial_);  // the last line needs no line end
    partial_.clear();
  }
  return last_;
}

Expected<void> validatePluginDeployedURL(std::string_view url) {
  if (auto ok = card::ValidateWebAppURL(url); !ok) {
    // The added "stdout" tells the user that the bad URL was printed by the plugin and did not
    // come from the manifest.
    return Fail(ok.error().WrapAs("stdout " + ok.error().what()));
  }
  return {};
}

// Runs the command and returns the URL it printed. The manifest must have a non-empty command,
// which CheckManifest ensures for those loaded from disk.
Expected<std::string> runPlugin(
    const PluginManifest& manifest, const PluginRunEnv& run_env,
    const std::optional<identity::auth::ProviderCredentials>& credentials,
    const fs::path& assets_dir) {
  fs::path clean = assets_dir.lexically_normal();
  if (!clean.has_filename() && clean.has_parent_path()) {
    clean = clean.parent_path();
  }
  support::ChildOptions options;
  options.argv = manifest.command;  // as written: no shell, no expansion
  // The command starts in the directory that holds the assets: for "/srv/shop/web/" that is
  // "/srv/shop".
  options.dir = clean.parent_path();
  options.env = run_env.environ;
  for (const auto& [key, value] : expandEnv(manifest.env, assets_dir, manifest.name)) {
    support::SetEnvEntry(options.env, key, value);
  }
  // Set after the manifest's own variables, so the stored token is applied last when env uses the
  // same name. Without a token the variable is left as inherited or as env set it.
  if (!manifest.credential_env_var.empty() && credentials && !credentials->access_token.empty()) {
    support::SetEnvEntry(options.env, manifest.credential_env_var, credentials->access_token);
  }
  options.stop = run_env.stop;
  LastLineReader reader;
  // The callback refers to the local reader, which outlives the RunChild call.
  options.on_stdout = [&reader](std::string_view chunk) { return reader.Feed(chunk); };

  auto result = support::RunChild(options);
  if (!result) {
    // A failure to set up the output pipe is told apart from a program that could not be started,
    // which is reported with its name.
    const auto* failure = result.error().Find<support::ChildFailure>();
    if (failure != nullptr && *failure == support::ChildFailure::kPipe) {
      return Fail(result.error().Wrap(PluginError(manifest, "stdout pipe")));
    }
    const std::string program = manifest.command.front();
    return Fail(result.error().Wrap(PluginError(manifest, "start " + support::Quote(program))));
  }
  // Evaluated before the exit status, so an overlong line is reported as such even when the
  // command failed too.
  auto line = reader.Finish();
  if (!line) {
    return Fail(line.error().Wrap(PluginError(manifest, "read stdout")));
  }
  if (result->exit_code != 0 || result->term_signal != 0) {
    // A command that fails after a stop request counts as cancelled, not as a plugin error. One
    // that still exits with 0 is treated as a success.
    const bool canceled = run_env.stop.stop_requested();
    return Fail(Error(PluginError(manifest, "command failed: " + support::DescribeExit(*result)),
                      canceled ? ErrorKind::kCanceled : ErrorKind::kGeneric));
  }
  if (line->empty()) {
    return Fail(PluginError(manifest, "no URL on stdout"));
  }
  KESTAL_TRY(validatePluginDeployedURL(*line), "plugin " + manifest.name);
  return *line;
}

// The function owns its manifest, so it stays usable after the loader has returned. The
// environment and the cancellation token are taken from the context at each upload, not at load
// time.
UploadFunc buildPluginUpload(PluginManifest manifest) {
  return [manifest = std::move(manifest)](
             Context& ctx, const std::optional<identity::auth::ProviderCredentials>& credentials,
             const fs::path& assets_dir) -> Expected<std::string> {
    return runPlugin(manifest, PluginRunEnv{ctx.env.Environ(), ctx.cancel.token()}, credentials,
                     assets_dir);
  };
}

}  // namespace kestal::deploy
