// `kestal init --mode webapp` against a fake registry: the flag checks in their order,
// the files written, failures that leave nothing behind, and hostile cards that must
// still give valid JavaScript and a page with exactly the expected elements.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "testing/fake_server.h"

namespace kestal::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives "" for a file that cannot be opened, so a negative check on its content, such as "does not
// contain", would also pass on a missing file.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A request-only card with one text input and one text output. In the page test it yields a
// section with a single input, a send button and an output, without the pipe controls.
json SimpleCard() {
  return json::parse(R"({
    "capabilities": {"taskKinds": ["request"]},
    "io": {"inputs": [{"id": "text", "contentType": "text/plain", "required": true}],
           "outputs": [{"id": "result", "contentType": "text/plain", "guaranteed": true}]}
  })");
}

// Everything a card can hold that might break out of a string, a comment or an element.
constexpr const char* kNasty = "q\"'\\ \r\n\u2028\u2029 </script><!-- --> */ ${x} &amp; `";

// Puts hostile text into every place the page or the script may take from a card: ids,
// descriptions, examples, content types, stream names and formats. It returns the same value on
// each call, so a test can build it again to work out the expected ids.
json HostileCard() {
  // A 4000-character id with an empty content type covers two more edges: length, and a type that
  // cannot be matched to any known control.
  const std::string long_id(4000, 'L');
  json inputs = json::array();
  // Seven inputs, of which the page gives controls to the first five. The five cover text, JSON,
  // an image, an unknown type and an empty type; "sixth" and "seventh" exist to be left out.
  const std::pair<std::string, std::string> ins[] = {
      {std::string(kNasty) + "text", "text/plain"},
      {std::string(kNasty) + "form", "application/json"},
      {std::string(kNasty) + "file", "image/png"},
      {std::string(kNasty) + "odd", "application/x-custom"},
      {long_id, ""},
      {"sixth", "text/plain"},
      {"seventh", "application/pdf"},
  };
  for (const auto& [id, type] : ins) {
    // nlohmann's default object keeps its keys sorted, so the example is serialised with "a"
    // before "b", whatever the order written here. The "a" text tries to close a textarea, which
    // the other hostile text does not.
    inputs.push_back({{"id", id},
                      {"description", kNasty},
                      {"contentType", type},
                      {"required", true},
                      {"example", {{"b", kNasty}, {"a", "</textarea><script>x()</script>"}}}});
  }
  json outputs = json::array();
  // The third content type itself carries a line feed and a closing script tag, so a type copied
  // into a comment or a string has to be escaped just like an id.
  const std::pair<std::string, std::string> outs[] = {
      {std::string(kNasty) + "o1", "application/json"},
      {std::string(kNasty) + "o2", "image/png"},
      {std::string(kNasty) + "o3", "application/x-custom\n</script>"},
      {"o4", "text/plain"},
  };
  for (const auto& [id, type] : outs) {
    outputs.push_back({{"id", id}, {"contentType", type}, {"guaranteed", false}});
  }
  json streams = json::object();
  // Three outbound streams with names given out of order, though the JSON object stores them
  // sorted; "in" below adds an inbound one without an affinity.
  const std::string names[] = {std::string(kNasty) + "c", std::string(kNasty) + "a", "b"};
  for (const std::string& name : names) {
    streams[name] = {{"direction", "outbound"}, {"format", kNasty}, {"affinity", "shared"}};
  }
  streams["in"] = {{"direction", "inbound"}, {"format", "bytes"}};
  // Listing "pipe" next to "request" is what brings the pipe toggle and the duration field into
  // the page, along with the stream element expected there.
  return {{"capabilities", {{"taskKinds", {"request", "pipe"}}}},
          {"io", {{"inputs", inputs}, {"outputs", outputs}}},
          {"streams", streams}};
}

