#!/usr/bin/env bash
# Runs the `make demo` journey against kestal-sandbox and checks what each step left
# behind (files, the profile, the sandbox's state), so the demo cannot rot unnoticed.
# Usage: demo_journey.sh KESTAL KESTAL_SANDBOX
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT

if ! DEMO_DIR="$dir" bash "$here/../scripts/demo.sh" "$@" </dev/null >"$dir/demo.out" 2>&1; then
  echo "demo_journey: the demo failed:" >&2
  tail -40 "$dir/demo.out" >&2
  exit 1
fi

DIR="$dir" KESTAL="$1" python3 - <<'PY'
import json, os, subprocess, sys

d = os.environ["DIR"]
problems = []

def check(cond, what):
    if not cond:
        problems.append(what)

def load(rel):
    try:
        with open(os.path.join(d, rel)) as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        problems.append(f"{rel}: {e}")
        return {}

card = load("projects/translator/agent-card.json")
check(card.get("identity", {}).get("agentName") == "translator", "init: the card names translator")

state = load("sandbox-state/backend.json")
orgs = state.get("orgs", {})
check([o.get("name") for o in orgs.values()] == ["Demo Labs"], f"publish --org-name: orgs {orgs}")
check(len(state.get("keys", {})) == 1, "login: one API key minted")
with open(os.path.join(d, "sandbox-state/backend.json")) as f:
    check("sk_sandbox_" not in f.read(), "the sandbox state holds no API key in the clear")
agent = state.get("agents", {}).get("translator", {})
for key, want in [("listing", "public"), ("billingMode", "paid"), ("pricePerTask", "0.050000"),
                  ("freeTasksPerConsumer", 10)]:
    check(agent.get(key) == want, f"publish: {key} is {agent.get(key)!r}, want {want!r}")
check(bool(agent.get("tcAcceptedAt")), "publish: terms accepted")
private = state.get("agents", {}).get("summarizer")
check(private is not None and private.get("listing") != "public",
      f"register: summarizer is registered and private: {private}")
invites = state.get("invitations", {}).get("translator", [])
check([i.get("email") for i in invites] == ["ana@example.com"], f"invite send: {invites}")

config = load("projects/shop/kestal.config.json")
check(config.get("agents") == ["translator", "summarizer"],
      "init --mode webapp: the public and the private agent")
sites = ""
with open(os.path.join(d, "sandbox.env")) as f:
    for line in f:
        if line.startswith("export SANDBOX_SITES_URL="):
            sites = line.split("=", 1)[1].strip()
check(sites.startswith("https://127.0.0.1:"), f"the sites listen on loopback over HTTPS: {sites!r}")
check(config.get("lastDeployedUrl") == sites + "/vercel/shop/", "deploy vercel: last URL")
for name in ("translator", "summarizer"):
    web_apps = load(f"projects/{name}/agent-card.json").get("identity", {}).get("webApps", [])
    check(web_apps == [{"label": "shop", "url": sites + "/cloudflare/shop/"}],
          f"deploy cloudflare: the card update added the URL to {name}: {web_apps}")
# Two Cloudflare deploys of the unchanged site: each distinct file was uploaded once.
web = os.path.join(d, "projects/shop/web")
distinct = {open(os.path.join(web, n), "rb").read() + n.rsplit(".", 1)[-1].encode()
            for n in os.listdir(web)}
uploaded = load("sandbox-state/cloudflare.json").get("uploadedAssets")
check(uploaded == len(distinct), f"cloudflare: {uploaded} assets uploaded, want {len(distinct)}")
for partner in ("netlify", "vercel"):
    deploys = load(f"sandbox-state/{partner}.json").get(
        "deploys" if partner == "netlify" else "deployments", {})
    check(len(deploys) == 1, f"deploy {partner}: one deployment, got {len(deploys)}")
browser = os.path.join(d, "browser.out")
if os.path.exists(browser):
    with open(browser) as f:
        answer = json.loads(f.read())
    check(answer.get("agentName") == "translator" and
          answer.get("requestParts") == [{"partId": "request",
                                          "text": '{"text": "hello from a browser"}'}],
          f"the page in the browser shows the echoed task: {answer}")
elif subprocess.run(["sh", "-c", "command -v chromium"], capture_output=True).returncode == 0:
    problems.append("chromium is installed but the browser step left no answer")
check(os.path.isfile(os.path.join(d, "projects/published-shop/index.html")),
      "deploy local-copy: the plugin copied web/")

profiles = load("home/.config/kestal/contexts.json")
check(profiles.get("profiles", {}).get("kestal-network", {}).get("orgs") == {},
      "logout: the profile holds no key")

with open(os.path.join(d, "sandbox.log")) as f:
    log = f.read()
check("kestal-sandbox: stopped" in log, "the sandbox stopped cleanly")
# Each partner's first deployment was still building at the first poll: polled twice.
for partner, path in [("cloudflare", "/pages/projects/shop/deployments/dep1 "),
                      ("netlify", "/api/v1/deploys/deploy1 "), ("vercel", "/v13/deployments/dpl_1 ")]:
    polls = [l for l in log.splitlines() if f"[sandbox {partner}] GET" in l and path in l]
    check(len(polls) == 2, f"deploy {partner}: {len(polls)} polls, want 2 (building, then live)")

def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        problems.append(f"{path}: {e}")
        return b""

# npm put the platform package's executable itself where its `kestal` link points.
packed = read(os.path.join(d, "npm-packages/kestal"))
build = read(os.environ["KESTAL"])
linked = os.path.realpath(os.path.join(d, "npm-global/bin/kestal"))
check(linked.endswith("/node_modules/@kestal-network/cli/bin/kestal"),
      f"npm install -g: bin/kestal links to {linked}")
check(read(linked) == packed and packed.startswith(b"\x7fELF"),
      "npm install -g: the linked kestal is the packed native executable")
# The copy of the build was replaced by the package's (stripped) kestal.
installed = os.path.join(d, "installed/kestal")
check(packed != build, "the packed kestal differs from the build it was stripped from")
check(read(installed) == packed, "upgrade: the copy was replaced by the package's kestal")
run = subprocess.run([installed, "version"], capture_output=True, text=True)
check(run.returncode == 0, "upgrade: the installed kestal runs")

if problems:
    print("demo_journey: " + "\ndemo_journey: ".join(problems), file=sys.stderr)
    sys.exit(1)
print("demo_journey: every step left what it should")
PY
