// The page's side of the desktop bridge, injected by the shell before any
// script of the page runs: `window.isDesktopShell` and `window.kestroveBridge`
// (invoke / listen / unlisten). A call goes to the shell as one JSON text
// { id, command, args[, kept] }; the shell answers by calling one of the
// functions defined here below (`__settle`, `__repeat`, `__patch`), and hands
// an event over through `__deliver`. The build embeds this file in the
// program byte for byte, and the page's content-security policy names its
// hash: it is kept free of anything that varies.
(() => {
  if (window.kestroveBridge) return;
  const channel = window.webkit.messageHandlers.kestrove;
  const pending = new Map();
  const handlers = new Map();
  let nextCall = 1;
  // The last library reply received, frozen, under the token the shell gave
  // its text: a dispatch call names it, and when its reply is that very
  // text the shell says so instead of sending it again; when it differs,
  // the shell sends what changed and the unchanged snapshots are taken
  // from the value the call named.
  let kept = null;
  const text = (e) => (typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e));
  // A frozen value here is one this script froze whole before.
  function freeze(value) {
    if (value === null || typeof value !== 'object' || Object.isFrozen(value)) return value;
    Object.freeze(value);
    if (Array.isArray(value)) {
      for (let i = 0; i < value.length; i += 1) freeze(value[i]);
    } else {
      for (const key in value) freeze(value[key]);
    }
    return value;
  }
  // Whether a call asks for the library, which may be asked for again.
  function asksLibrary(command, args) {
    if (command !== 'dispatch' || args === null || typeof args !== 'object') return false;
    const request = args.request;
    return request !== null && typeof request === 'object' && request.action === 'library';
  }
  // Sends `call` to the shell under the next id.
  function post(call) {
    const id = nextCall++;
    pending.set(id, call);
    try {
      const message = { id, command: call.command, args: call.args };
      if (call.held !== null) message.kept = call.held.token;
      channel.postMessage(JSON.stringify(message));
    } catch (e) {
      pending.delete(id);
      call.reject(text(e));
    }
  }
  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const name = String(command);
      const value = args === undefined ? {} : args;
      const held = name === 'dispatch' ? kept : null;
      post({ resolve, reject, command: name, args: value, held, library: asksLibrary(name, value) });
    });
  }
  function listen(event, handler) {
    return invoke('listen', { event }).then((id) => {
      handlers.set(id, { event, handler });
      return id;
    });
  }
  function unlisten(event, id) {
    handlers.delete(id);
    return invoke('unlisten', { event, id });
  }
  // The pending call `id`, no longer pending; none when there is no such call.
  function take(id) {
    const call = pending.get(id);
    pending.delete(id);
    return call;
  }
  // A reply built on a value the call does not hold, which can only be one
  // meant for another call: a library call asks again without naming a
  // value, and the shell sends the whole text; any other call fails, since
  // asking again could repeat what it did.
  function refuse(call) {
    if (call.library) post({ ...call, held: null });
    else call.reject('The reply did not arrive; try again');
  }
  const bridge = { invoke, listen, unlisten };
  Object.defineProperty(bridge, '__settle', {
    value(id, ok, value, keep) {
      const call = take(id);
      if (!call) return;
      if (!ok) {
        call.reject(text(value));
        return;
      }
      if (keep) kept = { token: keep, value: freeze(value) };
      call.resolve(value);
    },
  });
  // The reply to a library call is the one held under `base`, which the
  // call named.
  Object.defineProperty(bridge, '__repeat', {
    value(id, base) {
      const call = take(id);
      if (!call) return;
      if (call.library && call.held !== null && call.held.token === base) call.resolve(call.held.value);
      else refuse(call);
    },
  });
  // [order, changed]: the library reply held under `base`, which the
  // library call named, changed. `changed` is the new reply holding only
  // the snapshots the named one lacks; each entry of `order` is the position
  // of a named reply's snapshot, whose frozen object is taken as it is, or
  // -1 for the next of `changed`'s.
  Object.defineProperty(bridge, '__patch', {
    value(id, base, patch, keep) {
      const call = take(id);
      if (!call) return;
      if (!call.library || call.held === null || call.held.token !== base) {
        refuse(call);
        return;
      }
      const [order, changed] = patch;
      const held = call.held.value.snapshots;
      const sent = changed.snapshots;
      let next = 0;
      changed.snapshots = order.map((at) => (at < 0 ? sent[next++] : held[at]));
      kept = { token: keep, value: freeze(changed) };
      call.resolve(changed);
    },
  });
  Object.defineProperty(bridge, '__deliver', {
    value(event, payload) {
      for (const [id, entry] of Array.from(handlers)) {
        if (entry.event !== event) continue;
        try {
          entry.handler({ event, id, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, 'kestroveBridge', { value: bridge });
  Object.defineProperty(window, 'isDesktopShell', { value: true });
})();
