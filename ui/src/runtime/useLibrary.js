// The library shown and the requests that change its records: reloads that
// never let an older reply replace a newer library, each laid over the
// library shown so that what did not change keeps its very records, and
// changes of whole records sent one after another.
import { useCallback, useRef, useState } from 'react';
import * as backend from '../api/backend.js';
import { libraryLayer } from '../lib/share.js';

// The record a change of `action` replaces, or null for other actions:
// `read` finds the record in a library, `wrap` makes the request fields.
function recordTarget(action, fields) {
  if (action === 'patchSnapshot') {
    return {
      action,
      fields,
      key: `snapshot:${fields.id}`,
      read: (lib) => lib?.snapshots?.find((snapshot) => snapshot.id === fields.id) ?? null,
      wrap: (record) => record,
    };
  }
  if (action === 'saveSettings' && fields.settings) {
    return {
      action,
      fields: fields.settings,
      key: 'settings',
      read: (lib) => lib?.settings ?? null,
      wrap: (record) => ({ ...fields, settings: record }),
    };
  }
  return null;
}

const same = (a, b) => a === b || JSON.stringify(a) === JSON.stringify(b);

function changedKeys(shown, fields) {
  const changes = {};
  for (const [key, value] of Object.entries(fields)) {
    if (!shown || !same(shown[key], value)) changes[key] = value;
  }
  return changes;
}

// { library, reloadLibrary, sendChange }: `library` is null until the first
// reply; `sendChange(action, fields)` sends an action, record changes in turn.
export function useLibrary() {
  const [library, setLibrary] = useState(null);

  // Reloads may overlap (an action's, the timer's, the events'); a reply is
  // applied only when it answers a later request than the one last applied,
  // so an older reply never replaces a newer library. `shownLibrary` is the
  // library last applied, available at once (before the next render).
  const reloadSeq = useRef({ sent: 0, applied: 0 });
  const shownLibrary = useRef(null);
  const layLibrary = useRef(null);
  layLibrary.current ??= libraryLayer();
  // Changes of whole records that the backend has confirmed, by record (see
  // sendRecordChange below).
  const confirmedRecords = useRef(new Map());

  const reloadLibrary = useCallback(async () => {
    const seq = ++reloadSeq.current.sent;
    const fresh = await backend.sendRequest('library', {});
    // An unchanged library stays the very object shown, so the page draws
    // nothing again; a changed one keeps every unchanged record it shows.
    const reply = await layLibrary.current(shownLibrary.current, fresh);
    if (seq > reloadSeq.current.applied) {
      reloadSeq.current.applied = seq;
      const changed = reply !== shownLibrary.current;
      shownLibrary.current = reply;
      // A confirmed change that this reply already carries is read no more;
      // letting it go also lets go of the older library its record came from.
      for (const [key, confirmed] of confirmedRecords.current) {
        if (confirmed.seq < seq) confirmedRecords.current.delete(key);
      }
      if (changed) setLibrary(reply);
    }
    return reply;
  }, []);

  // Changes of a whole stored record (a snapshot's details and flags, the
  // settings) are sent one after another, each laid over the newest record
  // known: a screen builds its request from the library it shows, which lags
  // behind a change still on its way, and a second quick change built on it
  // would otherwise put the first one back.
  const recordQueue = useRef(Promise.resolve());

  const sendRecordChange = useCallback((target) => {
    // What the user changed: the keys that differ from the record shown.
    const changes = changedKeys(target.read(shownLibrary.current), target.fields);
    const run = async () => {
      const confirmed = confirmedRecords.current.get(target.key);
      // A confirmed change is newer than every library reply that was
      // requested before it succeeded.
      const base =
        confirmed && reloadSeq.current.applied <= confirmed.seq
          ? confirmed.record
          : target.read(shownLibrary.current);
      const record = base ? { ...base, ...changes } : target.fields;
      const reply = await backend.sendRequest(target.action, target.wrap(record));
      confirmedRecords.current.set(target.key, { record, seq: reloadSeq.current.sent });
      return reply;
    };
    const result = recordQueue.current.then(run, run);
    recordQueue.current = result.catch(() => {});
    return result;
  }, []);

  const sendChange = useCallback(
    (action, fields) => {
      const target = recordTarget(action, fields);
      return target ? sendRecordChange(target) : backend.sendRequest(action, fields);
    },
    [sendRecordChange],
  );

  return { library, reloadLibrary, sendChange };
}
