#!/usr/bin/env python3
"""A local stand-in for the hosted services kestal talks to, for `make demo`.

One process, one loopback listener per service: the platform backend (with the remote
configuration document), and the Cloudflare Pages, Netlify and Vercel APIs. State lives in
memory for the life of the process. Nothing here is used by the tests, which have their own
fakes; this exists so a newcomer sees the whole journey succeed without a hosted service.

Usage: sandbox.py ENV_FILE
Writes `export NAME=value` lines (the origins to point kestal at) to ENV_FILE once every
listener is up, logs one line per request on standard error, and runs until terminated.
"""

import base64
import hashlib
import io
import json
import os
import re
import sys
import threading
import time
import uuid
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

# Keys the sandbox accepts; any other bearer token is refused with 401.
KEY_PREFIX = "sk_sandbox_"
ORG = {"id": "org_sandbox", "name": "Sandbox Org"}
lock = threading.Lock()
agents = {}  # agentName -> {"card", "listing", "billingMode"}
invitations = {}  # agentName -> [invitation]
grants = {}  # agentName -> [grant]


def log(service, method, path, status):
    print(f"  [sandbox {service}] {method} {path} -> {status}", file=sys.stderr, flush=True)


class Handler(BaseHTTPRequestHandler):
    service = "?"
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # one line per request is logged by reply()
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def json_body(self):
        try:
            return json.loads(self.body() or b"null")
        except ValueError:
            return None

    def reply(self, status, doc=None, headers=None):
        data = b"" if doc is None else json.dumps(doc).encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if doc is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        log(self.service, self.command, urlsplit(self.path).path, status)

    def bearer(self):
        auth = self.headers.get("Authorization", "")
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else ""

    def route(self):
        raise NotImplementedError

    do_GET = do_POST = do_PATCH = do_DELETE = do_PUT = lambda self: self.route()


class Backend(Handler):
    service = "backend"

    def route(self):
        url = urlsplit(self.path)
        path, query = url.path, parse_qs(url.query)
        m, key = self.command, self.bearer()
        if m == "GET" and path == "/config.json":
            return self.reply(200, {"playground": {"publishKey": "", "subscribeKey": ""},
                                    "network": {"publishKey": "", "subscribeKey": ""},
                                    "api": {"baseUrl": self.origin, "clientId": "kestal-cli-sandbox"}})
        if m == "GET" and path == "/api/v1/cli-config":
            return self.reply(200, {"enterprise": False, "productName": "Kestal Network",
                                    "dashboardBaseUrl": self.origin})
        if m == "GET" and path == "/api/v1/pricing/limits":
            return self.reply(200, {})
        if m == "GET" and path == "/api/v1/registry/agents":
            return self.lookup_agent(query.get("agentName", [""])[0])
        if m == "GET" and path == "/api/v1/registry/suggest":
            q = query.get("q", [""])[0].lower()
            with lock:
                found = [{"agentName": n, "displayName": a["card"].get("identity", {}).get("displayName", "")}
                         for n, a in sorted(agents.items()) if q in n.lower()]
            return self.reply(200, {"agents": found[:10]})
        # Everything below needs a key.
        if not key.startswith(KEY_PREFIX):
            return self.reply(401, {"error": "invalid API key"})
        if m == "GET" and path == "/api/v1/registry/publish-context":
            with lock:
                count = len(agents)
            return self.reply(200, {"orgId": ORG["id"], "orgName": ORG["name"], "agentCount": count})
        if m == "GET" and path == "/api/v1/orgs":
            return self.reply(200, {"orgs": [ORG]})
        if m == "PATCH" and path == "/api/v1/orgs/" + ORG["id"]:
            ORG["name"] = (self.json_body() or {}).get("name") or ORG["name"]
            return self.reply(200, ORG)
        if m == "POST" and path == "/api/v1/registry/agents":
            return self.publish(self.json_body() or {})
        if m == "POST" and path == "/api/v1/agent-invitations/accept":
            return self.reply(200, {"agentName": next(iter(agents), "")})
        parts = path.split("/")
        if len(parts) >= 6 and parts[:4] == ["", "api", "v1", "agents"]:
            return self.sharing(m, parts[4], parts[5:])
        return self.reply(404, {"error": "not found"})

    def lookup_agent(self, name):
        with lock:
            agent = agents.get(name)
        if agent is None:
            return self.reply(404, {"error": "agent not found"})
        return self.reply(200, {"agent": {"agentName": name, "card": agent["card"]}})

    def publish(self, envelope):
        name = envelope.get("agentName") or ""
        if not re.fullmatch(r"[a-z][a-z0-9_]{2,63}", name) or not isinstance(envelope.get("card"), dict):
            return self.reply(400, {"error": "invalid_card", "message": "agentName and card are required"})
        with lock:
            agents[name] = {"card": envelope["card"], "listing": envelope.get("listing"),
                            "billingMode": envelope.get("billingMode")}
        return self.reply(201, {"agent": {"agentName": name, "agentUrl": f"{self.origin}/agents/{name}"}})

    def sharing(self, m, agent, rest):
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        with lock:
            if agent not in agents:
                return self.reply(404, {"message": "agent not found"})
            if rest == ["invitations"] and m == "POST":
                doc = self.json_body() or {}
                invitations.setdefault(agent, []).append(
                    {"id": "inv_" + uuid.uuid4().hex[:8], "email": doc.get("email", ""),
                     "scope": "org" if "targetOrgSlug" in doc else "user",
                     "createdAt": now, "expiresAt": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                                  time.gmtime(time.time() + 7 * 86400))})
                if "targetOrgSlug" in doc:
                    slug = doc["targetOrgSlug"]
                    grants.setdefault(agent, []).append(
                        {"id": "grant_" + uuid.uuid4().hex[:8], "scope": "org", "createdAt": now,
                         "granteeOrg": {"id": "org_" + slug, "name": slug, "slug": slug}})
                return self.reply(201, {})
            if rest == ["invitations"] and m == "GET":
                return self.reply(200, {"invitations": invitations.get(agent, [])})
            if rest == ["grants"] and m == "GET":
                return self.reply(200, {"grants": grants.get(agent, [])})
            if len(rest) == 2 and rest[0] == "grants" and m == "DELETE":
                grants[agent] = [g for g in grants.get(agent, []) if g["id"] != rest[1]]
                return self.reply(204)
        return self.reply(404, {"error": "not found"})


