// The one client module for the backend.
//
// Desktop mode: every call goes through `window.kestroveBridge`, which the
// desktop shell injects before the page's script runs. Its calls reject with
// the error as a plain string, which the page shows unchanged.
// Browser demonstration: requests go to the demo store instead.
import { isDesktop } from './mode.js';
import { handleDemoRequest } from './demoStore.js';

function bridge() {
  const b = globalThis.kestroveBridge;
  if (!b) throw 'The desktop bridge is not available';
  return b;
}

// Invokes one shell command; the promise settles with the shell's reply or
// its error text.
export function invoke(command, args = {}) {
  try {
    return Promise.resolve(bridge().invoke(command, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// The single request function: `action` names the request, `fields` carries
// its fields. No retry, no deadline, no cache.
export function sendRequest(action, fields = {}) {
  if (!isDesktop) return handleDemoRequest(action, fields);
  return invoke('dispatch', { request: { action, ...fields } });
}

// Subscribes `handler` to a shell event. Resolves, once the shell has
// confirmed the subscription, with a function that removes it again (first
// the page-side handler, then the shell's subscription).
export async function listen(event, handler) {
  const b = bridge();
  const id = await b.listen(event, handler);
  return () => b.unlisten(event, id);
}

export function homeDir() {
  return invoke('home_dir', {});
}

export function joinPath(...parts) {
  return invoke('join_path', { parts });
}

function withOptional(base, options) {
  const args = { ...base };
  for (const key of ['title', 'defaultPath', 'filters']) {
    if (options[key] !== undefined && options[key] !== null) args[key] = options[key];
  }
  return args;
}

// Open dialog for one folder (`directory` true) or one file. Resolves with
// the chosen path, or null when cancelled.
export async function openDialog({ directory = false, title, defaultPath, filters } = {}) {
  const chosen = await invoke(
    'open_dialog',
    withOptional({ directory: Boolean(directory), multiple: false }, { title, defaultPath, filters }),
  );
  return chosen ?? null;
}

// Save dialog. Resolves with the chosen path, or null when cancelled.
export async function saveDialog({ defaultPath, filters } = {}) {
  const chosen = await invoke('save_dialog', withOptional({}, { defaultPath, filters }));
  return chosen ?? null;
}

// How every failure is shown: the error value converted to text. A backend
// failure is already its message text; an error raised in the page reads
// "Error: " followed by its message.
export function errorText(err) {
  return String(err);
}
