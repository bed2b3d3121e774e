// The generated script. Every card value used as a value is a JSON string literal, every
// card value in a comment is quoted or made single-line: a hostile card cannot end a
// string or a comment early.
#include "scaffold/app_js.h"

#include <algorithm>

#include "card/content_type.h"
#include "scaffold/escape.h"
#include "scaffold/scaffold.h"
#include "scaffold/template.h"
#include "support/strings.h"

namespace kestal::scaffold {
namespace {

using support::Quote;

// getElementById of a literal id.
std::string element(std::string_view id) {
  // Yields a bare expression with no semicolon, so callers can end a declaration with it or chain
  // onto it, as with `.addEventListener` and `.checked`. Ids are built from card values, which is
  // why the id passes through jsonString.
  return "document.getElementById(" + jsonString(id) + ")";
}

// The "//   - id (type)" lines under a to-do about entries beyond the ceiling.
template <typename Decl>
std::string remainderList(const std::vector<Decl>& decls, size_t from) {
  // Serves inputs and outputs alike, since both have an id and a content_type. With `from` at or
  // past the end the result is empty.
  std::string out;
  for (size_t i = from; i < decls.size(); ++i) {
    out += "//   - " + sanitizeComment(decls[i].id) + " (" + commentType(decls[i].content_type) +
           ")\n";
  }
  return out;
}

// Emits a parse whose result is thrown away: it checks the text, and the raw string is what gets
// sent. The throw comes before sendMessage in the handler, so bad JSON stops the task from
// starting and shows up through the handler's catch. An empty textarea fails too, as
// JSON.parse('') throws. The matching textarea() line, with the same index, must come first
// because it declares ta_<index>.
std::string jsonCheckedTextPart(size_t index, std::string_view id) {
  const std::string ta = "ta_" + std::to_string(index);
  return "try {\n"
         "  JSON.parse(" +
         ta +
         ".value);\n"
         "} catch (err) {\n"
         "  throw new Error('input ' + " +
         jsonString(id) +
         " + ': invalid JSON: ' + err.message);\n"
         "}\n"
         "requestParts.push({ partId: " +
         jsonString(id) + ", text: " + ta + ".value });\n";
}

// The variable is numbered and not named after the input, since an id such as "my-file" is no
// valid JavaScript identifier.
std::string textarea(size_t index, std::string_view element_id) {
  return "const ta_" + std::to_string(index) + " = " + element(element_id) + ";\n";
}

// With nothing selected, files[0] is undefined. A required input then throws before anything is
// sent, while an optional one simply adds no part.
std::string fileInput(size_t index, const card::InputDecl& input, std::string_view element_id) {
  const std::string i = std::to_string(index);
  std::string out =
      "// input " + Quote(input.id) + " is file-class (" + commentType(input.content_type) +
      ") — use filePart() so files <= 16 KB\n"
      "// inline and larger files use the pre-signed URL upload flow automatically.\n"
      "const fileEl_" +
      i + " = " + element(element_id) + ";\nconst file_" + i + " = fileEl_" + i + ".files[0];\n";
  if (input.required) {
    out += "if (!file_" + i + ") {\n  throw new Error('input ' + " + jsonString(input.id) +
           " + ': no file selected');\n}\n";
  }
  // A browser reports an empty type for a file it doesn't recognise, so `||` falls back to the
  // content type the card declares.
  out += "if (file_" + i + ") {\n  requestParts.push({ partId: " + jsonString(input.id) +
         ", file: file_" + i + ", fileName: file_" + i + ".name, contentType: file_" + i +
         ".type || " + jsonString(input.content_type) + " });\n}\n";
  return out;
}

// The download link of an output the page cannot show inline.
std::string downloadLink(std::string_view id, std::string_view blob_options) {
  // blob_options is pasted in as JavaScript right after `[bytes]`, so it is either empty or starts
  // with a comma, as in `, { type: "application/pdf" }`, and the caller must have quoted its
  // values. The text declares `blob` and `link` with const, so two of these can't share one block.
  return "const blob = new Blob([bytes]" + std::string(blob_options) +
         ");\n"
         "const link = document.createElement('a');\n"
         "link.href = URL.createObjectURL(blob);\n"
         "link.download = " +
         jsonString(id) + ";\nlink.textContent = 'Download ' + " + jsonString(id) +
         ";\noutputEl.append(link);\n";
}

// Ends with a newline because the rendering code is appended directly after it; without the break
// that code would become part of the comment.
std::string outputComment(const card::OutputDecl& output) {
  return "// === Output: " + Quote(output.id) + " (" + commentType(output.content_type) +
         ", guaranteed=" + (output.guaranteed ? "true" : "false") + ") ===\n";
}

// Parsing and printing again only changes the layout: {"a":1} is shown over three lines with a
// two-space indent. The text relies on `bytes` and `outputEl` being declared where it is placed.
constexpr std::string_view kJsonOutput =
    "outputEl.append(JSON.stringify(JSON.parse(new TextDecoder().decode(bytes)), null, 2));\n";

}  // namespace

bool hasTaskKind(const card::AgentCard& card, std::string_view kind) {
  return std::find(card.task_kinds.begin(), card.task_kinds.end(), kind) != card.task_kinds.end();
}

// Uses the same exact test for "outbound" as renderStreamConsumers. The two must agree:
// renderAgentBlock declares streamEl on this answer, and the outbound consumers write to streamEl.
// A bidirectional stream doesn't count, since it gets a to-do comment and no consumer.
bool hasOutboundStream(const card::AgentCard& card) {
  return std::any_of(card.streams.begin(), card.streams.end(),
                     [](const auto& entry) { return entry.second.direction == "outbound"; });
}

// Prefixes non-empty lines and leaves blank ones bare, so no trailing spaces appear. Newlines are
// kept as they were: "a\n\nb\n" with a two-space prefix becomes "  a\n\n  b\n", and text without a
// final newline doesn't gain one. Callers rely on this when they append further code straight
// after the result.
std::string indent(std::string_view text, std::string_view prefix) {
  if (text.empty()) {
    return "";
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) {
      out += prefix;
      out += line;
    }
    if (end == std::string_view::npos) {
      break;
    }
    out += '\n';
    start = end + 1;
  }
  return out;
}

