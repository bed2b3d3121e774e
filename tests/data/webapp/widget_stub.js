// A stand-in for the platform's embed-auth widget, served from loopback by the browser
// test. Its task client records what the page sent into <pre id="stub-received"> and
// answers with one text artifact. The driver at the end plays the user: sign in, fill
// the inputs of agent "echo", click Send. The browser dumps the page at its load event,
// so an image from the fake server's /hold keeps the load pending until the driver
// reports /done: the dump shows the page after the answer, with no timing involved.
(function () {
  'use strict';

  const base = new URL(document.currentScript.src).origin;
  const hold = document.createElement('img');
  hold.alt = '';
  hold.src = base + '/hold';
  document.body.appendChild(hold);

  function show(id, value) {
    let el = document.getElementById(id);
    if (!el) {
      el = document.createElement('pre');
      el.id = id;
      document.body.appendChild(el);
    }
    el.textContent = JSON.stringify(value);
  }

  function session(parts) {
    const ref = { artifactId: 'a1', mimeType: 'text/plain' };
    const text = parts.map((p) => p.text || '').join('|');
    return {
      onArtifact(callback) {
        setTimeout(() => callback({ outputId: 'reply', artifactRef: ref }), 0);
      },
      onStream() {},
      async waitForTerminal() {
        await new Promise((resolve) => setTimeout(resolve, 50));
        return { state: 'completed' };
      },
      async listArtifacts() {
        return [ref];
      },
      async downloadArtifact() {
        return { data: new TextEncoder().encode('echo: ' + text) };
      },
    };
  }

  class KestalAuthError extends Error {}

  window.KestalAuth = {
    KestalAuthError,
    async signInAndGetClient(options) {
      show('stub-signin', options);
      return {
        async sendMessage(message) {
          const parts = message.requestParts.map((p) =>
            p.file
              ? { partId: p.partId, fileName: p.fileName, contentType: p.contentType, size: p.file.size }
              : { partId: p.partId, text: p.text });
          show('stub-received', {
            agentName: message.agentName,
            taskKind: message.taskKind,
            duration: message.duration,
            requestParts: parts,
          });
          return session(parts);
        },
      };
    },
    async signOut() {},
  };

  function until(test) {
    return new Promise((resolve) => {
      const poll = () => (test() ? resolve() : setTimeout(poll, 20));
      poll();
    });
  }

  async function drive() {
    const byId = (id) => document.getElementById(id);
    await until(() => byId('sign-in-btn'));
    byId('sign-in-btn').click();
    await until(() => !byId('section-echo').hidden);
    byId('input-echo-text').value = 'hello <b>';
    byId('input-echo-cfg').value = '{"n": 1}';
    const files = new DataTransfer();
    files.items.add(new File(['abc'], 'pic.png', { type: 'image/png' }));
    byId('input-echo-pic').files = files.files;
    byId('pipe-toggle-echo').checked = true;
    byId('duration-echo').value = '45';
    byId('send-echo').click();
    await until(() => byId('output-echo').textContent !== '' && !byId('send-echo').disabled);
    show('stub-done', true);
  }

  drive().finally(() => fetch(base + '/done', { method: 'POST', mode: 'no-cors', body: '' }));
})();
