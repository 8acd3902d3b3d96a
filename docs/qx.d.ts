// The page API of the Vellumtide Talk desktop shell: `window.qx.invoke` with each
// command's arguments and answer, and the `qx:*` events the shell dispatches on `window`.
// docs/bridge.md describes the behaviour behind these types.
//
// A global declaration file: include it in a project (tsconfig "files" or
// `/// <reference path="qx.d.ts" />`) and the names below are visible everywhere, also in
// `// @ts-check` JavaScript through JSDoc.

// ---- values shared by several commands ----

/** A window of the shell. A command is admitted only from the windows it lists. */
type QxWindow = 'main' | 'heads';

/** A release ring name. */
type QxRing = 'alpha' | 'beta' | 'stable';

/** The talk key's mode: held down while talking, or pressed once to start and once to stop. */
type QxTalkMode = 'hold' | 'toggle';

/** The status the page shows in the tray. */
type QxTrayStatus =
    | 'checking'
    | 'live'
    | 'going_live'
    | 'paused_manual'
    | 'paused_auto'
    | 'offline';

/** What the page's recorder is doing. */
type QxRecorderState = 'recording' | 'idle';

/** Why the user cannot be interrupted by an update right now. */
type QxActivityReason =
    | 'qx_call'
    | 'teams_call'
    | 'desk_phone_call'
    | 'meeting'
    | 'presenting'
    | 'mic_in_use'
    | 'quiet_hours'
    | 'dnd';

/** The kind of a new message; every kind gets the same silent toast. */
type QxNotifyKind = 'dm' | 'tag' | 'reply' | 'emergency';

/**
 * A request of `set_hotkey`. "talk" and "pause" wait (up to 10 s) for the user to press the
 * new shortcut in the main window; "talk_default" restores Ctrl+Alt+Space; "mode" switches
 * the talk mode and is the only action that takes a mode.
 */
type QxHotkeyRequest =
    | {action: 'talk' | 'pause' | 'talk_default'; mode?: null}
    | {action: 'mode'; mode: QxTalkMode};

/**
 * The window rectangle the chat heads page wants, in CSS pixels from the top-left corner of
 * the screen's work area: `{x, y, w, h}`, or the array `[x, y, w, h]`. An object has exactly
 * these keys; `w` and `h` must be above 0.
 */
type QxFrame =
    | {x: number; y: number; w: number; h: number}
    | [x: number, y: number, w: number, h: number];

/**
 * One visible and clickable part of the chat heads window, in CSS pixels from the window's
 * top-left corner: `{x, y, w, h, r}`, or the array `[x, y, w, h, r]`. `r` is the corner
 * radius: 0 makes a rectangle, `r` of at least half the smaller side an ellipse (a circle
 * when `w` equals `h`). An object has exactly these keys; sizes must not be negative.
 */
type QxShape =
    | {x: number; y: number; w: number; h: number; r: number}
    | [x: number, y: number, w: number, h: number, r: number];

// ---- answers ----

/** The answer of `get_heads_info` and `set_heads`. */
interface QxHeadsInfo {
    /** The overlay is available and not switched off. */
    enabled: boolean;
    /** This computer can keep the overlay out of screen sharing and recording. */
    available: boolean;
    /** Why the overlay is unavailable, a sentence for the user; null when available. */
    reason: string | null;
    /** A short name of the monitor the overlay is on (letters and digits), or "primary". */
    monitor: string;
    /** Physical pixels per CSS pixel. */
    scale: number;
    /** The work area's width and height in CSS pixels, rounded down. */
    work: [width: number, height: number];
}

/** The answer of `get_hotkeys` and `set_hotkey`. */
interface QxHotkeysInfo {
    /** The talk shortcut, e.g. "Ctrl+Alt+Space", or "XButton1"/"XButton2" for a mouse button. */
    talk: string;
    /** The pause shortcut. */
    pause: string;
    mode: QxTalkMode;
    /**
     * The talk or pause shortcuts not in effect (they would type characters with the
     * keyboard layout, could not be registered, or the desktop did not bind them).
     */
    taken: string[];
    /**
     * Where the desktop decides which trigger fires a shortcut (a Wayland desktop's shortcut
     * dialog), its own description of the talk key's trigger, e.g. "Ctrl+Alt+Space" or
     * "Super+T" when the user picked another one there. null where the desktop binds exactly
     * the shortcut asked for (X11), has not answered yet, or gave no description.
     */
    talk_trigger: string | null;
    /** The same for the pause key. */
    pause_trigger: string | null;
    /** The desktop has been asked to bind the talk key and has not answered yet. */
    talk_pending: boolean;
    /** The same for the pause key. */
    pause_pending: boolean;
}

