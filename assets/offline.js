// The offline page's side of the shell's probe: the shell calls window.qxOffline(seconds)
// after every failed connection attempt; reloading the page asks it to try again at once.
'use strict';

(function() {
const heading = document.getElementById('h');
const block = document.getElementById('offline');
const retry = document.getElementById('retry');
const next = document.getElementById('next');
const last = document.getElementById('last');
const said = document.getElementById('said');

const trying = 'Trying again…';
let calls = 0;
let countdown = null;

// The shell always passes a whole number of seconds; anything else is read as the
// shortest wait, so the page never shows "NaN" and never counts down for hours.
function clampSeconds(value) {
    const seconds = Math.trunc(Number(value));
    if (Number.isNaN(seconds)) return 1;
    return Math.min(600, Math.max(1, seconds));
}

function stopCountdown() {
    if (countdown !== null) {
        clearInterval(countdown);
        countdown = null;
    }
}

function showLeft(left) { next.textContent = left > 0 ? 'Trying again in ' + left + ' s' : trying; }

function startCountdown(seconds) {
    stopCountdown();
    let left = seconds;
    showLeft(left);
    countdown = setInterval(function() {
        left -= 1;
        showLeft(left);
        if (left <= 0) stopCountdown();
    }, 1000);
}

window.qxOffline = function(value) {
    const seconds = clampSeconds(value);
    calls += 1;
    heading.textContent = 'Can\'t reach Vellumtide Talk';
    block.hidden = false;
    last.textContent = 'Last tried ' +
        new Date().toLocaleTimeString('en-AU', {hour: 'numeric', minute: '2-digit'});
    said.textContent = calls === 1 ? 'Can\'t reach Vellumtide Talk. Live is off.' :
                                     'Still can\'t reach Vellumtide Talk.';
    // Only the first time: moving focus on every attempt would pull the user away
    // from whatever they are reading every few seconds.
    if (calls === 1) retry.focus();
    startCountdown(seconds);
};

retry.addEventListener('click', function() {
    // A countdown still running would overwrite the text while the page reloads.
    stopCountdown();
    retry.disabled = true;
    next.textContent = trying;
    location.reload();
});
})();
