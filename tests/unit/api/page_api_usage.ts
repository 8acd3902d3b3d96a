// Calls a page makes, checked against docs/qx.d.ts by the compiler: each line after an
// expect-error comment must be refused (the check fails if one is accepted), every other
// line must compile. Never run.

declare const qx: QxBridge;

export async function commands(): Promise<void> {
    // Answers carry their types.
    const info: QxHeadsInfo = await qx.invoke('get_heads_info');
    const [width, height]: [number, number] = info.work;
    const reason: string | null = info.reason;
    const moved: boolean = await qx.invoke('heads_region', {shapes: [], frame: null});
    const toast: number =
        await qx.invoke('notify', {kind: 'dm', messageId: 'x', title: '', body: ''});
    const ring: QxRing = await qx.invoke('set_release_ring', {ring: 'beta'});
    const nothing: null = await qx.invoke('heads_open_app', {channelId: 'x'});
    void [width, height, reason, moved, toast, ring, nothing];

    // Commands without arguments take none or {}.
    await qx.invoke('get_app_info');
    await qx.invoke('get_app_info', {});
    // @ts-expect-error a command without arguments takes no keys
    await qx.invoke('get_app_info', {verbose: true});

    // @ts-expect-error names are matched exactly
    await qx.invoke('Get_Heads_Info');
    // @ts-expect-error a required argument cannot be left out
    await qx.invoke('heads_focus');
    // @ts-expect-error nor given the wrong JSON type
    await qx.invoke('set_autostart', {enabled: 'true'});
    // @ts-expect-error keys are camelCase
    await qx.invoke('heads_open_app', {channel_id: 'x'});
    // @ts-expect-error fixed value sets are string unions
    await qx.invoke('set_tray_state', {status: 'away', unread: 0});
    const quiet = {playing: false, receivingLive: false};
    await qx.invoke('report_activity', {...quiet, reasons: ['meeting', 'dnd']});
    // @ts-expect-error the same for the reasons of an activity report
    await qx.invoke('report_activity', {...quiet, reasons: ['Meeting']});

    // Frames and shapes: the object and the array forms, frame optional or null.
    await qx.invoke('heads_region',
                    {shapes: [{x: 0, y: 0, w: 56, h: 56, r: 28}, [0, 72, 56, 56, 28]]});
    await qx.invoke('heads_region', {shapes: [], frame: [1824, 400, 96, 304]});
    await qx.invoke('heads_region', {shapes: [], frame: {x: 1824, y: 400, w: 96, h: 304}});
    // @ts-expect-error four numbers are a frame, not a shape
    await qx.invoke('heads_region', {shapes: [[0, 0, 20, 20]]});
    // @ts-expect-error a shape has no extra keys
    await qx.invoke('heads_region', {shapes: [{x: 0, y: 0, w: 20, h: 20, r: 0, z: 1}]});
    // @ts-expect-error a frame has no radius
    await qx.invoke('heads_region', {shapes: [], frame: [0, 0, 20, 20, 0]});
    // @ts-expect-error shapes are required
    await qx.invoke('heads_region', {frame: null});

    // A hotkey request: only "mode" takes a mode, and "mode" needs one.
    await qx.invoke('set_hotkey', {request: {action: 'talk'}});
    await qx.invoke('set_hotkey', {request: {action: 'mode', mode: 'toggle'}});
    // @ts-expect-error "mode" without a mode
    await qx.invoke('set_hotkey', {request: {action: 'mode'}});
    // @ts-expect-error a mode with another action
    await qx.invoke('set_hotkey', {request: {action: 'pause', mode: 'hold'}});

    // The rejection is a string, but a Promise cannot say so: catch gets unknown.
    try {
        await qx.invoke('install_update');
    } catch (error) {
        // @ts-expect-error unknown until tested
        error.toUpperCase();
        if (typeof error === 'string') error.toUpperCase();
    }
}

export function bridge(): void {
    // @ts-expect-error window.qx is undefined outside the shell's pages
    window.qx.invoke('get_heads_info');
    window.qx?.invoke('get_heads_info');
}

export function events(): void {
    window.addEventListener('qx:heads', (event) => {
        const action: 'shown' | 'hidden' = event.detail.action;
        void action;
    });
    window.addEventListener('qx:update-failed', (event) => {
        const reason: string = event.detail.reason;
        void reason;
        // @ts-expect-error this event's detail key is reason
        void event.detail.action;
    });
    window.addEventListener('qx:ptt', (event) => {
        // @ts-expect-error no such talk action
        if (event.detail.action === 'pause') return;
    });
}