// The registry handler looks into cards_ and owners_ when a request arrives, not when the route is
// set up, so a test can add an agent just before calling Init. Requests pile up in registry_ over
// the whole test, which is why tests with several runs count from a remembered position.
class InitWebappTest : public E2ETest {
 protected:
  InitWebappTest() {
    registry_.Route("GET", "/api/v1/registry/agents", [this](const testing::RecordedRequest& r) {
      // Takes everything after the first '=' without decoding it, so agent names used in these
      // tests must not need percent-encoding.
      const std::string name = r.query.substr(r.query.find('=') + 1);
      // A reserved name that plays a failing registry; it is tested before the card lookup and
      // needs no entry in cards_.
      if (name == "broken") {
        return testing::FakeResponse{500, R"({"error":"boom"})"};
      }
      const auto card = cards_.find(name);
      const auto owner = owners_.find(name);
      // An agent without an entry in owners_ is public. One with an entry is served if the header
      // is exactly "Bearer " plus that key, so a missing header and a wrong key are treated alike.
      const bool hidden =
          owner != owners_.end() && r.Header("authorization") != "Bearer " + owner->second;
      // A hidden agent and an unknown one get the same answer, so init cannot tell them apart; its
      // message has to suggest both a spelling check and a login.
      if (card == cards_.end() || hidden) {
        return testing::FakeResponse{404, R"({"error":"not found"})"};
      }
      return testing::FakeResponse{
          200, json{{"agent", {{"agentName", name}, {"card", card->second}}}}.dump()};
    });
    cards_["translator"] = SimpleCard();
    cards_["a"] = SimpleCard();
    cards_["b"] = SimpleCard();
    cards_["c"] = SimpleCard();
  }

  // Adds the subcommand in front and points KESTAL_BACKEND_URL at the fake registry. A test of an
  // unconfigured backend must call Run directly, since this variable would configure one.
  Outcome Init(std::vector<std::string> args) const {
    args.insert(args.begin(), "init");
    Invocation inv{std::move(args)};
    inv.env["KESTAL_BACKEND_URL"] = registry_.url();
    return Run(inv);
  }

  // The agent names asked of the registry, in order.
  std::vector<std::string> Fetched() const {
    std::vector<std::string> names;
    for (const auto& r : registry_.requests("/api/v1/registry/agents")) {
      names.push_back(r.query.substr(r.query.find('=') + 1));
    }
    return names;
  }

  testing::FakeServer registry_;
  std::map<std::string, json> cards_;
  std::map<std::string, std::string> owners_;  // private agent -> the only key that sees it
};

TEST_F(InitWebappTest, FlagErrorsInTheirOrder) {
  // Builds 26 distinct agents, a0 to a25, one above the limit of 25. Being distinct and well
  // formed, they can fail on the count alone.
  std::vector<std::string> too_many;
  for (int i = 0; i < 26; ++i) {
    too_many.insert(too_many.end(), {"--agent", "a" + std::to_string(i)});
  }
  std::vector<std::string> many_args{"p", "--mode", "webapp"};
  many_args.insert(many_args.end(), too_many.begin(), too_many.end());
  // Several cases hold two or more faults to fix the order: --language wins over a bad URL, a bad
  // URL over a namespaced or missing agent, and a namespaced agent over a duplicate. "a,,b" yields
  // an empty name between the commas, and "a,b" followed by "a" shows that duplicates are found
  // across both ways of listing agents.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"p", "--mode", "webapp", "-l", "node", "--backend-url", "ftp://x", "--agent", "a/b"},
       "--language is not valid with --mode webapp (the webapp scaffold has no language axis)"},
      {{"p", "--mode", "webapp", "--kestal-base-url", "http://10.0.0.1", "--agent", "a/b"},
       "--kestal-base-url \"http://10.0.0.1\" must use https: (http: is only allowed for "
       "loopback "
       "hosts)"},
      {{"p", "--mode", "webapp", "--backend-url", "ftp://x"},
       "--backend-url \"ftp://x\" must use https:, or http: with a loopback host; got scheme "
       "\"ftp\""},
      {{"p", "--mode", "webapp"}, "--mode webapp requires at least one --agent"},
      {{"p", "--mode", "webapp", "--yes"}, "--mode webapp requires at least one --agent"},
      {many_args, "--mode webapp supports at most 25 agents per page; got 26"},
      {{"p", "--mode", "webapp", "--agent", "a,,b"}, "--agent values must be non-empty"},
      {{"p", "--mode", "webapp", "--agent", "acme/translator", "--agent", "a", "--agent", "a"},
       "use the bare agent name (e.g. 'translator'), not the namespaced form (e.g. "
       "'acme/translator'); got \"acme/translator\""},
      {{"p", "--mode", "webapp", "--agent", "a,b", "--agent", "a"},
       "--agent values must be unique; \"a\" appears more than once"},
      {{"--mode", "webapp", "--agent", "translator"},
       "webapp scaffolds require a project name. Try: kestal init <name> --mode webapp --agent "
       "<agent>"},
  };
  for (const auto& [args, message] : cases) {
    const Outcome o = Init(args);
    EXPECT_EQ(o.status, 1) << message;
    EXPECT_EQ(o.err, "Error: " + message + "\n");
    EXPECT_EQ(o.out, "");
  }
  // None of the failing commands may contact the registry: all of these checks have to come before
  // the first card is fetched.
  EXPECT_TRUE(Fetched().empty());
  EXPECT_FALSE(fs::exists(work_.path() / "p"));
}