// Returns comment lines without a final newline, as renderAppJS joins the headers of several cards
// with one. Each card value is made single-line first; a raw line break in a name would otherwise
// put the rest of it outside the comment. Empty sections are left out.
std::string agentHeaderComment(const card::AgentCard& card, std::string_view date) {
  std::string out = "// Agent: " + sanitizeComment(card.agent_name) + " — card snapshot taken " +
                    (date.empty() ? std::string("at init time") : sanitizeComment(date)) +
                    ". Re-run `kestal init` to refresh.";
  if (!card.inputs.empty()) {
    out += "\n// Inputs:";
    for (const auto& in : card.inputs) {
      out += "  " + sanitizeComment(in.id) + " (" + commentType(in.content_type) + ")";
    }
  }
  if (!card.outputs.empty()) {
    out += "\n// Outputs:";
    for (const auto& o : card.outputs) {
      out += " " + sanitizeComment(o.id) + " (" + commentType(o.content_type) + ")";
    }
  }
  if (!card.streams.empty()) {
    out += "\n// Streams:";
    for (const auto& [name, s] : card.streams) {
      out += " " + sanitizeComment(name) + " (" + sanitizeComment(s.format) + ", " +
             sanitizeComment(s.direction) + ")";
    }
  }
  return out;
}

