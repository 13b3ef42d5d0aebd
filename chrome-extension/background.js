// The extension's end of the Kestrove bridge: a native-messaging connection
// to the `com.kestrove.chrome` host, which relays the agent's requests
// {id, tool, args}; each is answered with {id, ok, result} or {id, ok: false,
// error}. When the agent is not listening the host says `bridge_unavailable`
// and ends, and the connection is opened again a little later.
'use strict';

const HOST = 'com.kestrove.chrome';
const RETRY_MS = 2000;

let port = null;
let retry = null;

function connect() {
  retry = null;
  try {
    port = chrome.runtime.connectNative(HOST);
  } catch (e) {
    port = null;
    schedule();
    return;
  }
  port.onMessage.addListener(onMessage);
  port.onDisconnect.addListener(() => {
    void chrome.runtime.lastError;
    port = null;
    schedule();
  });
}

function schedule() {
  if (!retry) retry = setTimeout(connect, RETRY_MS);
}

async function onMessage(msg) {
  if (!msg || typeof msg !== 'object') return;
  if (msg.event === 'bridge_unavailable') {
    if (port) port.disconnect();
    port = null;
    schedule();
    return;
  }
  if (!Number.isInteger(msg.id) || typeof msg.tool !== 'string') return;
  const from = port;
  let reply;
  try {
    const handler = TOOLS[msg.tool];
    if (!handler) throw new Error('unknown tool: ' + msg.tool);
    const result = await handler(msg.args || {});
    reply = { id: msg.id, ok: true, result: result || {} };
  } catch (e) {
    reply = { id: msg.id, ok: false, error: String((e && e.message) || e) };
  }
  try {
    if (from) from.postMessage(reply);
  } catch (e) {
    /* the connection ended meanwhile */
  }
}

// ---- helpers -------------------------------------------------------------

async function activeTab() {
  const [tab] = await chrome.tabs.query({ active: true, lastFocusedWindow: true });
  if (tab) return tab;
  const [any] = await chrome.tabs.query({ active: true });
  if (!any) throw new Error('no active tab');
  return any;
}

async function inPage(func, args = [], world = 'ISOLATED') {
  const tab = await activeTab();
  const [res] = await chrome.scripting.executeScript({ target: { tabId: tab.id }, func, args, world });
  if (!res) throw new Error('the page could not be scripted');
  const value = res.result;
  if (value && value.__error) throw new Error(value.__error);
  return value;
}