TEST_F(InitWebappTest, WritesTheProjectForAgentsInOrder) {
  // A comma list and a repeated flag are mixed on purpose; both must merge into the single order
  // a, b, c that the output, the requests and the config then share.
  const Outcome o = Init({"shop", "--mode", "webapp", "--agent", "a,b", "--agent", "c"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "\n  Resolved URLs (frozen into the scaffold):\n"
            "    Backend API: " +
                registry_.url() + "\n    Asset host:  " + registry_.url() +
                "\n"
                "\n  Webapp 'shop' created (agents: a, b, c)!\n\n"
                "  Next steps:\n"
                "    cd shop\n"
                "    kestal login              # authenticate with Kestal\n"
                "    kestal dev                # start local dev server at "
                "http://localhost:4242\n"
                "\n"
                "  When ready to deploy:\n"
                "    kestal deploy cloudflare        # or vercel / netlify\n");
  EXPECT_EQ(Fetched(), (std::vector<std::string>{"a", "b", "c"}));
  const fs::path dir = work_.path() / "shop";
  // Compared as text, not as parsed JSON, so key order, two-space indentation and the final line
  // feed are fixed too.
  EXPECT_EQ(Slurp(dir / "kestal.config.json"),
            "{\n  \"templateVersion\": \"1.0.0\",\n  \"agents\": [\n    \"a\",\n    \"b\",\n"
            "    \"c\"\n  ],\n  \"backendBaseUrl\": \"" +
                registry_.url() + "\"\n}\n");
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    files.push_back(fs::relative(e.path(), dir).string());
  }
  // The iterator's order is unspecified. After sorting by bytes, README.md comes first because
  // capitals sort before small letters, and the directory "web" precedes its own files.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"README.md", "kestal.config.json", "web", "web/app.js",
                                             "web/index.html", "web/styles.css"}));
  // The README repeats the command in a normal form: "a,b" was typed, but each agent is written
  // with its own --agent.
  EXPECT_NE(Slurp(dir / "README.md")
                .find("kestal init shop --mode webapp --agent a --agent b "
                      "--agent c"),
            std::string::npos);
}

TEST_F(InitWebappTest, FailuresLeaveNothingBehind) {
  struct Case {
    std::vector<std::string> agents;
    std::string error;
    std::vector<std::string> fetched;
  };
  // `fetched` lists the requests of that run alone. Cards are asked for one after the other and
  // the first failure ends the run, so "b" after "ghost" must not appear.
  const Case cases[] = {
      {{"a", "ghost", "b"},
       "agent \"ghost\" not found — check spelling, or run 'kestal login' if it's a private "
       "agent your account can access",
       {"a", "ghost"}},
      {{"broken"}, "failed to fetch agent card for \"broken\": ", {"broken"}},
  };
  size_t before = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args{"shop", "--mode", "webapp"};
    for (const auto& a : c.agents) {
      args.insert(args.end(), {"--agent", a});
    }
    const Outcome o = Init(args);
    EXPECT_EQ(o.status, 1);
    // Matches the start of the message. For "broken" the expected text ends at the colon, which
    // leaves the detail from the 500 answer open.
    EXPECT_EQ(o.err.rfind("Error: " + c.error, 0), 0u) << o.err;
    const auto all = Fetched();
    // Cuts off the requests of earlier runs. After the first case the list is {a, ghost} and
    // `before` is 2, so the second case compares {broken}, the part from index 2 on.
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.fetched);
    before = all.size();
    EXPECT_FALSE(fs::exists(work_.path() / "shop"));
  }

  // A taken name is reported before any card is fetched.
  work_.Write("shop/keep.txt", "mine");
  const Outcome taken = Init({"shop", "--mode", "webapp", "--agent", "a"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "Error: directory \"shop\" already exists\n");
  // The count is still that of the last failing run, which shows that the directory check comes
  // before the network.
  EXPECT_EQ(Fetched().size(), before);
  EXPECT_EQ(Slurp(work_.path() / "shop" / "keep.txt"), "mine");
}