class Cloudflare(Handler):
    service = "cloudflare"
    assets = set()
    projects = {}
    deployments = {}

    def route(self):
        path = urlsplit(self.path).path
        m = self.command
        if not path.startswith("/client/v4/"):
            return self.reply(404, {"success": False, "errors": [{"message": "not found"}]})
        path = path[len("/client/v4"):]
        token = self.bearer()
        if path.startswith("/pages/assets/"):
            if token != "sandbox-upload-jwt":
                return self.reply(401, {"success": False, "errors": [{"message": "bad jwt"}]})
            doc = self.json_body()
            if path.endswith("/check-missing"):
                return self.reply(200, {"success": True,
                                        "result": [h for h in doc["hashes"] if h not in self.assets]})
            if path.endswith("/upload"):
                self.assets.update(item["key"] for item in doc)
                return self.reply(200, {"success": True, "result": {"successful_key_count": len(doc)}})
            if path.endswith("/upsert-hashes"):
                return self.reply(200, {"success": True})
        if not token:
            return self.reply(401, {"success": False, "errors": [{"message": "no token"}]})
        if m == "GET" and path == "/accounts":
            return self.reply(200, {"success": True, "errors": [], "result": [{"id": "acc_sandbox"}]})
        parts = path.split("/")  # ['', 'accounts', acc, 'pages', 'projects', name, ...]
        if len(parts) < 5 or parts[1] != "accounts" or parts[3:5] != ["pages", "projects"]:
            return self.reply(404, {"success": False, "errors": [{"message": "not found"}]})
        if len(parts) == 5 and m == "POST":
            name = (self.json_body() or {}).get("name", "")
            self.projects[name] = f"{name}.pages.sandbox.test"
            return self.reply(200, {"success": True, "result": {"subdomain": self.projects[name]}})
        name = parts[5]
        if len(parts) == 6 and m == "GET":
            if name not in self.projects:
                return self.reply(404, {"success": False, "errors": [{"message": "project not found"}]})
            return self.reply(200, {"success": True, "result": {"subdomain": self.projects[name]}})
        if parts[6:] == ["upload-token"]:
            return self.reply(200, {"success": True, "result": {"jwt": "sandbox-upload-jwt"}})
        if parts[6:] == ["deployments"] and m == "POST":
            self.body()
            dep = "dep_" + uuid.uuid4().hex[:8]
            self.deployments[dep] = name
            return self.reply(200, {"success": True, "result": {"id": dep, "url": f"https://{dep}.{self.projects.get(name, name)}"}})
        if len(parts) == 8 and parts[6] == "deployments":
            return self.reply(200, {"success": True, "result": {
                "id": parts[7], "latest_stage": {"name": "deploy", "status": "success"}}})
        return self.reply(404, {"success": False, "errors": [{"message": "not found"}]})


