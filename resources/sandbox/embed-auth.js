// A stand-in for the platform's embed-auth widget, served by kestal-sandbox's asset host.
// Signing in asks the sandbox for a session covering the page's agents (there is no account
// screen); a task is answered at once with its request parts echoed back as one JSON
// artifact. Only the names that generated pages call are provided.
(function () {
  'use strict';

  const base = new URL(document.currentScript.src).origin;
  const STORE = 'kestal-auth-active-sessions-v1';

  class KestalAuthError extends Error {
    constructor(message, data) {
      super(message);
      this.name = 'KestalAuthError';
      this.data = data || {};
    }
  }

  async function call(method, path, body, token) {
    const headers = { 'Content-Type': 'application/json' };
    if (token) {
      headers.Authorization = 'Bearer ' + token;
    }
    let res;
    try {
      res = await fetch(base + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (err) {
      throw new KestalAuthError('cannot reach ' + base + ': ' + err.message);
    }
    const text = await res.text();
    let doc = {};
    try {
      doc = text ? JSON.parse(text) : {};
    } catch (_) {
      doc = {};
    }
    if (!res.ok) {
      const e = doc.error || {};
      throw new KestalAuthError(e.message || 'HTTP ' + res.status, { code: e.code });
    }
    return doc;
  }

  function computePartitionKey({ backendBaseUrl, pageOrigin, agentNames }) {
    return JSON.stringify([backendBaseUrl, pageOrigin, agentNames]);
  }

  function storedSessions() {
    try {
      const list = JSON.parse(localStorage.getItem(STORE) || '[]');
      return Array.isArray(list) ? list : [];
    } catch (_) {
      return [];
    }
  }

  function remember(partitionKey, token) {
    const list = storedSessions().filter((s) => s.partitionKey !== partitionKey);
    list.push({ partitionKey, token });
    localStorage.setItem(STORE, JSON.stringify(list));
  }

  // The answer arrives whole, so the session replays it: one artifact event per artifact,
  // the same reference objects from listArtifacts, and the terminal state.
  function answeredSession(answer) {
    const artifacts = answer.artifacts || [];
    const refs = artifacts.map((a) => ({ artifactId: a.artifactId, mimeType: a.mimeType }));
    return {
      taskId: answer.taskId,
      onArtifact(callback) {
        refs.forEach((ref, i) => {
          setTimeout(() => callback({ outputId: artifacts[i].outputId, artifactRef: ref }), 0);
        });
      },
      onStream() {},
      async waitForTerminal() {
        await new Promise((resolve) => setTimeout(resolve, 0));
        return { state: answer.state, error: answer.error, reason: answer.reason };
      },
      async listArtifacts() {
        return refs;
      },
      async downloadArtifact(ref) {
        const i = refs.indexOf(ref);
        if (i < 0) {
          throw new KestalAuthError('unknown artifact');
        }
        return { data: new TextEncoder().encode(artifacts[i].data) };
      },
    };
  }

  function describePart(part) {
    if (part.file) {
      return {
        partId: part.partId,
        fileName: part.fileName,
        contentType: part.contentType,
        size: part.file.size,
      };
    }
    return { partId: part.partId, text: part.text };
  }

  function taskClient(agent, token) {
    return {
      async sendMessage(message) {
        const answer = await call(
          'POST',
          '/embed/tasks',
          {
            agentName: message.agentName || agent,
            taskKind: message.taskKind,
            duration: message.duration,
            requestParts: (message.requestParts || []).map(describePart),
          },
          token,
        );
        return answeredSession(answer);
      },
    };
  }

  async function signIn(agents, backendBaseUrl) {
    const pageOrigin = window.location.origin;
    const answer = await call('POST', '/embed/sessions', { agents, backendBaseUrl, pageOrigin });
    remember(computePartitionKey({ backendBaseUrl, pageOrigin, agentNames: agents }), answer.token);
    const clients = {};
    for (const agent of agents) {
      clients[agent] = taskClient(agent, answer.token);
    }
    return clients;
  }

  window.KestalAuth = {
    KestalAuthError,
    computePartitionKey,
    async signInAndGetClient({ agent, backendBaseUrl }) {
      return (await signIn([agent], backendBaseUrl))[agent];
    },
    async signInAndGetClients({ agents, backendBaseUrl }) {
      return signIn(agents, backendBaseUrl);
    },
    async signOut() {
      for (const s of storedSessions()) {
        await call('DELETE', '/embed/sessions', undefined, s.token).catch(() => {});
      }
      localStorage.removeItem(STORE);
    },
  };
})();