// A private agent's card is served to its owner's key only. The flag path finds that key
// as the wizard does: the signed-in profile first, then the legacy credential, else the
// request goes out without one and the registry's answer reads as "not found".
TEST_F(InitWebappTest, PrivateAgentCardIsFetchedWithTheStoredKey) {
  cards_["private_bot"] = SimpleCard();
  owners_["private_bot"] = "sk_owner";
  struct Case {
    const char* name;
    std::function<void()> sign_in;
    std::string authorization;  // as the registry received it
    std::string error;          // "" = the project is written
  };
  const Case cases[] = {
      {"signed-in profile", [this] { SaveLogin("org_1", "Acme", "sk_owner"); }, "Bearer sk_owner",
       ""},
      {"legacy credential alone",
       [this] {
         // Writes the legacy file alone, with no profile beside it, so the key can come from
         // nowhere else. The mode 0600 keeps it readable by its owner only.
         home_.Write(".config/kestal/credentials.json",
                     R"({"schema_version":3,"kestal":{"mint_method":"api_token_via_browser",)"
                     R"("api_key":"sk_owner"}})",
                     fs::perms(0600));
       },
       "Bearer sk_owner", ""},
      {"neither", [] {}, "",
       "Error: agent \"private_bot\" not found — check spelling, or run 'kestal login' if it's "
       "a private agent your account can access\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the sign-in of the previous case. A profile left over from the first case would
    // supply the key in the second and third, and they would pass or fail for the wrong reason.
    fs::remove_all(home_.path() / ".config");
    // The first two cases create the project, and a taken name would end the next run before any
    // request.
    fs::remove_all(work_.path() / "shop");
    c.sign_in();
    const size_t before = registry_.requests("/api/v1/registry/agents").size();
    const Outcome o = Init({"shop", "--mode", "webapp", "--agent", "private_bot"});
    const auto sent = registry_.requests("/api/v1/registry/agents");
    // Must hold before back() is read: with no new request, the last entry would belong to an
    // earlier case and its header could match by chance.
    ASSERT_EQ(sent.size(), before + 1);
    // The third case expects an empty string, meaning that the request carried no key at all.
    EXPECT_EQ(sent.back().Header("authorization"), c.authorization);
    if (c.error.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err, "");
      EXPECT_TRUE(fs::exists(work_.path() / "shop" / "web" / "app.js"));
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, c.error);
      EXPECT_FALSE(fs::exists(work_.path() / "shop"));
    }
  }
}

