// @ts-check
// The demo's main page: a small push-to-talk client of the shell's bridge.
'use strict';

(() => {
  /**
   * The page's element with that id; the page is broken without it.
   * @param {string} id
   * @returns {HTMLElement}
   */
  function $(id) {
    const element = document.getElementById(id);
    if (!element) throw new Error(`the page has no #${id}`);
    return element;
  }
  /**
   * @param {string} id
   * @returns {HTMLInputElement}
   */
  function input(id) {
    const element = $(id);
    if (!(element instanceof HTMLInputElement)) throw new Error(`#${id} is not an input`);
    return element;
  }
  /**
   * @param {string} id
   * @returns {HTMLButtonElement}
   */
  function button(id) {
    const element = $(id);
    if (!(element instanceof HTMLButtonElement)) throw new Error(`#${id} is not a button`);
    return element;
  }

  /** @param {unknown} value */
  function describe(value) {
    if (value === null || value === undefined) return 'none';
    if (typeof value !== 'object') return String(value);
    const parts = Object.entries(value).map(([key, item]) =>
      `${key}: ${typeof item === 'object' && item !== null ? JSON.stringify(item) : item}`);
    return parts.length ? parts.join(' · ') : '(empty)';
  }

  // Commands this shell does not have yet are shown as such, not as a failure.
  /**
   * @template T
   * @param {HTMLElement} element
   * @param {Promise<T>} promise
   * @param {(value: T) => string} [render]
   * @returns {Promise<T>}
   */
  function showOutcome(element, promise, render = describe) {
    element.classList.remove('problem');
    element.textContent = '…';
    return promise.then(
      (value) => {
        element.textContent = render(value);
        return value;
      },
      (error) => {
        const missing = String(error).startsWith('unknown command');
        element.textContent = missing ? `Not in this shell yet (${error})` : String(error);
        element.classList.toggle('problem', !missing);
        throw error;
      });
  }

  // Account: the server greets whoever its session cookie names (data-account on the
  // document); signing in and out are plain form posts, answered with this page again.
  const account = document.documentElement.dataset.account ?? '';
  $('signed-in').hidden = account === '';
  $('sign-in').hidden = account !== '';
  $('account-name').textContent = account;
  if (new URLSearchParams(location.search).get('sign-in') === 'refused') {
    $('sign-in-result').textContent = 'Type a name of at most 40 characters.';
  }

  // Talk: the shell's talk key drives recording; the page tells the shell what it does.
  /** @type {Date | null} */
  let talkStarted = null;
  /**
   * @param {string} state
   * @param {string} text
   * @param {string} hint
   */
  function setTalk(state, text, hint) {
    $('talk-dot').dataset.state = state;
    $('talk-state').textContent = text;
    $('talk-hint').textContent = hint;
  }
  /** @param {QxRecorderState} recorder */
  function report(recorder) {
    demo.call('ptt_report', {recorder}).catch(() => {});
  }
  demo.on('qx:ptt', ({action}) => {
    const now = new Date();
    if (action === 'start') {
      talkStarted = now;
      setTalk('recording', 'Recording…', 'Release the talk key to send.');
      report('recording');
      return;
    }
    if (action !== 'stop' && action !== 'cancel') return;
    const seconds =
      talkStarted ? Math.max(1, Math.round((now.getTime() - talkStarted.getTime()) / 1000)) : 0;
    talkStarted = null;
    setTalk('idle', 'Idle', 'Hold the talk key to record a message.');
    const at = now.toLocaleTimeString('en-AU', {hour: 'numeric', minute: '2-digit'});
    $('talk-last').textContent = action === 'stop'
      ? `Sent a ${seconds} s message at ${at}.`
      : `Recording discarded at ${at}.`;
    report('idle');
  });
  demo.on('qx:session', ({action}) => {
    const at = new Date().toLocaleTimeString('en-AU', {hour: 'numeric', minute: '2-digit'});
    $('talk-last').textContent =
      action === 'lock' ? `Screen locked at ${at}.` : `Computer went to sleep at ${at}.`;
  });

  // Tray: the page owns the status; the tray menu and pause key ask it to change.
  /** @type {QxTrayStatus} */
  let status = 'checking';
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let goingLiveTimer;
  /** @type {readonly QxTrayStatus[]} */
  const statuses = ['checking', 'live', 'going_live', 'paused_manual', 'paused_auto', 'offline'];
  /**
   * @param {string | undefined} text
   * @returns {QxTrayStatus | undefined}
   */
  const trayStatus = (text) => statuses.find((known) => known === text);
  function unread() {
    const value = Number(input('unread').value);
    return Number.isInteger(value) && value >= 0 ? value : 0;
  }
  /** @param {QxTrayStatus} next */
  function setStatus(next) {
    clearTimeout(goingLiveTimer);
    goingLiveTimer = undefined;
    return showOutcome($('tray-result'), demo.call('set_tray_state', {status: next, unread: unread()}),
                       () => `Tray set to ${next}.`)
      .then(() => {
        status = next;
        for (const choice of document.querySelectorAll('#statuses button')) {
          if (!(choice instanceof HTMLElement)) continue;
          choice.setAttribute('aria-pressed', String(choice.dataset.status === next));
        }
        // Going live lasts five seconds; the shell never goes live by itself.
        if (next === 'going_live') goingLiveTimer = setTimeout(() => setStatus('live'), 5000);
      }, () => {});
  }
  for (const choice of document.querySelectorAll('#statuses button')) {
    if (!(choice instanceof HTMLElement)) continue;
    const wanted = trayStatus(choice.dataset.status);
    if (!wanted) continue;
    choice.setAttribute('aria-pressed', 'false');
    choice.addEventListener('click', () => setStatus(wanted));
  }
  $('unread').addEventListener('change', () => setStatus(status));
  demo.on('qx:tray-action', ({action}) => {
    if (action === 'pause') setStatus('paused_manual');
    else if (action === 'go-live-now') setStatus('live');
    else if (action === 'go-live') setStatus('going_live');
  });

  // Playing a message: the shell lowers other applications meanwhile. It puts them back by
  // itself when the page falls silent for 20 s, so the request is repeated while playing.
  const playSeconds = 8;
  /** @param {boolean} on */
  function duck(on) {
    return demo.call('duck_audio', {on});
  }
  $('play').addEventListener('click', () => {
    const context = new AudioContext();
    const tone = context.createOscillator();
    const gain = context.createGain();
    gain.gain.value = 0.05;
    tone.connect(gain).connect(context.destination);
    button('play').disabled = true;
    showOutcome($('play-result'), duck(true), () => 'Playing; other sound is lowered.')
      .catch(() => {});
    const repeat = setInterval(() => duck(true).catch(() => {}), 5000);
    tone.onended = () => {
      clearInterval(repeat);
      context.close();
      button('play').disabled = false;
      showOutcome($('play-result'), duck(false), () => 'Done; other sound is back.')
        .catch(() => {});
    };
    tone.start();
    tone.stop(context.currentTime + playSeconds);
  });

  // Start at sign-in.
  const autostart = input('autostart');
  function loadAutostart() {
    return showOutcome($('autostart-result'), demo.call('get_autostart'),
                       (on) => (on ? 'On: starts when you sign in.' : 'Off.'))
      .then((on) => {
        autostart.checked = on === true;
        autostart.disabled = false;
      }, () => {
        autostart.disabled = true;
      });
  }
  autostart.addEventListener('change', () => {
    const wanted = autostart.checked;
    autostart.disabled = true;
    showOutcome($('autostart-result'), demo.call('set_autostart', {enabled: wanted}),
                (on) => (on ? 'On: starts when you sign in.' : 'Off.'))
      .then((on) => {
        autostart.checked = on === true;
      }, () => {
        autostart.checked = !wanted;
      })
      .finally(() => {
        autostart.disabled = false;
      });
  });

  // Chat heads: the overlay's switch. Where the overlay cannot be kept out of screen sharing
  // it is unavailable, and the switch says why instead of offering itself.
  const headsSwitch = input('heads-switch');
  /** @param {QxHeadsInfo} info */
  function headsText(info) {
    const state = `${info.enabled ? 'On' : 'Off'} · ` +
      `${info.available ? 'available' : 'not available'} on this computer`;
    return info.reason === null ? state : `${state}: ${info.reason}`;
  }
  /** @param {QxHeadsInfo} info */
  function showHeads(info) {
    headsSwitch.checked = info.enabled;
    headsSwitch.disabled = !info.available;
    return headsText(info);
  }
  function loadHeads() {
    return showOutcome($('heads-result'), demo.call('get_heads_info'), showHeads)
      .catch(() => {
        headsSwitch.disabled = true;
      });
  }
  headsSwitch.addEventListener('change', () => {
    const wanted = headsSwitch.checked;
    headsSwitch.disabled = true;
    showOutcome($('heads-result'), demo.call('set_heads', {enabled: wanted}), showHeads)
      .catch(() => {
        headsSwitch.checked = !wanted;
        headsSwitch.disabled = false;
      });
  });

  // Teams invitation.
  $('teams').addEventListener('submit', (event) => {
    event.preventDefault();
    const args = {address: input('teams-address').value, message: input('teams-message').value};
    showOutcome($('teams-result'), demo.call('open_teams_chat', args), () => 'Teams opened.')
      .catch(() => {});
  });

  // Message toasts: a made-up message announced after a short wait (a toast shows only while
  // the user looks elsewhere), taken back on request; a click on it opens /app/m/<id>.
  /** @type {string | null} */
  let lastMessage = null;
  $('toast-notify').addEventListener('click', () => {
    const messageId = crypto.randomUUID();
    $('toast-result').textContent = 'Announcing a new message in 5 seconds…';
    setTimeout(() => {
      /** @type {QxArgs<'notify'>} */
      const args = {kind: 'dm', messageId, title: 'New message from Ana', body: 'Open to hear it.'};
      showOutcome($('toast-result'), demo.call('notify', args), (id) => {
        lastMessage = messageId;
        return id === 0 ? 'No toast: you were looking at this window.' :
          `Toast ${id} shown for message ${messageId}.`;
      }).catch(() => {});
    }, 5000);
  });
  $('toast-retract').addEventListener('click', () => {
    if (!lastMessage) {
      $('toast-result').textContent = 'No message to take back.';
      return;
    }
    showOutcome($('toast-result'), demo.call('retract_toast', {messageId: lastMessage}),
                (count) => `${count} toast(s) taken back.`).catch(() => {});
  });
  const opened = /^\/app\/m\/([0-9a-f-]{36})$/.exec(location.pathname);
  if (opened) {
    $('opened-message').hidden = false;
    $('opened-message').textContent = `Opened message ${opened[1]}.`;
  }

  // Updates.
  /** @type {Record<QxUpdateDetail['action'], string>} */
  const updateNews = {
    ready: 'An update is ready to install.',
    security: 'A security update is being installed.',
  };
  demo.on('qx:update', ({action}) => {
    $('updates').textContent = updateNews[action] ?? `Update: ${action}`;
  });
  // A shell started from a build tree is not an installed copy: it keeps the update staged
  // but will not replace itself.
  /** @type {Record<string, string>} */
  const refusalNews = {
    'not-installed': 'This copy is not installed (it runs from a build tree), so it does not ' +
      'replace itself; the update stays staged. Install it from its .run file.',
  };
  demo.on('qx:update-failed', ({reason}) => {
    $('updates').textContent = refusalNews[reason] || `The update was refused: ${reason}.`;
  });
  // Follows a refusal at once (the refusal is also queued as an update event), so it adds
  // to the news instead of replacing it.
  demo.on('qx:update-report', ({action}) => {
    $('updates').textContent += ` The shell has an update report (${action}).`;
  });
  $('install-update').addEventListener('click', () => {
    showOutcome($('updates'), demo.call('install_update'), () => 'Installing the update…')
      .catch(() => {});
  });

  // What the shell is: read at start, since events sent while loading may be lost.
  function loadFacts() {
    /** @param {QxHotkeysInfo} value */
    const hotkeys = (value) => {
      const verb = value.mode === 'toggle' ? 'Press' : 'Hold';
      // On a Wayland desktop the desktop binds the keys and may have picked others.
      const talkKey = value.talk_trigger ?? value.talk;
      $('talk-hint').textContent = `${verb} ${talkKey} to record a message.`;
      /** @param {string} key @param {string | null} trigger @param {boolean} pending */
      const bound = (key, trigger, pending) =>
        pending ? `${key} (waiting for the desktop)` :
        trigger !== null && trigger !== key ? `${key} (the desktop: ${trigger})` : key;
      return `talk ${bound(value.talk, value.talk_trigger, value.talk_pending)} ` +
        `(${value.mode}) · pause ${bound(value.pause, value.pause_trigger, value.pause_pending)}`;
    };
    /** @param {QxAppInfo} value */
    const appInfo = (value) => {
      // The staged update, when there is one (scripts/run publishes a demo update).
      const staged = value.update ?
        ` · update ${value.update.version} staged` +
        (value.update_check === 'not-installed' ? ' (this copy is not installed)' : '') : '';
      // What start-up found out about the last installation: an update just installed.
      if (value.previous_version !== null &&
          value.update_events.some((event) => event.kind === 'installed')) {
        $('updates').textContent =
          `Updated from ${value.previous_version} to ${value.version}.`;
      }
      return `version ${value.version} (${value.target}) · ${value.ring} ring · ` +
        `lock watch ${value.lock_watch}${staged}`;
    };
    return Promise.allSettled([
      showOutcome($('app-info'), demo.call('get_app_info'), appInfo),
      showOutcome($('hotkeys'), demo.call('get_hotkeys'), hotkeys),
      loadAutostart(),
      loadHeads(),
    ]);
  }
  $('refresh').addEventListener('click', loadFacts);
  $('clear-log').addEventListener('click', () => {
    $('log').replaceChildren();
  });

  if (demo.hasBridge()) {
    loadFacts();
  } else {
    for (const id of ['app-info', 'hotkeys', 'autostart-result', 'heads-result']) {
      $(id).textContent = 'Needs the shell.';
    }
    autostart.disabled = true;
    headsSwitch.disabled = true;
  }
})();