// Fills the two sign-in pieces of the script: a one-line comment and the wiring code. When `multi`
// is false, `cards` must not be empty, because the single-agent text reads names.front().
SignIn renderSignIn(const std::vector<card::AgentCard>& cards, std::string_view backend_base_url,
                    bool multi) {
  std::vector<std::string> names;
  for (const auto& card : cards) {
    // The names are already quoted here, so joining them gives a JavaScript array as is: agents a
    // and b become ["a", "b"].
    names.push_back(jsonString(card.agent_name));
  }
  const std::string agent_names = "[" + support::Join(names, ", ") + "]";
  SignIn out;
  out.comment = multi
                    ? "Multi-agent scaffold: signInAndGetClients returns one TaskClient per agent."
                    : "Single-agent scaffold: signInAndGetClient returns one TaskClient.";
  std::string sign_in;
  if (multi) {
    sign_in =
        "clients = await KestalAuth.signInAndGetClients({ agents: agentNames, backendBaseUrl: "
        "embedBackendBaseUrl() });\n"
        "// For debugging from the browser console.\n"
        "window.__kestalClients = clients;\n";
  } else {
    // Wraps the one client in an object keyed by agent name, so the section loop below and the
    // agent blocks can look up clients[name] in both modes.
    sign_in = "const client = await KestalAuth.signInAndGetClient({ agent: " + names.front() +
              ", backendBaseUrl: embedBackendBaseUrl() });\n"
              "clients = { [" +
              names.front() + "]: client };\n";
  }
  // The click handler and the automatic sign-in share attemptSignIn, which reports failure as text
  // and a false result. On load it runs unasked only if a stored session's partition key equals
  // the one computed from this backend, origin and agent list. Sign-in and that key both take the
  // address from embedBackendBaseUrl(); if they differed, a stored session would not be
  // recognised. The text expects names such as authError, signInBtn and whenKestalAuthReady to be
  // in scope already.
  const std::string wiring =
      "const agentNames = " + agent_names +
      ";\n"
      "let clients = null;\n"
      "\n"
      "// The backend the page calls: the dev server's when it runs under `kestal dev`.\n"
      "function embedBackendBaseUrl() {\n"
      "  if (window.__KESTAL_EMBED_DEV__ && window.__KESTAL_EMBED_DEV__.backendBaseUrl) {\n"
      "    return window.__KESTAL_EMBED_DEV__.backendBaseUrl;\n"
      "  }\n"
      "  return " +
      jsonString(backend_base_url) +
      ";\n"
      "}\n"
      "\n"
      "async function attemptSignIn() {\n"
      "  authError.textContent = '';\n"
      "  const ready = await whenKestalAuthReady(WIDGET_READY_TIMEOUT_MS);\n"
      "  if (!ready) {\n"
      "    authError.textContent = 'The Kestal auth widget failed to load. Check your network "
      "connection and reload.';\n"
      "    return false;\n"
      "  }\n"
      "  try {\n" +
      indent(sign_in, "    ") +
      "    signInBtn.hidden = true;\n"
      "    signOutBtn.hidden = false;\n"
      "    for (const name of agentNames) {\n"
      "      if (clients && clients[name]) {\n"
      "        document.getElementById('section-' + name).hidden = false;\n"
      "      }\n"
      "    }\n"
      "    return true;\n"
      "  } catch (err) {\n"
      "    authError.textContent = kestalErrorMessage(err);\n"
      "    return false;\n"
      "  }\n"
      "}\n"
      "\n"
      "signInBtn.addEventListener('click', () => {\n"
      "  attemptSignIn();\n"
      "});\n"
      "\n"
      "// True only for a session the widget stored for exactly this backend, page origin\n"
      "// and agent list; anything else waits for a click on the sign-in button.\n"
      "function hasExactStoredEmbedSession() {\n"
      "  try {\n"
      "    if (typeof KestalAuth === 'undefined' || typeof KestalAuth.computePartitionKey !== "
      "'function') {\n"
      "      return false;\n"
      "    }\n"
      "    const sessions = "
      "JSON.parse(window.localStorage.getItem('kestal-auth-active-sessions-v1'));\n"
      "    if (!Array.isArray(sessions) || sessions.length === 0) {\n"
      "      return false;\n"
      "    }\n"
      "    const expected = KestalAuth.computePartitionKey({\n"
      "      backendBaseUrl: embedBackendBaseUrl(),\n"
      "      pageOrigin: window.location.origin,\n"
      "      agentNames: agentNames,\n"
      "    });\n"
      "    return sessions.some((entry) => entry && entry.partitionKey === expected);\n"
      "  } catch (_) {\n"
      "    return false;\n"
      "  }\n"
      "}\n"
      "\n"
      "whenKestalAuthReady(WIDGET_READY_TIMEOUT_MS).then(() => {\n"
      "  if (hasExactStoredEmbedSession()) {\n"
      "    attemptSignIn();\n"
      "  }\n"
      "});";
  out.wiring = indent(wiring, "  ");
  return out;
}