/** Why a ready update waits instead of installing. */
type QxUpdateHold =
    | 'transmitting'
    | 'on-call'
    | 'meeting'
    | 'mic-in-use'
    | 'receiving-live'
    | 'playing'
    | 'activity-unknown'
    | 'not-idle-long-enough';

/** The staged update in `get_app_info`. */
interface QxStagedUpdate {
    version: string;
    security: boolean;
    /**
     * Seconds until it installs by itself while a countdown runs; 0 for a waiting security
     * update; otherwise null.
     */
    secs_left: number | null;
    /** Why the installation is held, or null. */
    hold: QxUpdateHold | null;
}

type QxUpdateEventKind =
    | 'check-refused'
    | 'install-refused'
    | 'installed'
    | 'install-failed'
    | 'install-unknown';

/** An update event not yet acknowledged with `ack_update_events`. */
interface QxUpdateEvent {
    /** 1 for the first event of the process, one more for each further one. */
    id: number;
    kind: QxUpdateEventKind;
    /**
     * The refusal code for the two refusal kinds, otherwise the kind itself (lower-case
     * letters, digits and "-").
     */
    class: string;
    version: string | null;
    app_version: string;
    ring: QxRing;
    target: 'production' | 'staging';
    /** Seconds since 1970-01-01 00:00 UTC. */
    at: number;
}

/** The answer of `get_app_info`: every key is always there, a value is null rather than absent. */
interface QxAppInfo {
    version: string;
    target: 'production' | 'staging';
    ring: QxRing;
    /** When the ring was chosen, seconds since 1970-01-01 00:00 UTC; null when not known. */
    ring_learnt_at: number | null;
    /**
     * The outcome of the last update check: "up-to-date", "verified-not-installed",
     * "unreachable" or a refusal code such as "bad-signature"; null before the first check.
     */
    update_check: string | null;
    lock_watch: 'starting' | 'running' | 'retrying' | 'stopped';
    mouse_hook: 'running' | 'off';
    previous_version: string | null;
    update: QxStagedUpdate | null;
    update_events: QxUpdateEvent[];
    /** Milliseconds since the user's last input; null when the desktop cannot tell. */
    idle_ms: number | null;
}

// ---- the commands ----

/** No arguments: leave them out or pass `{}`. */
type QxNoArgs = Record<string, never>;

/**
 * Every command: its arguments, its answer and the windows that may call it. Argument keys
 * are matched byte for byte; an optional argument may be missing or null.
 */
interface QxCommands {
    ack_update_events: {args: {upto: number}; result: null; windows: 'main'};
    duck_audio: {args: {on: boolean}; result: null; windows: 'main'};
    get_app_info: {args: QxNoArgs; result: QxAppInfo; windows: 'main'};
    /** Whether start at sign-in is registered. */
    get_autostart: {args: QxNoArgs; result: boolean; windows: 'main'};
    get_heads_info: {args: QxNoArgs; result: QxHeadsInfo; windows: 'main' | 'heads'};
    get_hotkeys: {args: QxNoArgs; result: QxHotkeysInfo; windows: 'main'};
    /** Borrow keyboard focus for the chat heads window (true) or give it back (false). */
    heads_focus: {args: {on: boolean}; result: null; windows: 'heads'};
    /** Open a conversation in the main window; `channelId` is a UUID. */
    heads_open_app: {args: {channelId: string}; result: null; windows: 'heads'};
    /**
     * Place the chat heads window (`frame`) and set its visible and clickable shapes (at most
     * 24). true: the window moved to the frame and the shapes were not applied (send them
     * again); false: the shapes were applied.
     */
    heads_region: {
        args: {shapes: QxShape[]; frame?: QxFrame | null};
        result: boolean;
        windows: 'heads';
    };
    install_update: {args: QxNoArgs; result: null; windows: 'main'};
    /** The toast's id, or 0 when none was shown. `messageId` is a UUID. */
    notify: {
        args: {kind: QxNotifyKind; messageId: string; title: string; body: string};
        result: number;
        windows: 'main';
    };
    open_teams_chat: {args: {address: string; message: string}; result: null; windows: 'main'};
    ptt_report: {args: {recorder: QxRecorderState}; result: null; windows: 'main'};
    report_activity: {
        args: {playing: boolean; receivingLive: boolean; reasons: QxActivityReason[]};
        result: null;
        windows: 'main';
    };
    /** How many toasts of the message were asked to hide. `messageId` is a UUID. */
    retract_toast: {args: {messageId: string}; result: number; windows: 'main'};
    /** The registration as read back afterwards. */
    set_autostart: {args: {enabled: boolean}; result: boolean; windows: 'main'};
    set_heads: {args: {enabled: boolean}; result: QxHeadsInfo; windows: 'main'};
    set_hotkey: {args: {request: QxHotkeyRequest}; result: QxHotkeysInfo; windows: 'main'};
    /** The ring now in effect. */
    set_release_ring: {args: {ring: QxRing}; result: QxRing; windows: 'main'};
    /** `unread` is a whole number from 0 to 4294967295. */
    set_tray_state: {args: {status: QxTrayStatus; unread: number}; result: null; windows: 'main'};
}

