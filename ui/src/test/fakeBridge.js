// A stand-in for the desktop shell's `window.kestroveBridge`, for tests of
// the desktop path. `actions` answer "dispatch" by request action, `commands`
// answer the other shell commands; a handler that throws makes the call
// reject with the thrown value (the shell rejects with plain strings).
import { vi } from 'vitest';
import { defaultSettings } from '../lib/fixtures.js';

export function sampleLibrary(overrides = {}) {
  return {
    games: [
      { id: 'g1', name: 'Elden Ring', path: '/saves/er', steamAppId: '1245620', watching: true, running: false, error: null, retention: '100', lastActivity: null },
      { id: 'g2', name: 'Hades', path: '/saves/hades', steamAppId: null, watching: true, running: true, error: null, retention: '100', lastActivity: null },
    ],
    snapshots: [],
    settings: { ...defaultSettings },
    storageBytes: 0,
    storagePath: '/data',
    warnings: [],
    ...overrides,
  };
}

// The shell's bridge hands out library replies frozen throughout (an
// unchanged one is the very value handed out before), so the fake does too:
// a page that changed a reply would fail here.
function frozen(value) {
  if (value !== null && typeof value === 'object') {
    Object.freeze(value);
    for (const key in value) frozen(value[key]);
  }
  return value;
}

export function installFakeBridge({ actions = {}, commands = {} } = {}) {
  const listeners = new Map();
  let nextId = 1;
  const requests = [];
  const bridge = {
    actions: { library: () => sampleLibrary(), ...actions },
    commands: {
      home_dir: () => '/home/ann',
      join_path: ({ parts }) => parts.join('/'),
      open_dialog: () => null,
      save_dialog: () => null,
      ...commands,
    },
    requests,
    invoke: vi.fn(async (command, args) => {
      if (command === 'dispatch') {
        const { action, ...fields } = args.request;
        requests.push(args.request);
        const handler = bridge.actions[action];
        if (!handler) throw `Unknown action ${action}`;
        const reply = await handler(fields);
        return action === 'library' ? frozen(reply) : reply;
      }
      const handler = bridge.commands[command];
      if (!handler) throw `Command ${command} not allowed`;
      return handler(args);
    }),
    listen: vi.fn(async (event, handler) => {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return id;
    }),
    unlisten: vi.fn(async (event, id) => {
      listeners.delete(id);
      return null;
    }),
    emit(event, payload) {
      for (const [id, entry] of listeners) {
        if (entry.event === event) entry.handler({ event, id, payload });
      }
    },
    listenerCount: () => listeners.size,
    // The actions sent through "dispatch", in order.
    sent: (action) => requests.filter((r) => !action || r.action === action),
  };
  globalThis.kestroveBridge = bridge;
  return bridge;
}