// Each block ends in a newline, so the one put in front leaves a blank line between agents.
std::string renderAgentBlocks(const std::vector<card::AgentCard>& cards, bool multi) {
  std::string out;
  for (const auto& card : cards) {
    out += "\n" + renderAgentBlock(card, multi);
  }
  return out;
}

// Builds one click handler from the inside out: `body` is what runs in the try, `handler` adds the
// setup and cleanup around it, and `block` attaches the result to the send button. Page elements
// are found by prefix plus agent name, such as send-demo and output-demo for an agent called demo,
// so the page must use the same ids.
std::string renderAgentBlock(const card::AgentCard& card, bool multi) {
  const std::string& name = card.agent_name;
  const bool streams_out = hasOutboundStream(card);

  // These lookups sit outside the generated try because its catch and finally use them, and const
  // names declared inside the try would not be visible there.
  std::string handler = "const sendBtn = " + element("send-" + name) +
                        ";\n"
                        "const outputEl = " +
                        element("output-" + name) + ";\n";
  if (streams_out) {
    handler += "const streamEl = " + element("stream-" + name) + ";\nstreamEl.textContent = '';\n";
  }
  // The button stays disabled until the finally clause, so a second click can't start an
  // overlapping run that clears the output. renderedRefs is created per click, which lets a new
  // run show its artifacts afresh.
  handler +=
      "outputEl.textContent = '';\n"
      "sendBtn.disabled = true;\n"
      "// Artifacts already shown, so the final listing does not show them twice.\n"
      "const renderedRefs = new Set();\n"
      "try {\n";

  std::string body = "const client = clients ? clients[" + jsonString(name) + "] : undefined;\n";
  if (multi) {
    body += "if (!client) {\n  throw new Error('no signed-in client for ' + " + jsonString(name) +
            ");\n}\n";
  }
  body += "const requestParts = [];\n";
  for (size_t i = 0; i < card.inputs.size() && i < kMaxWiredInputs; ++i) {
    body += renderInputBlock(name, i, card.inputs[i]);
  }
  // Inputs past the ceiling are not sent; they are listed as a to-do. With two inputs too many,
  // remainderList starts at kMaxWiredInputs and prints those two.
  if (card.inputs.size() > kMaxWiredInputs) {
    body +=
        "// TODO: card declares additional inputs beyond the generator's\n"
        "//       complexity ceiling. Wire these manually:\n" +
        remainderList(card.inputs, kMaxWiredInputs);
  }
  // The order matters. Sending declares `session`, which the artifact and stream callbacks need,
  // and it uses the requestParts filled above. The callbacks must be registered before
  // waitForTerminal, or the handler would sit through the whole run without showing results as
  // they arrive.
  body += renderSendMessage(card);
  body += renderOutputDispatch(card.outputs);
  body += renderStreamConsumers(card.streams);
  // A task that didn't complete still has its artifacts listed, so partial results are shown after
  // the failure text. The key test skips what onArtifact has already taken on, and a failed
  // download is reported without stopping the loop.
  body +=
      "const terminal = await session.waitForTerminal();\n"
      "if (terminal.state !== 'completed') {\n"
      "  outputEl.append('\\n[' + (terminal.error || terminal.reason || 'task ' + "
      "terminal.state) + ']');\n"
      "}\n"
      "for (const ref of await session.listArtifacts()) {\n"
      "  const key = artifactKey(ref);\n"
      "  if (renderedRefs.has(key)) {\n"
      "    continue;\n"
      "  }\n"
      "  renderedRefs.add(key);\n"
      "  try {\n"
      "    const artifact = await session.downloadArtifact(ref);\n"
      "    renderArtifactByMime(artifact.data, ref.mimeType, outputEl);\n"
      "  } catch (err) {\n"
      "    outputEl.append('\\n[download failed: ' + err.message + ']');\n"
      "  }\n"
      "}\n";
  // Indents add up as the text is wrapped: two spaces here for the try, two for the click callback
  // and two for the whole block, so a top-level body line ends up at six.
  handler += indent(body, "  ");
  handler +=
      "} catch (err) {\n"
      "  outputEl.append('\\n[' + kestalErrorMessage(err) + ']');\n"
      "} finally {\n"
      "  sendBtn.disabled = false;\n"
      "}\n";

  const std::string block = "// === Agent: " + sanitizeComment(name) + " ===\n" +
                            element("send-" + name) + ".addEventListener('click', async () => {\n" +
                            indent(handler, "  ") + "});\n";
  return indent(block, "  ");
}

