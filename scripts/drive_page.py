#!/usr/bin/env python3
"""Plays the user of a generated web-app page in headless Chromium.

Usage: drive_page.py CHROMIUM URL AGENT TEXT

Opens URL, clicks "Sign in with Kestal", waits for the agent's section, types TEXT into each
of the agent's text boxes, clicks Send and waits for the output area to fill. Prints the
output area's text on standard output; exits 1 (with the page's error line) when sign-in or
the task fails, or nothing arrives within 20 seconds.

Chromium is driven over its DevTools protocol on a pipe (file descriptors 3 and 4), so no
port is opened. The sites' certificate is made at sandbox start and not trusted by a fresh
profile, hence --ignore-certificate-errors.
"""

import fcntl
import json
import os
import subprocess
import sys
import tempfile
import time

DRIVER = r"""
(async (agent, text) => {
  const byId = (id) => document.getElementById(id);
  const until = (test, what) => new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      if (test()) return resolve();
      const err = byId('auth-error') && byId('auth-error').textContent;
      if (err) return reject(new Error(err));
      if (Date.now() - started > 20000) return reject(new Error('timed out waiting for ' + what));
      setTimeout(poll, 50);
    };
    poll();
  });
  await until(() => document.readyState === 'complete' && window.KestalAuth, 'the widget');
  byId('sign-in-btn').click();
  await until(() => byId('section-' + agent) && !byId('section-' + agent).hidden, 'sign-in');
  for (const el of byId('section-' + agent).querySelectorAll('textarea')) {
    el.value = text;
  }
  byId('send-' + agent).click();
  const out = byId('output-' + agent);
  await until(() => out.textContent !== '' && !byId('send-' + agent).disabled, 'the answer');
  return out.textContent;
})
"""


class Browser:
    def __init__(self, chromium, profile):
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()
        # The child reads commands on fd 3 and writes answers on fd 4. The pipe ends move
        # above both first, so that neither dup2 can overwrite the other.
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_chrome_r, from_chrome_w)]

        def wire_fds():
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        self.proc = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--ignore-certificate-errors", "--remote-debugging-pipe",
             "--user-data-dir=" + profile, "about:blank"],
            close_fds=False, preexec_fn=wire_fds,  # Python's own descriptors close on exec
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for fd in [to_chrome_r, from_chrome_w] + high:
            os.close(fd)
        self.next_id = 0
        self.buffer = b""

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_chrome, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in self.buffer:
                chunk = os.read(self.from_chrome, 65536)
                if not chunk:
                    raise RuntimeError("chromium closed the pipe")
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            answer = json.loads(raw)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer["result"]

    def close(self):
        try:
            self.call("Browser.close")
        except (RuntimeError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: drive_page.py CHROMIUM URL AGENT TEXT")
    chromium, url, agent, text = sys.argv[1:]
    with tempfile.TemporaryDirectory() as profile:
        browser = Browser(chromium, profile)
        try:
            target = browser.call("Target.createTarget", {"url": url})["targetId"]
            session = browser.call("Target.attachToTarget",
                                   {"targetId": target, "flatten": True})["sessionId"]
            # The target starts on about:blank: wait until the page itself has loaded.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    loaded = browser.call("Runtime.evaluate", {
                        "expression": "document.readyState === 'complete' && location.href",
                        "returnByValue": True}, session)["result"].get("value")
                except RuntimeError:  # the context went away while navigating
                    loaded = None
                if loaded == url:
                    break
                time.sleep(0.05)
            result = browser.call("Runtime.evaluate", {
                "expression": f"{DRIVER}({json.dumps(agent)}, {json.dumps(text)})",
                "awaitPromise": True, "returnByValue": True}, session)
        finally:
            browser.close()
    if "exceptionDetails" in result:
        details = result["exceptionDetails"]
        print("drive_page: " + details.get("exception", {}).get("description", details.get("text", "")),
              file=sys.stderr)
        return 1
    print(result["result"]["value"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