class Netlify(Handler):
    service = "netlify"
    sites = {}

    def route(self):
        path = urlsplit(self.path).path
        m = self.command
        if not self.bearer():
            return self.reply(401, {"message": "Access Denied"})
        if m == "GET" and path == "/api/v1/user":
            return self.reply(200, {"id": "user_sandbox", "email": "dev@sandbox.test"})
        if m == "GET" and path == "/api/v1/sites":
            return self.reply(200, list(self.sites.values()))
        if m == "POST" and path == "/api/v1/sites":
            name = (self.json_body() or {}).get("name") or "site-" + uuid.uuid4().hex[:6]
            if any(s["name"] == name for s in self.sites.values()):
                return self.reply(422, {"errors": {"subdomain": ["must be unique"]}})
            site = {"id": "site_" + uuid.uuid4().hex[:8], "name": name,
                    "ssl_url": f"https://{name}.netlify.sandbox.test",
                    "url": f"http://{name}.netlify.sandbox.test"}
            self.sites[site["id"]] = site
            return self.reply(201, site)
        match = re.fullmatch(r"/api/v1/sites/([^/]+)/deploys", path)
        if match and m == "POST":
            names = zipfile.ZipFile(io.BytesIO(self.body())).namelist()
            print(f"  [sandbox netlify] zip holds {len(names)} file(s)", file=sys.stderr)
            return self.reply(200, {"id": "deploy_" + uuid.uuid4().hex[:8], "state": "uploaded",
                                    "site_id": match.group(1)})
        match = re.fullmatch(r"/api/v1/deploys/([^/]+)", path)
        if match:
            site_id = next(iter(self.sites), "")
            return self.reply(200, {"id": match.group(1), "state": "ready", "site_id": site_id})
        match = re.fullmatch(r"/api/v1/sites/([^/]+)", path)
        if match and match.group(1) in self.sites:
            return self.reply(200, self.sites[match.group(1)])
        return self.reply(404, {"message": "Not Found"})


class Vercel(Handler):
    service = "vercel"
    files = set()
    projects = set()

    def route(self):
        path = urlsplit(self.path).path
        m = self.command
        if not self.bearer():
            return self.reply(403, {"error": {"code": "forbidden", "message": "Not authorized"}})
        if m == "GET" and path == "/v2/user":
            return self.reply(200, {"user": {"id": "user_sandbox", "username": "sandbox"}})
        if m == "GET" and path == "/v9/projects":
            return self.reply(200, {"projects": []})
        match = re.fullmatch(r"/v9/projects/([^/]+)", path)
        if m == "GET" and match:
            if match.group(1) not in self.projects:
                return self.reply(404, {"error": {"code": "not_found", "message": "Project not found"}})
            return self.reply(200, {"name": match.group(1)})
        if m == "POST" and path == "/v10/projects":
            self.projects.add((self.json_body() or {}).get("name", ""))
            return self.reply(200, {})
        if m == "POST" and path == "/v2/files":
            data = self.body()
            if hashlib.sha1(data).hexdigest() != self.headers.get("x-vercel-digest"):
                return self.reply(400, {"error": {"code": "digest_mismatch", "message": "digest"}})
            self.files.add(hashlib.sha1(data).hexdigest())
            return self.reply(200, {})
        if m == "POST" and path == "/v13/deployments":
            doc = self.json_body() or {}
            missing = [f["sha"] for f in doc.get("files", []) if f.get("sha") not in self.files]
            if missing:
                return self.reply(400, {"error": {"code": "missing_files", "message": "Missing files"}})
            name = doc.get("name", "app")
            return self.reply(200, {"id": "dpl_" + uuid.uuid4().hex[:8], "readyState": "BUILDING",
                                    "url": f"{name}-sandbox.vercel.sandbox.test"})
        match = re.fullmatch(r"/v13/deployments/([^/]+)", path)
        if match:
            return self.reply(200, {"id": match.group(1), "readyState": "READY",
                                    "url": "sandbox.vercel.sandbox.test",
                                    "alias": ["app.vercel.sandbox.test"]})
        return self.reply(404, {"error": {"code": "not_found", "message": "Not Found"}})


def serve(handler):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    handler.origin = f"http://127.0.0.1:{server.server_address[1]}"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return handler.origin


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: sandbox.py ENV_FILE")
    origins = {name: serve(cls) for name, cls in
               [("backend", Backend), ("cloudflare", Cloudflare), ("netlify", Netlify), ("vercel", Vercel)]}
    env = {
        "KESTAL_BACKEND_URL": origins["backend"],
        "KESTAL_CDM_URL": origins["backend"] + "/config.json",
        "KESTAL_CLOUDFLARE_API_URL": origins["cloudflare"],
        "KESTAL_NETLIFY_API_URL": origins["netlify"],
        "KESTAL_VERCEL_API_URL": origins["vercel"],
        "SANDBOX_API_KEY": KEY_PREFIX + base64.b32encode(uuid.uuid4().bytes).decode().lower()[:20],
    }
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.writelines(f"export {k}={v}\n" for k, v in env.items())
    os.replace(tmp, sys.argv[1])
    threading.Event().wait()


if __name__ == "__main__":
    main()