// Picks one of three call shapes from the card's task kinds. The emitted code leaves a const named
// `session`, which the code after it depends on, so a new shape must declare it as well.
std::string renderSendMessage(const card::AgentCard& card) {
  const std::string agent = jsonString(card.agent_name);
  const std::string duration = "readPipeDuration(" + element("duration-" + card.agent_name) + ")";
  const bool pipe = hasTaskKind(card, "pipe");
  const bool request = hasTaskKind(card, "request");
  // A pipe-only card gets no checkbox lookup, as there is nothing to choose. The upper bound of
  // 43200 minutes in the generated comment is 30 days.
  if (pipe && !request) {
    return "// Pipe-only agent: taskKind 'pipe' requires a duration in MINUTES (1–43200).\n"
           "const duration = " +
           duration +
           ";\n"
           "const session = await client.sendMessage({ agentName: " +
           agent + ", taskKind: \"pipe\", duration, requestParts });\n";
  }
  // Here the duration is read inside the generated `if`, so a one-shot request doesn't touch the
  // duration field at all.
  if (pipe && request) {
    return "// The agent takes both task kinds: the checkbox runs a pipe session for the\n"
           "// duration beside it, otherwise a one-shot request is sent.\n"
           "const asPipe = " +
           element("pipe-toggle-" + card.agent_name) +
           ".checked;\n"
           "const message = { agentName: " +
           agent +
           ", taskKind: asPipe ? \"pipe\" : \"request\", requestParts };\n"
           "if (asPipe) {\n"
           "  message.duration = " +
           duration +
           ";\n"
           "}\n"
           "const session = await client.sendMessage(message);\n";
  }
  // Also covers a card that lists neither kind: it is treated as taking plain requests.
  return "const session = await client.sendMessage({ agentName: " + agent +
         ", taskKind: \"request\", requestParts });\n";
}