function waitForLoad(tabId, timeoutMs) {
  return new Promise((resolve) => {
    const done = () => {
      chrome.tabs.onUpdated.removeListener(listener);
      clearTimeout(timer);
      resolve();
    };
    const listener = (id, info) => {
      if (id === tabId && info.status === 'complete') done();
    };
    const timer = setTimeout(done, timeoutMs);
    chrome.tabs.onUpdated.addListener(listener);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function capture() {
  const tab = await activeTab();
  const url = await chrome.tabs.captureVisibleTab(tab.windowId, { format: 'png' });
  return url.slice(url.indexOf(',') + 1);
}

async function withDebugger(fn) {
  const tab = await activeTab();
  const target = { tabId: tab.id };
  await chrome.debugger.attach(target, '1.3');
  try {
    return await fn((method, params) => chrome.debugger.sendCommand(target, method, params || {}));
  } finally {
    try {
      await chrome.debugger.detach(target);
    } catch (e) {
      /* already gone */
    }
  }
}

let recording = null;

// ---- the tools -------------------------------------------------------------

const TOOLS = {
  async status() {
    const tab = await activeTab();
    return { url: tab.url || '', title: tab.title || '' };
  },

  async read_page() {
    const text = await inPage(() => (document.body ? document.body.innerText : ''));
    return { text: text || '' };
  },

  async read_dom() {
    const html = await inPage(() => {
      const copy = document.documentElement.cloneNode(true);
      copy.querySelectorAll('script,style,noscript,svg').forEach((n) => n.remove());
      return copy.outerHTML.slice(0, 200000);
    });
    return { html: html || '' };
  },

  async navigate({ url, wait_ms }) {
    const tab = await activeTab();
    const loaded = waitForLoad(tab.id, 30000);
    if (url) await chrome.tabs.update(tab.id, { url });
    else await chrome.tabs.reload(tab.id);
    await loaded;
    if (Number.isInteger(wait_ms) && wait_ms > 0) await sleep(Math.min(wait_ms, 30000));
    const now = await chrome.tabs.get(tab.id);
    return { url: now.url || url || '', title: now.title || '' };
  },

  async screenshot() {
    return { image_base64: await capture() };
  },

  async click({ selector }) {
    await inPage((sel) => {
      const el = document.querySelector(sel);
      if (!el) return { __error: 'no element matches ' + sel };
      el.scrollIntoView({ block: 'center' });
      el.click();
      return true;
    }, [String(selector || '')]);
    return { clicked: selector };
  },

  async type({ selector, text, submit }) {
    await inPage(
      (sel, value, send) => {
        const el = document.querySelector(sel);
        if (!el) return { __error: 'no element matches ' + sel };
        el.focus();
        if ('value' in el) el.value = value;
        else el.textContent = value;
        el.dispatchEvent(new Event('input', { bubbles: true }));
        el.dispatchEvent(new Event('change', { bubbles: true }));
        if (send) {
          el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
          if (el.form) el.form.requestSubmit();
        }
        return true;
      },
      [String(selector || ''), String(text || ''), !!submit]
    );
    return { typed: true };
  },

  async fill_form({ fields, submit }) {
    const filled = await inPage(
      (list, send) => {
        let n = 0;
        let form = null;
        for (const f of list) {
          const el = f && document.querySelector(f.selector);
          if (!el) return { __error: 'no element matches ' + (f && f.selector) };
          if (el.type === 'checkbox' || el.type === 'radio') el.checked = !!f.value;
          else el.value = f.value == null ? '' : String(f.value);
          el.dispatchEvent(new Event('input', { bubbles: true }));
          el.dispatchEvent(new Event('change', { bubbles: true }));
          form = form || el.form;
          n++;
        }
        if (send && form) form.requestSubmit();
        return n;
      },
      [Array.isArray(fields) ? fields : [], !!submit]
    );
    return { filled };
  },

  async scroll({ to, by }) {
    const y = await inPage(
      (target, pixels) => {
        if (target === 'top') window.scrollTo(0, 0);
        else if (target === 'bottom') window.scrollTo(0, document.body.scrollHeight);
        else if (target) {
          const el = document.querySelector(target);
          if (!el) return { __error: 'no element matches ' + target };
          el.scrollIntoView({ block: 'center' });
        } else window.scrollBy(0, pixels || 0);
        return window.scrollY;
      },
      [to || null, Number.isInteger(by) ? by : 0]
    );
    return { scroll_y: y };
  },

  async tabs({ action, url, index }) {
    const all = await chrome.tabs.query({ lastFocusedWindow: true });
    const pick = () => {
      const t = all.find((x) => x.index === index);
      if (!t) throw new Error('no tab at index ' + index);
      return t;
    };
    if (action === 'open') {
      const t = await chrome.tabs.create({ url: url || 'about:blank' });
      return { opened: t.index };
    }
    if (action === 'close') {
      await chrome.tabs.remove(pick().id);
      return { closed: index };
    }
    if (action === 'switch') {
      await chrome.tabs.update(pick().id, { active: true });
      return { active: index };
    }
    return { tabs: all.map((t) => ({ index: t.index, url: t.url, title: t.title, active: t.active })) };
  },

  async console() {
    const messages = await inPage(() => (window.__ksConsole || []).slice(), [], 'MAIN');
    return { messages: messages || [] };
  },

  // The page's own record of what it loaded (the browser reports no method).
  async network() {
    const list = await inPage(() =>
      performance
        .getEntriesByType('navigation')
        .concat(performance.getEntriesByType('resource'))
        .slice(-200)
        .map((e) => ({ status: e.responseStatus || null, method: null, url: e.name }))
    );
    return { requests: list || [] };
  },

  async upload({ selector, path }) {
    await withDebugger(async (send) => {
      const { root } = await send('DOM.getDocument');
      const { nodeId } = await send('DOM.querySelector', { nodeId: root.nodeId, selector: String(selector || '') });
      if (!nodeId) throw new Error('no element matches ' + selector);
      await send('DOM.setFileInputFiles', { nodeId, files: [String(path || '')] });
    });
    return { uploaded: path };
  },

  async eval({ js }) {
    const value = await withDebugger(async (send) => {
      const r = await send('Runtime.evaluate', { expression: String(js || ''), returnByValue: true, awaitPromise: true });
      if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
      return r.result ? r.result.value : undefined;
    });
    return { value: value === undefined ? null : value };
  },

  async record_gif({ action }) {
    if (action === 'stop') {
      if (!recording) return { frames: [] };
      clearInterval(recording.timer);
      const frames = recording.frames;
      recording = null;
      return { frames };
    }
    if (recording) clearInterval(recording.timer);
    recording = { frames: [], timer: null };
    const grab = async () => {
      if (!recording || recording.frames.length >= 60) return;
      try {
        recording.frames.push(await capture());
      } catch (e) {
        /* a frame the browser refused */
      }
    };
    recording.timer = setInterval(grab, 600);
    await grab();
    return { recording: true };
  },
};

chrome.runtime.onMessage.addListener((msg, sender, respond) => {
  if (msg && msg.popup === 'state') respond({ connected: !!port });
});

connect();