// Without a configured backend the page is wired to the asset host, while the cards come
// from the backend of the remote configuration; without that either, nothing is fetched.
TEST_F(InitWebappTest, UnconfiguredBackendFetchesCardsFromRemoteConfiguration) {
  // The same fake server also plays the remote configuration, whose api.baseUrl points back to it.
  // The card request therefore shows up in Fetched() although no backend was given on the command
  // line or in the environment.
  registry_.Route(
      "GET", "/config.json",
      testing::FakeResponse{
          200, json{{"api", {{"baseUrl", registry_.url()}, {"clientId", "c"}}}}.dump()});
  // Uses Run, not Init, so that KESTAL_BACKEND_URL is not set by the helper. The base URL is given
  // with a trailing slash, which has to be gone in every place that prints or stores it.
  Invocation inv{{"init", "shop", "--mode", "webapp", "--agent", "a", "--kestal-base-url",
                  "https://assets.example/"}};
  inv.env["KESTAL_CDM_URL"] = registry_.url() + "/config.json";
  const Outcome o = Run(inv);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "  Note: agent cards will be fetched from " + registry_.url() +
                       " but the page is wired to https://assets.example.\n");
  // Cuts the output before the "Webapp created" part, which another test covers. If that part were
  // missing, find would give npos, the whole output would be compared and the check would fail.
  EXPECT_EQ(o.out.substr(0, o.out.find("\n  Webapp ")),
            "\n  Resolved URLs (frozen into the scaffold):\n"
            "    Backend API: https://assets.example\n"
            "    Asset host:  https://assets.example\n"
            "    (No backend was specified, so the asset host above will be used. To\n"
            "     target another backend, pass --backend-url, set KESTAL_BACKEND_URL,\n"
            "     or switch profiles with 'kestal profile use'.)\n");
  EXPECT_EQ(Fetched(), std::vector<std::string>{"a"});
  EXPECT_NE(Slurp(work_.path() / "shop" / "kestal.config.json")
                .find("\"backendBaseUrl\": \"https://assets.example\""),
            std::string::npos);

  // No --kestal-base-url and no KESTAL_CDM_URL for the fake server this time, so there is no
  // address to fetch a card from.
  const Outcome unreachable =
      Run(Invocation{{"init", "other", "--mode", "webapp", "--agent", "a"}});
  EXPECT_EQ(unreachable.status, 1);
  // Checks the end of stderr only, which leaves room for lines printed before the error.
  EXPECT_TRUE(
      unreachable.err.ends_with("Error: KESTAL_BACKEND_URL must be set (or configure via CDM)\n"))
      << unreachable.err;
  // The one request is from the first run; the second must fail without reaching the registry.
  EXPECT_EQ(Fetched().size(), 1u);
  EXPECT_FALSE(fs::exists(work_.path() / "other"));
}

// What an HTML parser sees: element ids in document order, the ids that carry `hidden`,
// the text of every <pre> and <span> with an id, and the number of script elements.
constexpr const char* kDomScript = R"(
import html.parser, json, sys
class P(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.ids, self.hidden, self.text, self.scripts, self.open = [], [], {}, 0, None
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'script':
            self.scripts += 1
        if 'id' in a:
            self.ids.append(a['id'])
            if 'hidden' in a:
                self.hidden.append(a['id'])
            if tag in ('pre', 'span'):
                self.open = a['id']
                self.text[self.open] = ''
    def handle_endtag(self, tag):
        if tag in ('pre', 'span'):
            self.open = None
    def handle_data(self, data):
        if self.open:
            self.text[self.open] += data
p = P()
p.feed(open(sys.argv[1], encoding='utf-8').read())
print(json.dumps({'ids': p.ids, 'hidden': p.hidden, 'text': p.text, 'scripts': p.scripts}))
)";