// Emits the code that reads one input from the page and pushes it onto requestParts. The content
// type's class decides the form: a file picker, JSON-checked text or raw text, with JSON-checked
// text again for an unknown class. `index` keeps the generated variable names apart within one
// handler.
std::string renderInputBlock(std::string_view agent, size_t index, const card::InputDecl& input) {
  if (input.id.empty()) {
    return "// TODO: input declared without an id; skipping.\n";
  }
  // For agent demo and input prompt at index 0 this gives the element id input-demo-prompt, read
  // through ta_0.
  const std::string element_id = "input-" + std::string(agent) + "-" + input.id;
  const std::string kind = card::ClassifyContentType(input.content_type);
  if (kind == "file") {
    return fileInput(index, input, element_id);
  }
  std::string out;
  if (kind == "form") {
    out = "// input " + Quote(input.id) + " is form-class (" + commentType(input.content_type) +
          ") — wire shape is\n"
          "// { partId, text: <JSON-encoded value> } per SDK_CONTRACT §8.6.2g.\n" +
          textarea(index, element_id) + jsonCheckedTextPart(index, input.id);
  } else if (kind == "text") {
    out = "// input " + Quote(input.id) + " is text-class (" + commentType(input.content_type) +
          ") — wire shape is\n"
          "// { partId, text: <raw string> } per SDK_CONTRACT §8.6.2g.\n" +
          textarea(index, element_id) + "requestParts.push({ partId: " + jsonString(input.id) +
          ", text: ta_" + std::to_string(index) + ".value });\n";
  } else {
    out = "// TODO: input " + Quote(input.id) + " has unrecognized contentType " +
          Quote(input.content_type) +
          ".\n"
          "//       JSON-encoded text is sent as a defensive default; the agent's owner\n"
          "//       should confirm what the handler actually reads.\n" +
          textarea(index, element_id) + jsonCheckedTextPart(index, input.id);
  }
  // File inputs have returned by now, so this note about the textarea is added just where a
  // textarea is used.
  if (input.schema.empty()) {
    out += "// TODO: agent did not declare a schema for input " + Quote(input.id) +
           ". Replace the\n"
           "//       textarea default with whatever your handler accepts.\n";
  }
  return out;
}

// Generates the onArtifact callback. The number of declared outputs picks its last part: the
// artifact's own mime type for none, a fixed renderer for one, and a switch on event.outputId for
// more. The download and duplicate check in front are the same in all three.
std::string renderOutputDispatch(const std::vector<card::OutputDecl>& outputs) {
  std::string comment;
  std::string body;
  if (outputs.empty()) {
    comment =
        "// The card declares no outputs: every artifact is rendered by its own\n"
        "// mime type.\n";
    body = "renderArtifactByMime(bytes, event.artifactRef.mimeType, outputEl);\n";
  } else if (outputs.size() == 1) {
    comment =
        "// The card declares one output: every artifact is routed to it regardless of\n"
        "// event.outputId, which is optional per SDK_CONTRACT §9.1 and may be absent\n"
        "// on untagged artifacts.\n";
    body = outputComment(outputs.front()) +
           renderOutputCase(outputs.front().id, outputs.front().content_type);
  } else {
    comment =
        "// The card declares several outputs: dispatch on event.outputId. Untagged\n"
        "// artifacts and unknown ids fall through to the mime-type renderer in the\n"
        "// default case.\n";
    body = "switch (event.outputId) {\n";
    // Each case gets its own braces because renderOutputCase may declare `const blob`, and two of
    // those in one switch body would be a syntax error.
    for (size_t i = 0; i < outputs.size() && i < kMaxOutputCases; ++i) {
      body += indent(outputComment(outputs[i]), "  ") + "  case " + jsonString(outputs[i].id) +
              ": {\n" + indent(renderOutputCase(outputs[i].id, outputs[i].content_type), "    ") +
              "    break;\n  }\n";
    }
    body +=
        "  default:\n"
        "    // No outputId, or one the card did not declare: fall back to the\n"
        "    // artifact's own mime type so nothing is silently dropped. Add cases\n"
        "    // above for ids you want rendered differently.\n"
        "    renderArtifactByMime(bytes, event.artifactRef.mimeType, outputEl);\n"
        "}\n";
  }
  // The key is added before the download is awaited. Otherwise the final listing could run during
  // that wait, find the key absent and show the artifact a second time. `bytes` is declared
  // outside the try so that the rendering code after it can use it.
  const std::string handler =
      "const key = artifactKey(event.artifactRef);\n"
      "if (renderedRefs.has(key)) {\n"
      "  return;\n"
      "}\n"
      "renderedRefs.add(key);\n"
      "let bytes;\n"
      "try {\n"
      "  bytes = (await session.downloadArtifact(event.artifactRef)).data;\n"
      "} catch (err) {\n"
      "  outputEl.append('\\n[download failed: ' + err.message + ']');\n"
      "  return;\n"
      "}\n" +
      body;
  std::string out =
      comment + "session.onArtifact(async (event) => {\n" + indent(handler, "  ") + "});\n";
  // Outputs past the ceiling have no case of their own but still appear, since the switch's
  // default renders them by mime type.
  if (outputs.size() > kMaxOutputCases) {
    out +=
        "// TODO: card declares additional outputs beyond the generator's\n"
        "//       complexity ceiling. Add cases manually:\n" +
        remainderList(outputs, kMaxOutputCases);
  }
  return out;
}

