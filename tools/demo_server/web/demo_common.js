// @ts-check
// Shared by the demo pages: the on-page log, reports to the demo server, calls through
// the shell's bridge, the shell's events and, under test control, the action loop.
'use strict';

const demo = (() => {
  const root = document.documentElement;
  const windowName = root.dataset.window === 'heads' ? 'heads' : 'main';
  const testControl = root.dataset.testControl === 'true';
  /** @type {QxEventName[]} */
  const eventNames = ['qx:ptt', 'qx:tray-action', 'qx:heads', 'qx:session', 'qx:update',
                      'qx:update-failed', 'qx:update-report'];
  // Each event's handlers are filed under its name, so the detail given to a handler is
  // always the detail type that handler was registered for.
  /** @type {Map<QxEventName, Array<(detail: object) => void>>} */
  const handlers = new Map();
  const shownLines = 300;

  // A copy that survives JSON; what cannot be copied is described instead of lost.
  /** @param {unknown} value @returns {unknown} */
  function toJson(value) {
    if (value === undefined) return null;
    try {
      return JSON.parse(JSON.stringify(value));
    } catch (error) {
      return String(value);
    }
  }

  /** @param {unknown} value */
  function brief(value) {
    const text = typeof value === 'string' ? JSON.stringify(value) : JSON.stringify(toJson(value));
    return text.length > 160 ? `${text.slice(0, 157)}…` : text;
  }

  // Reports leave one after another, so the server's log keeps the page's order.
  /** @typedef {'load' | 'event' | 'call' | 'action' | 'region'} ReportKind */
  /**
   * @typedef {{window: string, kind: ReportKind, name: string, detail: unknown, at?: number}}
   *   Report
   */
  /** @type {Promise<unknown>} */
  let reporting = Promise.resolve();
  /**
   * @param {ReportKind} kind
   * @param {string} name
   * @param {unknown} [detail]
   * @param {number} [at]
   */
  function report(kind, name, detail, at) {
    /** @type {Report} */
    const entry = {window: windowName, kind, name, detail: toJson(detail)};
    if (at !== undefined) entry.at = at;
    const body = JSON.stringify(entry);
    reporting = reporting.then(() => sendReport(body));
    return reporting;
  }

  // A report the server never received is a step the tests cannot see, so a failed
  // request is sent again a few times; one the server refused (4xx) is not.
  /** @param {string} body @returns {Promise<void>} */
  async function sendReport(body) {
    for (let attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) await new Promise((resolve) => setTimeout(resolve, 250 * attempt));
      try {
        const response = await fetch('/api/log', {
          method: 'POST',
          headers: {'Content-Type': 'application/json'},
          body,
          cache: 'no-store',
        });
        if (response.status < 500) return;
      } catch (error) {
        // sent again below
      }
    }
  }

  // The same report, sent before this returns. A talk's "cancel" may be the last thing the
  // page hears: at Quit the shell waits for the event's listener to run, not for requests
  // it starts, and the page ends with the shell. It may overtake reports still queued.
  /**
   * @param {ReportKind} kind
   * @param {string} name
   * @param {unknown} detail
   * @param {number} at
   */
  function reportNow(kind, name, detail, at) {
    /** @type {Report} */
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

  /**
   * @param {string} kind
   * @param {string} name
   * @param {string} text
   * @param {string} [tone]
   */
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
    while (list.childElementCount > shownLines) list.lastElementChild?.remove();
  }

  /** @returns {QxBridge | undefined} */
  function bridgeOrNothing() {
    const qx = window.qx;
    const usable = typeof qx === 'object' && qx !== null && typeof qx.invoke === 'function';
    return usable ? qx : undefined;
  }

  function hasBridge() {
    return bridgeOrNothing() !== undefined;
  }

  // Calls a shell command; resolves with its value, rejects with its message (a string).
  /**
   * @template {QxCommandName} K
   * @param {K} name
   * @param {QxInvokeArgs<K>} args
   * @returns {Promise<QxResult<K>>}
   */
  function call(name, ...args) {
    return logged(name, args[0] ?? {}, (qx) => qx.invoke(name, ...args));
  }

  // The test control's calls: any name with any arguments, since the tests also probe how
  // the bridge refuses unknown commands and malformed arguments.
  /**
   * @param {string} name
   * @param {unknown} args
   * @returns {Promise<unknown>}
   */
  function callAnything(name, args) {
    return logged(name, args, (qx) => {
      const invoke = /** @type {(name: string, args: unknown) => Promise<unknown>} */ (
        /** @type {unknown} */ (qx.invoke));
      return invoke.call(qx, name, args);
    });
  }

  /**
   * @template T
   * @param {string} name
   * @param {unknown} args
   * @param {(qx: QxBridge) => Promise<T>} invoke
   * @returns {Promise<T>}
   */
  async function logged(name, args, invoke) {
    const qx = bridgeOrNothing();
    if (!qx) {
      const error = 'window.qx is not available on this page';
      show('call', name, `${brief(args)} → ${error}`, 'error');
      report('call', name, {args, ok: false, error, errorIsString: true});
      throw error;
    }
    try {
      const result = await invoke(qx);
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

  /**
   * @template {QxEventName} K
   * @param {K} name
   * @param {(detail: QxEventDetail<K>) => void} handler
   */
  function on(name, handler) {
    const list = handlers.get(name) ?? [];
    list.push(/** @type {(detail: object) => void} */ (handler));
    handlers.set(name, list);
  }

  /**
   * @param {QxEventName} name
   * @param {object} detail
   */
  function dispatch(name, detail) {
    for (const handler of handlers.get(name) ?? []) {
      try {
        handler(detail);
      } catch (error) {
        show('page', name, `handler failed: ${error}`, 'error');
      }
    }
  }

  // Listeners go on first, before anything is awaited, so no event is missed.
  for (const name of eventNames) {
    window.addEventListener(name, (event) => {
      // First, so that it is when the event reached the page: a wall-clock time in
      // milliseconds with the page clock's fraction, for latency measurements.
      const at = performance.timeOrigin + performance.now();
      const detail = toJson(event.detail);
      show('event', name, brief(detail), 'event');
      if (name === 'qx:ptt' && detail !== null && typeof detail === 'object' &&
          'action' in detail && detail.action === 'cancel') {
        reportNow('event', name, detail, at);
      } else {
        report('event', name, detail, at);
      }
      // Only the shell's own shape reaches the handlers; a page script may dispatch anything.
      if (detail !== null && typeof detail === 'object') {
        dispatch(name, detail);
      }
    });
  }

  const bridge = document.getElementById('bridge');
  if (bridge && hasBridge()) {
    bridge.dataset.state = 'connected';
    bridge.textContent = 'Running in the Vellumtide Talk shell';
  } else if (bridge) {
    bridge.dataset.state = 'missing';
    bridge.textContent = 'No shell bridge: open this page in Vellumtide Talk';
  }
  show('load', location.pathname, `window.qx ${hasBridge() ? 'present' : 'missing'}`);
  // The main page also says who the server greeted: '' when nobody is signed in.
  const account = root.dataset.account;
  report('load', location.href, {href: location.href, qx: typeof window.qx !== 'undefined',
                                 ...(account === undefined ? {} : {account})});

  // Test control: a fixed set of actions, never script from the server.
  function otherOrigin() {
    const host = location.hostname === 'localhost' ? '127.0.0.1' : 'localhost';
    return `${location.protocol}//${host}${location.port ? `:${location.port}` : ''}`;
  }

  /**
   * An action of the test control, as the demo server hands it out.
   * @typedef {{id: number, do: string, name?: string, args?: unknown, url?: string,
   *   set?: string, after?: number}} Action
   */

  /** @param {Action} action */
  function addProbeFrame(action) {
    const url = new URL('/frame', otherOrigin());
    url.searchParams.set('id', String(action.id));
    url.searchParams.set('window', windowName);
    url.searchParams.set('name', action.name ?? '');
    url.searchParams.set('args', JSON.stringify(action.args || {}));
    const frame = document.createElement('iframe');
    frame.title = `Bridge probe ${action.id}`;
    frame.src = url.href;
    const holder = document.getElementById('frames') || document.body;
    holder.hidden = false;
    holder.append(frame);
    return url.href;
  }

  /** @param {Action} action */
  async function runAction(action) {
    /**
     * @param {{ok: boolean, result?: unknown, error?: string} & Record<string, unknown>} outcome
     */
    const record = (outcome) => {
      show('action', action.do, outcome.ok ? brief(outcome.result) : String(outcome.error),
           outcome.ok ? 'ok' : 'error');
      return report('action', action.do, {id: action.id, action, ...outcome});
    };
    switch (action.do) {
      case 'invoke':
        try {
          const result = await callAnything(action.name ?? '', action.args || {});
          await record({ok: true, result});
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
          location.assign(String(action.url));
        } catch (error) {
          await record({ok: false, error: String(error), url: action.url});
        }
        return;
      case 'reload':
        // "after" (ms) leaves a test the time to take the server down first.
        await record({ok: true, result: 'reloading', after: action.after ?? 0});
        await pause(Number(action.after ?? 0));
        location.reload();
        return;
      case 'sign_in':
      case 'sign_out': {
        // As the user does it: the page's own form, posted.
        const form = document.getElementById(action.do === 'sign_in' ? 'sign-in' : 'sign-out');
        const name = document.getElementById('sign-in-name');
        if (!(form instanceof HTMLFormElement)) {
          await record({ok: false, error: 'no such form on this page'});
          return;
        }
        if (action.do === 'sign_in' && name instanceof HTMLInputElement) name.value = action.name ?? '';
        await record({ok: true, result: action.do === 'sign_in' ? 'signing in' : 'signing out'});
        form.submit();
        return;
      }
      case 'cookie':
        // The cookies the page's scripts see (never an HttpOnly one), after setting one.
        if (action.set !== undefined) document.cookie = action.set;
        await record({ok: true, result: document.cookie});
        return;
      default:
        await record({ok: false, error: 'unknown action'});
    }
  }

  /** @param {number} ms @returns {Promise<void>} */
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