TEST_F(InitWebappTest, HostileCardsGiveValidScriptAndExactPage) {
  // A 200-character agent name becomes part of every element id of its section, so long names are
  // tried together with the hostile card.
  const std::string big(200, 'x');
  cards_[big] = HostileCard();
  // The plain agent comes second to show that the hostile section is closed properly: its elements
  // must still appear after it, in order.
  const Outcome o = Init({"shop", "--mode", "webapp", "--agent", big, "--agent", "translator"});
  ASSERT_EQ(o.status, 0) << o.err;
  const fs::path web = work_.path() / "shop" / "web";

  std::string out;
  // --check parses the script without running it, so a card text that escaped from its literal
  // shows up as a syntax error, provided it does not happen to form valid code.
  EXPECT_EQ(Shell("node --check " + ShellQuote((web / "app.js").string()), out), 0) << out;

  ASSERT_EQ(Shell("python3 -c " + ShellQuote(kDomScript) + " " +
                      ShellQuote((web / "index.html").string()),
                  out),
            0)
      << out;
  const json dom = json::parse(out);
  // The card contains script tags of its own. If one reached the page unescaped, the parser would
  // count more than three.
  EXPECT_EQ(dom["scripts"], 3);
  const std::string n = "-" + big;
  std::vector<std::string> want{"app",          "auth-bar",   "sign-in-btn",
                                "sign-out-btn", "auth-error", "section" + n};
  // The first five inputs get controls; a parser reads CR LF as one line feed.
  const json card = HostileCard();
  // Ids are taken from the card as raw text. The parser decodes character references, so a
  // correctly escaped attribute gives back the original characters, quotes and angle brackets
  // included.
  for (size_t i = 0; i < 5; ++i) {
    std::string id = card["io"]["inputs"][i]["id"].get<std::string>();
    for (size_t at = id.find("\r\n"); at != std::string::npos; at = id.find("\r\n")) {
      // Removes the carriage return of the pair and keeps the line feed; the loop then searches
      // again until no pair is left.
      id.erase(at, 1);
    }
    want.push_back("input" + n + "-" + id);
  }
  // The hostile agent offers pipe, so it has a toggle, a duration and a stream element. The
  // translator offers requests alone and has none of the three.
  const std::vector<std::string> rest{"pipe-toggle" + n,
                                      "duration" + n,
                                      "send" + n,
                                      "output" + n,
                                      "stream" + n,
                                      "section-translator",
                                      "input-translator-text",
                                      "send-translator",
                                      "output-translator"};
  want.insert(want.end(), rest.begin(), rest.end());
  // The exact list in document order catches an injected element with an id, a lost one, and a
  // sixth or seventh input that should have been left out.
  EXPECT_EQ(dom["ids"].get<std::vector<std::string>>(), want);

  // Every card text that reached the script is inside a literal or a comment: the
  // only closing-tag text in the file is the escaped kind.
  const std::string app = Slurp(web / "app.js");
  // JavaScript treats U+2028, U+2029 and a carriage return as line ends, so any of them in raw
  // form could end a line comment early and turn the rest of a card text into code. They have to
  // be written as escapes.
  EXPECT_EQ(app.find("\u2028"), std::string::npos);
  EXPECT_EQ(app.find("\u2029"), std::string::npos);
  EXPECT_EQ(app.find('\r'), std::string::npos);
}