// Returns statements that use `bytes` and `outputEl` from the surrounding callback. The tests run
// from specific to general, so their order matters: the image test must precede the plain file
// one, or images would become download links.
std::string renderOutputCase(std::string_view id, std::string_view content_type) {
  // An exact match, so a type with parameters, such as "application/json; charset=utf-8", goes on
  // to the classification below.
  if (content_type == "application/json") {
    return std::string(kJsonOutput);
  }
  const std::string kind = card::ClassifyContentType(content_type);
  if (kind == "text") {
    return "outputEl.append(new TextDecoder().decode(bytes));\n";
  }
  if (kind == "form") {
    return std::string(kJsonOutput);
  }
  if (kind == "file" && content_type.starts_with("image/")) {
    return "const blob = new Blob([bytes], { type: " + jsonString(content_type) +
           " });\n"
           "const img = document.createElement('img');\n"
           "img.className = 'output';\n"
           "img.src = URL.createObjectURL(blob);\n"
           "outputEl.append(img);\n";
  }
  if (kind == "file") {
    return "// TODO: output " + Quote(id) + " is " + commentType(content_type) +
           ". Rendered as a download link;\n"
           "//       replace with whatever your UI needs.\n" +
           downloadLink(id, ", { type: " + jsonString(content_type) + " }");
  }
  // The blob is created without a type here, since the declared one wasn't recognised.
  return "// TODO: output " + Quote(id) + " has unrecognized contentType " + Quote(content_type) +
         ". Rendered as download.\n" + downloadLink(id, "");
}

// Writes a consumer for outbound streams up to the ceiling and a to-do comment for the rest.
// `rendered` counts outbound consumers alone, so inbound or odd entries don't use up places.
// Because the order is by name, the same card gives the same choice of streams.
std::string renderStreamConsumers(const std::map<std::string, card::StreamDecl>& streams) {
  std::string out;
  size_t rendered = 0;
  // std::map iterates in ascending name order.
  for (const auto& [name, s] : streams) {
    if (s.direction == "outbound") {
      if (rendered < kMaxStreamConsumers) {
        out += renderOutboundStream(name, s.format, s.affinity);
        ++rendered;
        continue;
      }
      out += "// TODO: card declares additional outbound stream " + Quote(name) + " (" +
             sanitizeComment(s.format) +
             "); generator\n"
             "//       complexity ceiling reached. Wire it manually following the same\n"
             "//       descriptor.declaredStream pattern below.\n";
    } else if (s.direction == "inbound" || s.direction == "bidirectional") {
      // The direction can go into the comment unquoted because it has just been matched against
      // two fixed words; in the last branch it may be any text, so it is quoted.
      out += "// TODO: agent declares an " + s.direction + " stream " + Quote(name) + " (" +
             sanitizeComment(s.format) +
             ").\n"
             "//       Consumer-side stream writing is not generated — see\n"
             "//       SDK_CONTRACT §8.4 / §8.7 for the consumer-writer pattern.\n";
    } else {
      out += "// TODO: stream " + Quote(name) + " has unrecognized direction " +
             Quote(s.direction) + ".\n";
    }
  }
  return out;
}

