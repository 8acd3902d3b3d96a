// @ts-check
// The demo's chat heads page: a column of round heads at the right edge of the screen.
// It places its window with a frame, declares the heads as the window's only visible and
// clickable shapes, and opens a conversation in the main window when a head is clicked.
'use strict';

(() => {
  /**
   * @typedef {{channelId: string, name: string, colour: string, unread: number}} Conversation
   */
  /** @type {readonly Conversation[]} */
  const conversations = [
    {channelId: '3f6c1d2e-8a41-4b7e-9c05-d2a7e4b19f30', name: 'Ana Lima', colour: '#c2410c',
     unread: 2},
    {channelId: '9b2e7c55-0d3f-4e1a-8f6b-51c0a9e2d7b4', name: 'Ben Okafor', colour: '#1d4ed8',
     unread: 0},
    {channelId: 'e04a8b19-6c2d-47f3-a5e8-0b9d3c7f1a62', name: 'Design team', colour: '#15803d',
     unread: 12},
    {channelId: '71d5f3a0-2b8e-4c69-b1d4-8e6a0f5c3b97', name: 'Chloé Martin', colour: '#7e22ce',
     unread: 1},
  ];

  // The window is a strip this wide at the right of the work area, as tall as the column.
  const stripWidth = 96;
  // Sent again at most this many times in a row while the shell keeps moving the window,
  // so a work area that changes under the page cannot keep it sending.
  const movesInARow = 3;

  const info = document.getElementById('heads-info');
  /** @param {string} text */
  function say(text) {
    if (info) info.textContent = text;
  }

  /** @param {string} name */
  function initials(name) {
    return name.split(/\s+/).filter(Boolean).slice(0, 2)
      .map((word) => word[0].toUpperCase()).join('');
  }

  const column = document.getElementById('heads');
  if (!column) return;
  for (const conversation of conversations) {
    const item = document.createElement('li');
    const head = document.createElement('button');
    head.type = 'button';
    head.className = 'head';
    head.dataset.channelId = conversation.channelId;
    head.style.setProperty('--colour', conversation.colour);
    head.textContent = initials(conversation.name);
    head.title = conversation.unread === 0 ? conversation.name :
      `${conversation.name}: ${conversation.unread} unheard`;
    head.setAttribute('aria-label', head.title);
    const badge = document.createElement('span');
    badge.className = 'head-badge';
    badge.setAttribute('aria-hidden', 'true');
    badge.textContent = conversation.unread > 9 ? '9+' : String(conversation.unread);
    badge.hidden = conversation.unread === 0;
    head.append(badge);
    head.addEventListener('click', () => {
      demo.call('heads_open_app', {channelId: conversation.channelId}).catch(() => {});
    });
    item.append(head);
    column.append(item);
  }

  // Every head and every shown badge is a circle (r = w/2), measured where the page drew it.
  /** @returns {QxShape[]} */
  function shapes() {
    /** @type {QxShape[]} */
    const found = [];
    for (const element of column ? column.querySelectorAll('.head, .head-badge') : []) {
      if (!(element instanceof HTMLElement) || element.hidden) continue;
      const box = element.getBoundingClientRect();
      found.push({x: box.x, y: box.y, w: box.width, h: box.height, r: box.width / 2});
    }
    return found;
  }

  // The strip at the right of the work area, centred vertically, as tall as the column
  // with its margins.
  /**
   * @param {QxHeadsInfo['work']} work
   * @returns {QxFrame}
   */
  function frameFor([workWidth, workHeight]) {
    const box = column ? column.getBoundingClientRect() : {bottom: 0};
    const height = Math.ceil(box.bottom + 16);
    return {
      x: Math.max(0, workWidth - stripWidth),
      y: Math.max(0, Math.round((workHeight - height) / 2)),
      w: stripWidth,
      h: height,
    };
  }

  // Frame and shapes, again while the shell answers that it moved the window (a move
  // empties the region and leaves the shapes unapplied). Each answer is logged.
  /** @param {'start' | 'shown'} why */
  async function sendRegion(why) {
    let heads;
    try {
      heads = await demo.call('get_heads_info');
    } catch (error) {
      say(String(error).startsWith('unknown command') ?
        `Not in this shell yet (${error})` : String(error));
      return;
    }
    if (why === 'start') {
      say(Object.entries(heads).map(([key, item]) => `${key}: ${JSON.stringify(item)}`)
        .join(' · '));
    }
    const frame = frameFor(heads.work);
    /** @type {'start' | 'shown' | 'moved'} */
    let reason = why;
    for (let sent = 0; sent <= movesInARow; sent += 1) {
      const declared = shapes();
      try {
        const moved = await demo.call('heads_region', {shapes: declared, frame});
        demo.report('region', 'heads_region',
                    {why: reason, frame, shapes: declared, ok: true, moved});
        if (!moved) return;
      } catch (error) {
        demo.report('region', 'heads_region',
                    {why: reason, frame, shapes: declared, ok: false, error: String(error)});
        return;
      }
      reason = 'moved';
    }
  }

  // One send at a time; a request that arrives meanwhile is served once after it.
  /** @type {'start' | 'shown' | null} */
  let waiting = null;
  let sending = false;
  /** @param {'start' | 'shown'} why */
  async function requestRegion(why) {
    if (sending) {
      waiting = why;
      return;
    }
    sending = true;
    try {
      /** @type {'start' | 'shown' | null} */
      let next = why;
      while (next) {
        waiting = null;
        await sendRegion(next);
        next = waiting;
      }
    } finally {
      sending = false;
    }
  }

  demo.on('qx:heads', ({action}) => {
    say(action === 'shown' ? 'Chat heads are showing.' : 'Chat heads are hidden.');
    // Shown again also means the window moved: its region is empty until the page answers.
    if (action === 'shown' && demo.hasBridge()) requestRegion('shown');
  });
  demo.on('qx:session', ({action}) => {
    say(action === 'lock' ? 'Screen locked.' : 'Going to sleep.');
  });
  if (!demo.hasBridge()) {
    say('Needs the shell.');
    return;
  }
  requestRegion('start');
})();