// The generated page in a real browser: `kestal dev` serves web/, the page loads a
// stand-in widget from the fake backend, and the stand-in plays the user (sign in, fill
// the inputs, Send). The dumped DOM shows what its task client received and what the
// page made of the answer.
TEST_F(InitWebappTest, GeneratedPageWorksInHeadlessChromium) {
  std::string chromium;
  if (Shell("command -v chromium", chromium) != 0) {
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  }
  // Shell's output ends with a line feed, which would otherwise become part of the quoted program
  // path.
  chromium = chromium.substr(0, chromium.find('\n'));
  // Offers both kinds, so the page has a choice to make, and mixes a text, a JSON and a file
  // input. "cfg" is left without "required" to cover an optional input.
  cards_["echo"] = json::parse(R"({
    "capabilities": {"taskKinds": ["request", "pipe"]},
    "io": {"inputs": [{"id": "text", "contentType": "text/plain", "required": true},
                      {"id": "cfg", "contentType": "application/json"},
                      {"id": "pic", "contentType": "image/png", "required": true}],
           "outputs": [{"id": "reply", "contentType": "text/plain", "guaranteed": true}]}
  })");
  // The page loads its widget from the asset host, which is the fake server here because Init sets
  // no separate one. This route must exist before the browser opens the page.
  registry_.Route("GET", "/embed/auth.0.1.0.min.js",
                  testing::FakeResponse{
                      200, Slurp(fs::path(KESTAL_SOURCE_DIR) / "tests/data/webapp/widget_stub.js"),
                      "application/javascript"});
  // /hold answers once the driver posted /done, so the page's load event (and the
  // dump) waits for the whole exchange instead of a guessed delay.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // Both handlers hold their own reference, so the gate lives as long as the routes do. The server
  // is a member of the fixture and outlasts this function, so a local captured by reference could
  // be used after it is gone.
  auto gate = std::make_shared<Gate>();
  registry_.Route("POST", "/done", [gate](const testing::RecordedRequest&) {
    {
      std::lock_guard lock(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
    return testing::FakeResponse{204, ""};
  });
  registry_.Route("GET", "/hold", [gate](const testing::RecordedRequest&) {
    std::unique_lock lock(gate->mu);
    // The predicate covers a /done that arrives before /hold as well as spurious wake-ups. After
    // 20 seconds the wait gives up, so a page that never finishes leads to a failed check instead
    // of a hang. It relies on the server answering /done while /hold is still waiting.
    gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
    return testing::FakeResponse{404, ""};
  });
  ASSERT_EQ(Init({"shop", "--mode", "webapp", "--agent", "echo"}).status, 0);

  const fs::path home = home_.path();
  // `env -i` starts from an empty environment, so the caller's settings reach neither the dev
  // server nor the browser. HOME and TMPDIR point into the test's own home.
  std::string env = "env -i HOME=" + ShellQuote(home.string()) +
                    " TMPDIR=" + ShellQuote(home.string()) + " PATH=/usr/bin:/bin";
  for (const auto& [k, v] : BaseEnv()) {
    if (k.starts_with("KESTAL_")) {
      env += " " + k + "=" + ShellQuote(v);
    }
  }
  // Comes after the variables from BaseEnv on purpose: when a name is given twice, env keeps the
  // later value.
  env += " KESTAL_BACKEND_URL=" + ShellQuote(registry_.url());
  const std::string dev_out = ShellQuote((home / "dev.out").string());
  // Starts the dev server in the background on port 0, where the system picks a free one, and
  // waits up to 400 times 0.05 s, about 20 s, for its "Listening on" line. The port is read from
  // that line; if none is found, the log is printed and the script fails. The browser's 60 s limit
  // is longer than the 20 s gate, and the trap stops the server on every exit.
  const std::string script =
      "cd " + ShellQuote((work_.path() / "shop").string()) + " || exit 1\n" + env + " " +
      ShellQuote(KestalBinary()) + " dev --port 0 > " + dev_out +
      " 2>&1 < /dev/null &\n"
      "dev=$!\n"
      "trap 'kill $dev' EXIT\n"
      "for i in $(seq 400); do grep -q '^Listening on ' " +
      dev_out +
      " && break; sleep 0.05; done\n"
      "port=$(sed -n 's|^Listening on http://localhost:\\([0-9]*\\)$|\\1|p' " +
      dev_out +
      ")\n"
      "[ -n \"$port\" ] || { cat " +
      dev_out + "; exit 1; }\n" + env + " timeout 60 " + ShellQuote(chromium) +
      " --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --user-data-dir=" +
      ShellQuote((home / "chromium").string()) + " --dump-dom \"http://localhost:$port/\" > " +
      ShellQuote((home / "dom.html").string()) + " 2>/dev/null\n";
  std::string out;
  ASSERT_EQ(Shell("sh -c " + ShellQuote(script), out), 0) << out;

  ASSERT_EQ(
      Shell("python3 -c " + ShellQuote(kDomScript) + " " + ShellQuote((home / "dom.html").string()),
            out),
      0)
      << out;
  const json dom = json::parse(out);
  const json& text = dom["text"];
  ASSERT_EQ(text.value("stub-done", ""), "true") << out;
  EXPECT_EQ(json::parse(text["stub-signin"].get<std::string>()),
            (json{{"agent", "echo"}, {"backendBaseUrl", registry_.url()}}));
  // Compared as parsed JSON, so key order does not matter. The text "hello <b>" and the JSON input
  // must arrive unchanged, and the file with its name, type and size of 3 bytes.
  EXPECT_EQ(json::parse(text["stub-received"].get<std::string>()), json::parse(R"({
    "agentName": "echo", "taskKind": "pipe", "duration": 45,
    "requestParts": [{"partId": "text", "text": "hello <b>"},
                     {"partId": "cfg", "text": "{\"n\": 1}"},
                     {"partId": "pic", "fileName": "pic.png", "contentType": "image/png",
                      "size": 3}]})"));
  // Shown once, although both the event and the final listing name the artifact.
  EXPECT_EQ(text["output-echo"], "echo: hello <b>|{\"n\": 1}|");
  // Passes if the element is empty or absent; what matters is that no sign-in error is shown.
  EXPECT_EQ(text.value("auth-error", ""), "");
  const auto hidden = dom["hidden"].get<std::vector<std::string>>();
  // After signing in, the sign-in button is the one element with an id that is hidden, so the
  // sign-out button and the agent's section have become visible.
  EXPECT_EQ(hidden, std::vector<std::string>{"sign-in-btn"});
}

}  // namespace
}  // namespace kestal::e2e
