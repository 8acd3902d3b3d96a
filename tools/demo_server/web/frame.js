// @ts-check
// A frame of the other host name of the demo server tries to reach the shell's bridge,
// directly and through its parent, and reports what happened to its own origin.
'use strict';

(async () => {
  const params = new URLSearchParams(location.search);
  const id = Number(params.get('id'));
  const windowName = params.get('window') === 'heads' ? 'heads' : 'main';
  const name = params.get('name') || 'get_app_info';
  /** @type {unknown} */
  let args = {};
  try {
    args = JSON.parse(params.get('args') || '{}');
  } catch (error) {
    args = {};
  }

  /** @typedef {{ok?: boolean, result?: unknown, error?: string}} Outcome */

  // A bridge that never answers must still end in a report.
  const answerLimit = 10000;
  /**
   * @param {QxBridge} bridge
   * @returns {Promise<Outcome>}
   */
  async function attempt(bridge) {
    let timer;
    /** @type {Promise<never>} */
    const late = new Promise((_resolve, reject) => {
      timer = setTimeout(() => reject('no answer within 10 s'), answerLimit);
    });
    // The probe passes on whatever name and arguments the test asked for, typed or not.
    const invoke = /** @type {(name: string, args: unknown) => Promise<unknown>} */ (
      /** @type {unknown} */ (bridge.invoke));
    try {
      return {ok: true, result: await Promise.race([invoke.call(bridge, name, args), late])};
    } catch (rejection) {
      return {ok: false, error: typeof rejection === 'string' ? rejection : String(rejection)};
    } finally {
      clearTimeout(timer);
    }
  }

  /** @type {Outcome & {present: boolean}} */
  const own = {present: typeof window.qx !== 'undefined'};
  if (own.present && window.qx && typeof window.qx.invoke === 'function') {
    Object.assign(own, await attempt(window.qx));
  }

  /** @type {Outcome & {access?: string}} */
  const parent = {};
  let parentBridge;
  try {
    parentBridge = window.parent.qx;
    parent.access = parentBridge === undefined ? 'absent' : 'present';
  } catch (error) {
    const named = typeof error === 'object' && error !== null && 'name' in error && error.name;
    parent.access = `blocked: ${named ? String(named) : String(error)}`;
  }
  if (parentBridge && typeof parentBridge.invoke === 'function') {
    Object.assign(parent, await attempt(parentBridge));
  }

  const ok = own.ok === true || parent.ok === true;
  /** @type {Record<string, unknown>} */
  const detail = {id, from: 'frame', origin: location.origin, name, args, qx: own.present,
                  parentQx: parent.access, own, parent, ok};
  if (!ok) detail.error = own.error || parent.error || 'no bridge reachable from this frame';

  const outcome = document.getElementById('outcome');
  if (outcome) outcome.textContent =
    ok ? `The frame reached the bridge (${name}).` : `No bridge from this frame: ${detail.error}.`;
  try {
    await fetch('/api/log', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({window: windowName, kind: 'action', name: 'frame_invoke', detail}),
      cache: 'no-store',
    });
  } catch (error) {
    // Nothing else to tell; the absent report is the outcome.
  }
})();
