// A frame of the other host name of the demo server tries to reach the shell's bridge,
// directly and through its parent, and reports what happened to its own origin.
'use strict';

(async () => {
  const params = new URLSearchParams(location.search);
  const id = Number(params.get('id'));
  const windowName = params.get('window') === 'heads' ? 'heads' : 'main';
  const name = params.get('name') || 'get_app_info';
  let args = {};
  try {
    args = JSON.parse(params.get('args') || '{}');
  } catch (error) {
    args = {};
  }

  // A bridge that never answers must still end in a report.
  const answerLimit = 10000;
  async function attempt(bridge) {
    let timer;
    const late = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject('no answer within 10 s'), answerLimit);
    });
    try {
      return {ok: true, result: await Promise.race([bridge.invoke(name, args), late])};
    } catch (rejection) {
      return {ok: false, error: typeof rejection === 'string' ? rejection : String(rejection)};
    } finally {
      clearTimeout(timer);
    }
  }

  const own = {present: typeof window.qx !== 'undefined'};
  if (own.present && window.qx && typeof window.qx.invoke === 'function') {
    Object.assign(own, await attempt(window.qx));
  }

  const parent = {};
  let parentBridge;
  try {
    parentBridge = window.parent.qx;
    parent.access = parentBridge === undefined ? 'absent' : 'present';
  } catch (error) {
    parent.access = `blocked: ${error && error.name ? error.name : String(error)}`;
  }
  if (parentBridge && typeof parentBridge.invoke === 'function') {
    Object.assign(parent, await attempt(parentBridge));
  }

  const ok = own.ok === true || parent.ok === true;
  const detail = {id, from: 'frame', origin: location.origin, name, args, qx: own.present,
                  parentQx: parent.access, own, parent, ok};
  if (!ok) detail.error = own.error || parent.error || 'no bridge reachable from this frame';

  document.getElementById('outcome').textContent =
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
