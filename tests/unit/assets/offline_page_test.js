// Runs the offline page's script against a small fake DOM built from the ids in
// index.html, with fake timers and a fixed clock.
//   node offline_page_test.js ASSETS_DIR
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const assetsDir = process.argv[2];
const script = fs.readFileSync(path.join(assetsDir, 'offline.js'), 'utf8');
const html = fs.readFileSync(path.join(assetsDir, 'index.html'), 'utf8');
const pageIds = [...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]);

// 1 May 2024, 15:07 local time.
const now = new Date(2024, 4, 1, 15, 7, 30);

function loadPage() {
    const page = {activeElement: null, reloads: 0, timers: new Map(), nextTimer: 1, clock: 0};
    const elements = new Map();
    const insideOfflineBlock = new Set(['retry', 'next', 'last']);
    for (const id of pageIds) {
        const element = {
            id,
            textContent: '',
            hidden: id === 'offline',
            disabled: false,
            listeners: {},
            focus() {
                // An element inside a hidden block cannot take focus in a browser.
                if (insideOfflineBlock.has(id) && elements.get('offline').hidden) return;
                page.activeElement = this;
            },
            addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); },
            click() {
                if (this.disabled) return;
                for (const fn of this.listeners.click || []) fn.call(this, {type: 'click'});
            },
        };
        elements.set(id, element);
    }

    class FixedDate extends Date {
        constructor(...args) {
            if (args.length === 0)
                super(now.getTime());
            else
                super(...args);
        }
    }

    const sandbox = {
        document: {
            getElementById(id) {
                if (!elements.has(id)) throw new Error('the page has no element #' + id);
                return elements.get(id);
            },
        },
        location: {
            reload() { page.reloads += 1; },
        },
        setInterval(fn, ms) {
            const id = page.nextTimer++;
            page.timers.set(id, {fn, ms, due: page.clock + ms});
            return id;
        },
        clearInterval(id) { page.timers.delete(id); },
        Date: FixedDate,
    };
    sandbox.window = sandbox;
    vm.createContext(sandbox);
    vm.runInContext(script, sandbox, {filename: 'offline.js'});

    page.window = sandbox;
    page.el = (id) => elements.get(id);
    // Advances the fake clock, firing due intervals in order.
    page.advance = (ms) => {
        const end = page.clock + ms;
        for (;;) {
            let next = null;
            for (const [id, t] of page.timers)
                if (!next || t.due < next[1].due) next = [id, t];
            if (!next || next[1].due > end) break;
            page.clock = next[1].due;
            next[1].due += next[1].ms;
            next[1].fn();
        }
        page.clock = end;
    };
    return page;
}

const tests = [];
function test(name, fn) { tests.push({name, fn}); }

test('first call shows the offline block and moves focus to Try again', () => {
    const page = loadPage();
    assert.equal(typeof page.window.qxOffline, 'function');
    page.window.qxOffline(7);
    assert.equal(page.el('h').textContent, 'Can\'t reach Vellumtide Talk');
    assert.equal(page.el('offline').hidden, false);
    assert.match(page.el('last').textContent, /^Last tried 3:07\spm$/);
    assert.equal(page.el('said').textContent, 'Can\'t reach Vellumtide Talk. Live is off.');
    assert.equal(page.activeElement, page.el('retry'));
    assert.equal(page.el('next').textContent, 'Trying again in 7 s');
});

test('later calls say so and leave the focus where the user put it', () => {
    const page = loadPage();
    page.window.qxOffline(5);
    page.activeElement = null;
    page.window.qxOffline(10);
    assert.equal(page.el('said').textContent, 'Still can\'t reach Vellumtide Talk.');
    assert.equal(page.activeElement, null);
    page.window.qxOffline(20);
    assert.equal(page.el('said').textContent, 'Still can\'t reach Vellumtide Talk.');
    assert.equal(page.el('h').textContent, 'Can\'t reach Vellumtide Talk');
    assert.equal(page.el('next').textContent, 'Trying again in 20 s');
});

test('countdown ticks each second and stops at Trying again', () => {
    const page = loadPage();
    page.window.qxOffline(7);
    for (let left = 6; left >= 1; left--) {
        page.advance(999);
        assert.equal(page.el('next').textContent, `Trying again in ${left + 1} s`);
        page.advance(1);
        assert.equal(page.el('next').textContent, `Trying again in ${left} s`);
    }
    page.advance(1000);
    assert.equal(page.el('next').textContent, 'Trying again…');
    assert.equal(page.timers.size, 0, 'the countdown must stop at 0');
    page.advance(60000);
    assert.equal(page.el('next').textContent, 'Trying again…');
});

test('a new call replaces the running countdown', () => {
    const page = loadPage();
    page.window.qxOffline(40);
    page.advance(3000);
    page.window.qxOffline(60);
    assert.equal(page.timers.size, 1);
    page.advance(1000);
    assert.equal(page.el('next').textContent, 'Trying again in 59 s');
});

test('seconds are truncated and clamped to 1..600', () => {
    const cases = [
        [7, 7],
        ['7.9', 7],
        [7.9, 7],
        [0, 1],
        [-5, 1],
        [-0.5, 1],
        [1, 1],
        [600, 600],
        [601, 600],
        [1e9, 600],
        ['600', 600],
        [Infinity, 600],
        [-Infinity, 1],
        ['abc', 1],
        [undefined, 1],
        [NaN, 1],
        [null, 1],
        ['', 1],
    ];
    for (const [given, shown] of cases) {
        const page = loadPage();
        page.window.qxOffline(given);
        assert.equal(
            page.el('next').textContent, `Trying again in ${shown} s`,
            `qxOffline(${String(given)})`);
        page.advance(shown * 1000 - 1);
        assert.notEqual(
            page.el('next').textContent, 'Trying again…',
            `qxOffline(${String(given)}) ended early`);
        page.advance(1);
        assert.equal(page.el('next').textContent, 'Trying again…', `qxOffline(${String(given)})`);
    }
});

test('Try again disables itself, says so and reloads the page', () => {
    const page = loadPage();
    page.window.qxOffline(7);
    page.el('retry').click();
    assert.equal(page.el('retry').disabled, true);
    assert.equal(page.el('next').textContent, 'Trying again…');
    assert.equal(page.reloads, 1);
    page.advance(3000);
    assert.equal(
        page.el('next').textContent, 'Trying again…', 'the countdown must not overwrite it');
    page.el('retry').click();
    assert.equal(page.reloads, 1, 'a disabled button reloads nothing');
});

test('before the shell calls, the page shows nothing of the offline block', () => {
    const page = loadPage();
    assert.equal(page.el('offline').hidden, true);
    assert.equal(page.el('next').textContent, '');
    assert.equal(page.timers.size, 0);
});

let failed = 0;
for (const {name, fn} of tests) {
    try {
        fn();
        console.log(`ok   ${name}`);
    } catch (error) {
        failed += 1;
        console.log(`FAIL ${name}\n     ${error.message}`);
    }
}
console.log(`${tests.length - failed} of ${tests.length} passed`);
process.exit(failed ? 1 : 0);
