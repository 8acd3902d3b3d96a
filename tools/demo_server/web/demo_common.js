// Shared by the demo pages: the on-page log, reports to the demo server, calls through
// the shell's bridge, the shell's events and, under test control, the action loop.
'use strict';

const demo = (() => {
  const root = document.documentElement;
  const windowName = root.dataset.window === 'heads' ? 'heads' : 'main';
  const testControl = root.dataset.testControl === 'true';
  const eventNames = ['qx:ptt', 'qx:tray-action', 'qx:heads', 'qx:session', 'qx:update',
                      'qx:update-failed', 'qx:update-report'];
  const handlers = new Map();
  const shownLines = 300;

  // A copy that survives JSON; what cannot be copied is described instead of lost.
  function toJson(value) {
    if (value === undefined) return null;
    try {
      return JSON.parse(JSON.stringify(value));
    } catch (error) {
      return String(value);
    }
  }

  function brief(value) {
    const text = typeof value === 'string' ? JSON.stringify(value) : JSON.stringify(toJson(value));
    return text.length > 160 ? `${text.slice(0, 157)}…` : text;
  }

  // Reports leave one after another, so the server's log keeps the page's order.
  let reporting = Promise.resolve();
  function report(kind, name, detail, at) {
    const entry = {window: windowName, kind, name, detail: toJson(detail)};
    if (at !== undefined) entry.at = at;
    const body = JSON.stringify(entry);
    reporting = reporting
      .then(() => fetch('/api/log', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body,
        cache: 'no-store',
      }))
      .catch(() => {});
    return reporting;
  }

  // The same report, sent before this returns. A talk's "cancel" may be the last thing the
  // page hears: at Quit the shell waits for the event's listener to run, not for requests
  // it starts, and the page ends with the shell. It may overtake reports still queued.
  function reportNow(kind, name, detail, at) {
    const entry = {window: windowName, kind, name, detail: toJson(detail)};
    if (at !== undefined) entry.at = at;
    try {
      const request = new XMLHttpRequest();
      request.open('POST', '/api/log', false);
      request.setRequestHeader('Content-Type', 'application/json');
      request.send(JSON.stringify(entry));
    } catch (error) {
      report(kind, name, detail, at);
    }
  }

  function show(kind, name, text, tone) {
    const list = document.getElementById('log');
    if (!list) return;
    const item = document.createElement('li');
    item.dataset.kind = kind;
    if (tone) item.dataset.tone = tone;
    const time = document.createElement('time');
    time.textContent = new Date().toLocaleTimeString('en-AU', {hour12: false});
    const badge = document.createElement('span');
    badge.className = 'badge';
    badge.textContent = kind;
    const label = document.createElement('strong');
    label.textContent = name;
    const body = document.createElement('span');
    body.className = 'text';
    body.textContent = text;
    item.append(time, badge, label, body);
    list.prepend(item);
    while (list.childElementCount > shownLines) list.lastElementChild.remove();
  }

  function hasBridge() {
    return typeof window.qx === 'object' && window.qx !== null &&
      typeof window.qx.invoke === 'function';
  }

  // Calls a shell command; resolves with its value, rejects with its message (a string).
  async function call(name, args = {}) {
    if (!hasBridge()) {
      const error = 'window.qx is not available on this page';
      show('call', name, `${brief(args)} → ${error}`, 'error');
      report('call', name, {args, ok: false, error, errorIsString: true});
      throw error;
    }
    try {
      const result = await window.qx.invoke(name, args);
      show('call', name, `${brief(args)} → ${brief(result)}`, 'ok');
      report('call', name, {args, ok: true, result});
      return result;
    } catch (rejection) {
      const error = typeof rejection === 'string' ? rejection : String(rejection);
      show('call', name, `${brief(args)} → ${error}`, 'error');
      report('call', name, {args, ok: false, error, errorIsString: typeof rejection === 'string'});
      throw error;
    }
  }

  function on(name, handler) {
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(handler);
  }

  // Listeners go on first, before anything is awaited, so no event is missed.
  for (const name of eventNames) {
    window.addEventListener(name, (event) => {
      // First, so that it is when the event reached the page: a wall-clock time in
      // milliseconds with the page clock's fraction, for latency measurements.
      const at = performance.timeOrigin + performance.now();
      const detail = toJson(event.detail);
      show('event', name, brief(detail), 'event');
      if (name === 'qx:ptt' && detail && detail.action === 'cancel') {
        reportNow('event', name, detail, at);
      } else {
        report('event', name, detail, at);
      }
      for (const handler of handlers.get(name) || []) {
        try {
          handler(detail || {});
        } catch (error) {
          show('page', name, `handler failed: ${error}`, 'error');
        }
      }
    });
  }

  const bridge = document.getElementById('bridge');
  if (hasBridge()) {
    bridge.dataset.state = 'connected';
    bridge.textContent = 'Running in the Vellumtide Talk shell';
  } else {
    bridge.dataset.state = 'missing';
    bridge.textContent = 'No shell bridge: open this page in Vellumtide Talk';
  }
  show('load', location.pathname, `window.qx ${hasBridge() ? 'present' : 'missing'}`);
  report('load', location.href, {href: location.href, qx: typeof window.qx !== 'undefined'});

  // Test control: a fixed set of actions, never script from the server.
  function otherOrigin() {
    const host = location.hostname === 'localhost' ? '127.0.0.1' : 'localhost';
    return `${location.protocol}//${host}${location.port ? `:${location.port}` : ''}`;
  }

  function addProbeFrame(action) {
    const url = new URL('/frame', otherOrigin());
    url.searchParams.set('id', String(action.id));
    url.searchParams.set('window', windowName);
    url.searchParams.set('name', action.name);
    url.searchParams.set('args', JSON.stringify(action.args || {}));
    const frame = document.createElement('iframe');
    frame.title = `Bridge probe ${action.id}`;
    frame.src = url.href;
    const holder = document.getElementById('frames') || document.body;
    holder.hidden = false;
    holder.append(frame);
    return url.href;
  }

  async function runAction(action) {
    const record = (outcome) => {
      show('action', action.do, outcome.ok ? brief(outcome.result) : outcome.error,
           outcome.ok ? 'ok' : 'error');
      return report('action', action.do, {id: action.id, action, ...outcome});
    };
    switch (action.do) {
      case 'invoke':
        try {
          await record({ok: true, result: await call(action.name, action.args || {})});
        } catch (error) {
          await record({ok: false, error: String(error)});
        }
        return;
      case 'frame_invoke':
        await record({ok: true, result: 'frame added', src: addProbeFrame(action)});
        return;
      case 'open_window': {
        let opened;
        try {
          opened = window.open(action.url);
        } catch (error) {
          await record({ok: false, error: String(error)});
          return;
        }
        await record({ok: true, result: opened === null ? null : 'window', opened: opened !== null});
        return;
      }
      case 'navigate':
        await record({ok: true, result: 'navigating', url: action.url});
        try {
          location.assign(action.url);
        } catch (error) {
          await record({ok: false, error: String(error), url: action.url});
        }
        return;
      case 'reload':
        await record({ok: true, result: 'reloading'});
        location.reload();
        return;
      default:
        await record({ok: false, error: 'unknown action'});
    }
  }

  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function pollActions() {
    for (;;) {
      let response;
      try {
        response = await fetch(`/api/actions/next?window=${windowName}`, {cache: 'no-store'});
      } catch (error) {
        await pause(1000);
        continue;
      }
      if (response.status === 404) return;
      if (response.status === 204) continue;
      if (!response.ok) {
        await pause(1000);
        continue;
      }
      let action;
      try {
        action = await response.json();
      } catch (error) {
        continue;
      }
      await runAction(action);
    }
  }
  if (testControl) pollActions();

  return {call, on, show, report, hasBridge, brief};
})();
