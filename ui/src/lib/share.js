// Keeps what did not change between two library replies.
//
// Every reload brings a fresh library, mostly equal to the one shown. Laying
// it over the one shown keeps each part that is equal in content as the very
// object already shown: an unchanged reply gives back the shown library
// itself (nothing to draw again, and the new copy is garbage at once), and a
// changed one shares every unchanged snapshot, file list and game with it,
// so that figures kept per record stay valid and little new memory lives on.
//
// Replies are JSON values: plain objects, arrays, texts, numbers, booleans
// and null. Objects are equal when they have the same keys with equal values
// (their order does not count). Arrays of records that all carry a distinct
// "id" are matched by id, so that a list which only moved (a new snapshot in
// front) still shares its records; other arrays are matched by position.

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

function keyCount(object) {
  let count = 0;
  // eslint-disable-next-line no-unused-vars
  for (const key in object) count += 1;
  return count;
}

// The records of `list` by their "id", or null when not every element is a
// record with an id of its own.
function byId(list) {
  const found = new Map();
  for (const item of list) {
    if (!isObject(item)) return null;
    const { id } = item;
    if ((typeof id !== 'string' && typeof id !== 'number') || found.has(id)) return null;
    found.set(id, item);
  }
  return found;
}

function shareArray(prev, next) {
  const index = prev.length > 0 && next.length > 0 ? byId(prev) : null;
  const keyed = index !== null && byId(next) !== null;
  let out = prev.length === next.length ? null : new Array(next.length);
  for (let i = 0; i < next.length; i += 1) {
    const old = keyed ? index.get(next[i].id) : prev[i];
    const value = old === undefined ? next[i] : share(old, next[i]);
    if (out === null && value !== prev[i]) {
      out = prev.slice(0, i);
      out.length = next.length;
    }
    if (out !== null) out[i] = value;
  }
  return out === null ? prev : out;
}

// Sets a key as JSON.parse does, also "__proto__".
function put(object, key, value) {
  if (key === '__proto__') Object.defineProperty(object, key, { value, writable: true, enumerable: true, configurable: true });
  else object[key] = value;
}

function shareObject(prev, next) {
  // Nothing is allocated while every key so far is equal: on the first
  // difference the equal keys before it are taken over from `prev`.
  let out = null;
  let count = 0;
  for (const key in next) {
    count += 1;
    const has = Object.hasOwn(prev, key);
    const old = prev[key];
    const fresh = next[key];
    // Texts, numbers and the like are compared here, without a call.
    const value = !has ? fresh : old === fresh || fresh === null || typeof fresh !== 'object' ? fresh : share(old, fresh);
    if (out === null && (!has || value !== old)) {
      out = {};
      for (const earlier in next) {
        if (earlier === key) break;
        put(out, earlier, prev[earlier]);
      }
    }
    if (out !== null) put(out, key, value);
  }
  if (out === null && keyCount(prev) !== count) {
    out = {};
    for (const key in next) put(out, key, prev[key]);
  }
  return out === null ? prev : out;
}

// `next` with every part that equals the matching part of `prev` replaced by
// that part of `prev`; `prev` itself when the two are equal throughout.
export function share(prev, next) {
  if (prev === next) return prev;
  if (Array.isArray(next)) return Array.isArray(prev) ? shareArray(prev, next) : next;
  if (isObject(next)) return isObject(prev) ? shareObject(prev, next) : next;
  return next;
}

// Lets the browser run its other tasks (input, drawing) before going on.
function pause() {
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

// The time one step of `shareLibrary` may take before it lets other work in.
const STEP_MS = 40;

// `share` for a library reply, done in steps: its snapshots, the bulk of a
// big library (a million file records at 100 snapshots of 10,000 files),
// are laid over the shown ones a few at a time, so that the page answers the
// user in between instead of holding the main thread for the whole walk.
//
// The bridge hands a changed library with the snapshot records of the one
// before for every snapshot that did not change. `laid` (a WeakMap) notes
// what each record of a reply became when it was laid; a record met again
// that became the snapshot shown under its id is that snapshot, and is not
// walked: after a change only the new and changed snapshots are compared.
export async function shareLibrary(prev, next, { stepMs = STEP_MS, wait = pause, laid = null } = {}) {
  // The bridge hands back the value it parsed last time for an unchanged
  // reply: nothing to walk when that is the library shown.
  if (prev === next) return prev;
  if (!isObject(prev) || !isObject(next) || !Array.isArray(prev.snapshots) || !Array.isArray(next.snapshots)) {
    return share(prev, next);
  }
  const shown = prev.snapshots;
  const fresh = next.snapshots;
  const index = shown.length > 0 && fresh.length > 0 ? byId(shown) : null;
  const keyed = index !== null && byId(fresh) !== null;
  const snapshots = new Array(fresh.length);
  let began = performance.now();
  for (let i = 0; i < fresh.length; i += 1) {
    const record = fresh[i];
    const old = keyed ? index.get(record.id) : shown[i];
    if (old !== undefined && (old === record || laid?.get(record) === old)) {
      snapshots[i] = old;
      continue;
    }
    snapshots[i] = old === undefined ? record : share(old, record);
    if (laid !== null && isObject(record)) laid.set(record, snapshots[i]);
    if (i + 1 < fresh.length && performance.now() - began > stepMs) {
      await wait();
      began = performance.now();
    }
  }
  // The rest in one go, the snapshots as laid above (not compared again).
  const others = {};
  for (const key in next) put(others, key, key === 'snapshots' ? shown : next[key]);
  const laidOthers = share(prev, others);
  if (snapshots.length === shown.length && snapshots.every((snapshot, i) => snapshot === shown[i])) return laidOthers;
  const out = {};
  for (const key in laidOthers) put(out, key, key === 'snapshots' ? snapshots : laidOthers[key]);
  return out;
}

// `shareLibrary` for one page's reloads, knowing the reply it laid last: for
// an unchanged library the application's bridge hands back the very value it
// gave the time before, and once a change has been laid over the library
// shown, that value is no longer the library shown, so each poll would walk
// the whole history again to find it unchanged. What the value became when
// it was laid stands in for it. Neither is held beyond its own life.
export function libraryLayer(options) {
  let last = null;
  // What each snapshot record the bridge handed out became when it was laid.
  const records = new WeakMap();
  return async (shown, fresh) => {
    const laidBefore = last !== null && last.fresh.deref() === fresh ? last.laid.deref() : undefined;
    const laid = await shareLibrary(shown, laidBefore ?? fresh, { ...options, laid: records });
    const isRecord = (value) => value !== null && typeof value === 'object';
    last = isRecord(fresh) && isRecord(laid) ? { fresh: new WeakRef(fresh), laid: new WeakRef(laid) } : null;
    return laid;
  };
}
