// Provider and consumer projects in Node and Python: file set, order and contents.
#include "scaffold/scaffold.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "scaffold/template.h"
#include "scaffold/webapp.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/resources.h"
#include "support/strings.h"

namespace kestal::scaffold {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kExampleText = "Hello from the Kestal Network!";

// A missing path becomes an error of kind kFileNotExist, which lets a caller tell it from other
// failures. The functions that read templates look them up here and add their own context to the
// error.
Expected<std::string_view> FindEmbedded(std::string_view path) {
  auto data = support::FindResource(path);
  if (!data) {
    return Fail(
        Error("open " + std::string(path) + ": file does not exist", ErrorKind::kFileNotExist));
  }
  return *data;
}

// Goes through AtomicWrite with a mode of 0644, whereas writeTemplate opens its target itself with
// 0666, which the umask narrows.
Expected<void> WriteProjectFile(const std::filesystem::path& path, std::string_view data) {
  return support::AtomicWrite(path, data, {.mode = 0644});
}

// write may take fewer bytes than offered, so the loop goes on with the rest: of 10 bytes, a call
// that takes 4 leaves 6. Empty data succeeds without a call. The descriptor stays open for the
// caller to close.
Expected<void> WriteAllToFd(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are offered again.
      if (errno == EINTR) {
        continue;
      }
      return Fail(support::SystemError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Describes an object with one required string whose default equals the example that AgentCardText
// puts beside this schema; both come from kExampleText and must keep fitting each other.
ordered_json InputSchema() {
  ordered_json text = ordered_json::object();
  text["type"] = "string";
  text["title"] = "Input Text";
  text["default"] = kExampleText;
  ordered_json properties = ordered_json::object();
  properties["text"] = std::move(text);
  ordered_json schema = ordered_json::object();
  schema["type"] = "object";
  schema["required"] = ordered_json::array({"text"});
  schema["properties"] = std::move(properties);
  return schema;
}

// With task kind "request" the card may only name the default stream.
ordered_json Streams(const std::vector<std::string>& task_kinds) {
  // A list with both kinds counts as request too and gets _default. An empty list would be taken
  // as one without request, so AgentCardText fills in the default kind before calling.
  const bool request =
      std::find(task_kinds.begin(), task_kinds.end(), "request") != task_kinds.end();
  ordered_json stream = ordered_json::object();
  stream["direction"] = "outbound";
  stream["format"] = "events";
  ordered_json streams = ordered_json::object();
  if (request) {
    stream["description"] = "Default event stream.";
    streams["_default"] = std::move(stream);
  } else {
    stream["description"] = "Primary event stream.";
    stream["affinity"] = "dedicated";
    streams["stream"] = std::move(stream);
  }
  return streams;
}

// Uses the plain json type, which sorts its keys, so the order of these assignments does not show
// in the file, unlike in the agent card.
nlohmann::json PackageJSON(const Config& config, nlohmann::json scripts,
                           nlohmann::json dev_dependencies) {
  nlohmann::json pkg = nlohmann::json::object();
  pkg["name"] = config.Name;
  pkg["version"] = "1.0.0";
  pkg["type"] = "module";
  pkg["private"] = true;
  pkg["scripts"] = std::move(scripts);
  // A braced list of pairs that each start with a string becomes a JSON object, not an array; the
  // callers' braces for scripts and dev dependencies rely on the same rule.
  pkg["dependencies"] = {{"@kestal-network/sdk", "latest"}, {"dotenv", "^16.4.5"}};
  pkg["devDependencies"] = std::move(dev_dependencies);
  return pkg;
}

// The resources are stored without the leading dot, which the target name adds.
Expected<void> CommonFiles(const std::filesystem::path& dir) {
  KESTAL_TRY(copyEmbedded(dir, ".env", "templates/common/env"), "");
  KESTAL_TRY(copyEmbedded(dir, ".gitignore", "templates/common/gitignore"), "");
  return {};
}

}  // namespace

Expected<std::string> readEmbedTemplate(std::string_view path) {
  KESTAL_TRY_ASSIGN(std::string_view data, FindEmbedded(path),
                    "read embedded " + std::string(path));
  return std::string(data);
}

// Writes the bytes as they are, without filling placeholders; a file that needs Config values must
// go through writeTemplate.
Expected<void> copyEmbedded(const std::filesystem::path& dir, std::string_view name,
                            std::string_view path) {
  KESTAL_TRY_ASSIGN(std::string_view data, FindEmbedded(path),
                    "read embedded " + std::string(path));
  return WriteProjectFile(dir / name, data);
}

// Parses before opening the target, so a missing or malformed template leaves an existing file
// untouched. From the open on, the old content is gone, and a failing field leaves a partly
// rendered file behind.
Expected<void> writeTemplate(const std::filesystem::path& dir, std::string_view name,
                             std::string_view path, const Config& config) {
  KESTAL_TRY_ASSIGN(std::string_view text, FindEmbedded(path),
                    "read embedded template " + std::string(path));
  KESTAL_TRY_ASSIGN(TextTemplate tmpl, TextTemplate::Parse(std::string(name), text),
                    "parse template " + std::string(path));
  const std::filesystem::path target = dir / name;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Fail(support::SystemError("open", target, errno).Wrap("create " + std::string(name)));
  }
  std::string rendered;
  // ConfigField resolves each placeholder. An error is only kept here and returned after the file
  // is written and closed, ahead of any write error.
  auto executed =
      tmpl.Execute([&](std::string_view field) { return ConfigField(config, field); }, rendered);
  // What was rendered before a failing field is written too, as a streaming writer would.
  auto written = WriteAllToFd(fd, rendered, target);
  ::close(fd);
  if (!executed) {
    return executed;
  }
  return written;
}

// Builds on ordered_json, so the sections appear in the order they are added. Any language but
// "node" gets the Python handler; Project has checked the language before it gets here.
std::string AgentCardText(const Config& config) {
  const bool node = config.Language == "node";
  // The filled-in list serves both the capabilities and Streams, which keeps the two in agreement.
  const std::vector<std::string> task_kinds =
      config.TaskKinds.empty() ? std::vector<std::string>{"request"} : config.TaskKinds;

  ordered_json identity = ordered_json::object();
  identity["agentName"] = config.Name;
  identity["displayName"] = config.DisplayName.empty() ? config.Name : config.DisplayName;
  identity["description"] = config.Description;
  identity["version"] = "1.0.0";
  identity["provider"] = ordered_json::object({{"organization", config.Name}});

  ordered_json input = ordered_json::object();
  input["id"] = "request";
  input["description"] = "Task input.";
  input["contentType"] = "application/json";
  input["required"] = true;
  input["example"] = ordered_json::object({{"text", kExampleText}});
  input["schema"] = InputSchema();

  ordered_json output = ordered_json::object();
  output["id"] = "result";
  output["description"] = "Task output.";
  output["contentType"] = "text/plain";
  output["guaranteed"] = true;

  ordered_json tag = ordered_json::object();
  tag["id"] = "main";
  tag["name"] = "Main";
  tag["description"] = "Handles tasks";

  ordered_json runtime = ordered_json::object();
  // These paths must match the names under which the provider functions below write the handler.
  runtime["handler"] = node ? "./handler.ts" : "./handler.py";
  runtime["handlerExport"] = node ? "default" : "handler";
  runtime["concurrency"] = config.Concurrency;
  runtime["expectedInstances"] = config.ExpectedInstances;

  ordered_json card = ordered_json::object();
  card["identity"] = std::move(identity);
  card["capabilities"] = ordered_json::object({{"taskKinds", task_kinds}});
  card["io"] = ordered_json::object(
      {{"inputs", ordered_json::array({input})}, {"outputs", ordered_json::array({output})}});
  // Without Streaming the key is left out altogether, not written as an empty object.
  if (config.Streaming) {
    card["streams"] = Streams(task_kinds);
  }
  card["tags"] = ordered_json::array({tag});
  card["runtime"] = std::move(runtime);
  return support::WriteJson(card);
}

std::string NodePackageJSONText(const Config& config) {
  return support::WriteJson(PackageJSON(
      config, {{"check", "kestal check"}, {"start", "kestal run"}}, {{"typescript", "^5.4.5"}}));
}

// A consumer runs its index.ts directly with tsx, which therefore joins the dev dependencies; a
// provider starts through "kestal run".
std::string NodeConsumerPackageJSONText(const Config& config) {
  return support::WriteJson(PackageJSON(config, {{"start", "tsx index.ts"}},
                                        {{"tsx", "^4.19.2"}, {"typescript", "^5.4.5"}}));
}

Expected<void> writeAgentCard(const std::filesystem::path& dir, const Config& config) {
  return WriteProjectFile(dir / "agent-card.json", AgentCardText(config));
}

Expected<void> writeNodePackageJSON(const std::filesystem::path& dir, const Config& config) {
  return WriteProjectFile(dir / "package.json", NodePackageJSONText(config));
}

Expected<void> writeNodeConsumerPackageJSON(const std::filesystem::path& dir,
                                            const Config& config) {
  return WriteProjectFile(dir / "package.json", NodeConsumerPackageJSONText(config));
}

// The steps stop at the first error and leave the files already written in place. handler.ts is
// copied unchanged, while trigger.ts is rendered with config.
Expected<void> scaffoldProviderNode(const std::filesystem::path& dir, const Config& config) {
  KESTAL_TRY(writeAgentCard(dir, config), "");
  KESTAL_TRY(copyEmbedded(dir, "handler.ts", "templates/node/provider/handler.ts"), "");
  KESTAL_TRY(writeTemplate(dir, "trigger.ts", "templates/node/provider/trigger.ts.tmpl", config),
             "");
  KESTAL_TRY(writeNodePackageJSON(dir, config), "");
  if (config.Docker) {
    KESTAL_TRY(copyEmbedded(dir, "Dockerfile", "templates/node/provider/Dockerfile"), "");
  }
  return {};
}

Expected<void> scaffoldProviderPython(const std::filesystem::path& dir, const Config& config) {
  KESTAL_TRY(writeAgentCard(dir, config), "");
  KESTAL_TRY(writeTemplate(dir, "handler.py", "templates/python/provider/handler.py.tmpl", config),
             "");
  KESTAL_TRY(writeTemplate(dir, "trigger.py", "templates/python/provider/trigger.py.tmpl", config),
             "");
  KESTAL_TRY(
      writeTemplate(dir, "pyproject.toml", "templates/python/provider/pyproject.toml.tmpl", config),
      "");
  if (config.Docker) {
    KESTAL_TRY(copyEmbedded(dir, "Dockerfile", "templates/python/provider/Dockerfile"), "");
  }
  return {};
}

// A consumer gets no agent card, and config.Docker has no effect on it.
Expected<void> scaffoldConsumerNode(const std::filesystem::path& dir, const Config& config) {
  KESTAL_TRY(writeTemplate(dir, "index.ts", "templates/node/consumer/index.ts.tmpl", config), "");
  KESTAL_TRY(writeNodeConsumerPackageJSON(dir, config), "");
  return {};
}

Expected<void> scaffoldConsumerPython(const std::filesystem::path& dir, const Config& config) {
  KESTAL_TRY(writeTemplate(dir, "main.py", "templates/python/consumer/main.py.tmpl", config), "");
  KESTAL_TRY(
      writeTemplate(dir, "pyproject.toml", "templates/python/consumer/pyproject.toml.tmpl", config),
      "");
  return {};
}

Expected<void> Project(const std::filesystem::path& dir, const std::vector<card::AgentCard>& cards,
                       const Config& config) {
  // Comes before the language check because a web app has an empty Language. Only this mode uses
  // the cards.
  if (config.Mode == "webapp") {
    return scaffoldWebapp(dir, cards, config);
  }
  if (config.Mode != "provider" && config.Mode != "consumer") {
    return Fail("unsupported mode " + support::Quote(config.Mode) +
                " (use \"provider\", \"consumer\", or \"webapp\")");
  }
  if (config.Language != "node" && config.Language != "python") {
    return Fail("unsupported language " + support::Quote(config.Language) +
                " (use \"node\" or \"python\")");
  }
  // Created only after mode and language have passed, so a refused config leaves no directory
  // behind, and before CommonFiles, which writes into it.
  KESTAL_TRY(support::MakeDirs(dir, 0755), "create directory");
  KESTAL_TRY(CommonFiles(dir), "");
  const bool node = config.Language == "node";
  if (config.Mode == "consumer") {
    return node ? scaffoldConsumerNode(dir, config) : scaffoldConsumerPython(dir, config);
  }
  return node ? scaffoldProviderNode(dir, config) : scaffoldProviderPython(dir, config);
}

}  // namespace kestal::scaffold
