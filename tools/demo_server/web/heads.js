// The demo's chat heads page: shows whether it is shown and what the shell tells it.
'use strict';

(() => {
  const info = document.getElementById('heads-info');
  demo.on('qx:heads', ({action}) => {
    info.textContent = action === 'shown' ? 'Chat heads are showing.' : 'Chat heads are hidden.';
  });
  demo.on('qx:session', ({action}) => {
    info.textContent = action === 'lock' ? 'Screen locked.' : 'Going to sleep.';
  });
  if (!demo.hasBridge()) {
    info.textContent = 'Needs the shell.';
    return;
  }
  demo.call('get_heads_info').then(
    (value) => {
      info.textContent = value && typeof value === 'object'
        ? Object.entries(value).map(([key, item]) => `${key}: ${JSON.stringify(item)}`).join(' · ')
        : String(value);
    },
    (error) => {
      info.textContent = String(error).startsWith('unknown command')
        ? `Not in this shell yet (${error})` : String(error);
    });
})();