type QxCommandName = keyof QxCommands;
type QxArgs<K extends QxCommandName> = QxCommands[K]['args'];
type QxResult<K extends QxCommandName> = QxCommands[K]['result'];

/** The arguments after the name: optional for commands that take none. */
type QxInvokeArgs<K extends QxCommandName> = {} extends QxArgs<K>
    ? [args?: QxArgs<K>]
    : [args: QxArgs<K>];

interface QxBridge {
    /**
     * Calls a command. The promise resolves with the command's answer; it rejects with a
     * **string**, never an `Error`: a sentence for the user ("Chat heads are off.") or a
     * lower-case phrase only a faulty page causes ("channelId must be a UUID",
     * "unknown command NAME", "command NAME is not allowed from this page").
     * A Promise cannot declare its rejection type, so `catch` receives `unknown`; test it
     * with `typeof error === 'string'`.
     */
    invoke<K extends QxCommandName>(name: K, ...args: QxInvokeArgs<K>): Promise<QxResult<K>>;
}

// ---- the events ----

interface QxPttDetail {
    action: 'start' | 'stop' | 'cancel';
}
interface QxTrayActionDetail {
    action: 'go-live' | 'go-live-now' | 'pause';
}
interface QxHeadsDetail {
    /** "shown" also arrives when the window moved while shown: send the shapes again. */
    action: 'shown' | 'hidden';
}
interface QxSessionDetail {
    action: 'lock' | 'sleep';
}
interface QxUpdateDetail {
    action: 'ready' | 'security';
}
interface QxUpdateFailedDetail {
    /** A lower-case hyphenated refusal code, e.g. "bad-signature" or "not-installed". */
    reason: string;
}
interface QxUpdateReportDetail {
    action: 'pending';
}

interface WindowEventMap {
    /** The talk key: main window. */
    'qx:ptt': CustomEvent<QxPttDetail>;
    /** A tray menu choice or the pause key: main window. */
    'qx:tray-action': CustomEvent<QxTrayActionDetail>;
    /** The overlay was shown or hidden: chat heads window. */
    'qx:heads': CustomEvent<QxHeadsDetail>;
    /** The screen locked or the computer went to sleep: main window, then chat heads window. */
    'qx:session': CustomEvent<QxSessionDetail>;
    /** An update is ready, or a security update is being installed: main window. */
    'qx:update': CustomEvent<QxUpdateDetail>;
    /** An update was refused: main window. */
    'qx:update-failed': CustomEvent<QxUpdateFailedDetail>;
    /** An update report is waiting in `get_app_info`: main window. */
    'qx:update-report': CustomEvent<QxUpdateReportDetail>;
}

type QxEventName = Extract<keyof WindowEventMap, `qx:${string}`>;
type QxEventDetail<K extends QxEventName> = WindowEventMap[K]['detail'];

interface Window {
    /**
     * The bridge: defined only in the top frame of a page on the web application origin, in
     * a window of the shell; `undefined` everywhere else (iframes, the offline page, other
     * sites, an ordinary browser).
     */
    readonly qx?: QxBridge;
}