// Each consumer registers its own onStream callback and ignores streams whose declared name
// differs, so several can sit side by side in one handler.
std::string renderOutboundStream(std::string_view name, std::string_view format,
                                 std::string_view affinity) {
  std::string out = "// === Stream: " + Quote(name) + " (" + sanitizeComment(format) +
                    ", outbound) ===\n"
                    "// The filter compares descriptor.declaredStream, the stream's key in the\n"
                    "// card. streamRef.streamId is a runtime instance id and never matches that\n"
                    "// key, so do not filter on it. Streams without a declaredStream tag are\n"
                    "// ignored here.\n";
  if (affinity == "shared") {
    out +=
        "// Note: shared-affinity stream — see SDK_CONTRACT §8.4.1a; do not\n"
        "//       call stream.end() on the inbound side.\n";
  }
  // One decoder serves the whole byte stream, and `stream: true` makes it hold back an incomplete
  // character. If a chunk ends after the first byte of "é" (C3 A9), that byte waits for the next
  // chunk and doesn't turn into a replacement mark. Other formats are read as events, one JSON
  // text per line.
  const std::string reader = format == "bytes"
                                 ? "const decoder = new TextDecoder();\n"
                                   "for await (const chunk of stream.bytes()) {\n"
                                   "  streamEl.append(decoder.decode(chunk, { stream: true }));\n"
                                   "}\n"
                                 : "for await (const ev of stream.events()) {\n"
                                   "  streamEl.append(JSON.stringify(ev) + '\\n');\n"
                                   "}\n";
  // The name is compared before open(), so a stream meant for another consumer isn't opened here.
  // Errors while opening or reading are appended to the stream area and don't leave the callback.
  const std::string handler =
      "if (!streamRef.descriptor || streamRef.descriptor.declaredStream !== " + jsonString(name) +
      ") {\n"
      "  return;\n"
      "}\n"
      "try {\n"
      "  const stream = await streamRef.open();\n" +
      indent(reader, "  ") +
      "} catch (err) {\n"
      "  streamEl.append('\\n[stream error: ' + err.message + ']');\n"
      "}\n";
  return out + "session.onStream(async (streamRef) => {\n" + indent(handler, "  ") + "});\n";
}

// Assembles the script: it loads and parses the frame, renders the pieces, then fills the frame's
// fields with them. With `multi` false, `cards` must hold at least one entry, as renderSignIn
// requires.
Expected<std::string> renderAppJS(const std::vector<card::AgentCard>& cards,
                                  std::string_view backend_base_url, std::string_view date,
                                  bool multi) {
  KESTAL_TRY_ASSIGN(const std::string frame, readEmbedTemplate("templates/embed/app.js.base.tmpl"),
                    "");
  KESTAL_TRY_ASSIGN(const TextTemplate tmpl, TextTemplate::Parse("app.js", frame),
                    "parse app.js.base.tmpl");
  std::vector<std::string> headers;
  headers.reserve(cards.size());
  for (const auto& card : cards) {
    headers.push_back(agentHeaderComment(card, date));
  }
  const SignIn sign_in = renderSignIn(cards, backend_base_url, multi);
  const std::string header_comments = support::Join(headers, "\n");
  const std::string agent_blocks = renderAgentBlocks(cards, multi);
  std::string out;
  out.reserve(frame.size() + agent_blocks.size() + sign_in.wiring.size() + header_comments.size());
  // The callback maps field names to pieces rendered beforehand. A name it doesn't know is an
  // error, so a misspelled field in the template stops generation and doesn't leave a gap in the
  // script.
  KESTAL_TRY(tmpl.Execute(
                 [&](std::string_view field) -> Expected<std::string> {
                   if (field == "HeaderComments") {
                     return header_comments;
                   }
                   if (field == "SignInComment") {
                     return sign_in.comment;
                   }
                   if (field == "SignInWiring") {
                     return sign_in.wiring;
                   }
                   if (field == "AgentBlocks") {
                     return agent_blocks;
                   }
                   return Fail("can't evaluate field " + std::string(field));
                 },
                 out),
             "execute app.js.base.tmpl");
  return out;
}

}  // namespace kestal::scaffold
