// The open dialog and what belongs to each opening of it. Every opening
// (each `setDialog`, closing included) is counted, and its key names the
// count, the dialog and what the dialog was opened for, so no two openings
// share a key. A request carries the key of the opening it was made for, its
// owner: the reply is filed under that key and read under no other, and it
// closes the dialog only while that opening is still the one shown. A reply
// whose opening is gone changes nothing that the opening held.
import { useCallback, useRef, useState } from 'react';

// What a dialog is opened for, besides its count: another snapshot, game or
// pair of ticks makes another opening. With no dialog open, the page's own
// request (the comparison) is for the two ticked snapshots.
const OPENED_FOR = {
  '': (view) => view.compareIds.join(' '),
  compare: (view) => view.compareIds.join(' '),
  folder: (view) => view.selectedGameId ?? '',
  restore: (view) => view.selectedSnapshotId ?? '',
  edit: (view) => view.selectedSnapshotId ?? '',
};

function openingKey({ name, count }, view) {
  const dialog = name ?? '';
  return `${count}:${dialog}:${OPENED_FOR[dialog]?.(view) ?? ''}`;
}

// `view` holds selectedGameId, selectedSnapshotId and compareIds of the page.
// Returns the open dialog, the key of the opening shown (`opening`) and
// stable operations: `setDialog(name)` opens `name` (null closes) and returns
// the new opening's key, `closeDialog()`, `closeOpening(owner)` closes the
// dialog only while `owner` is the opening shown, `owns(owner)` tells
// whether it is, `openingNow()` the key of the opening shown and
// `dialogNow()` its dialog (null with none open), both as of the last
// `setDialog` even before it was drawn.
export function useOpenings(view) {
  const [shown, setShown] = useState({ name: null, count: 0 });
  const counted = useRef(0);
  const latestView = useRef(view);
  latestView.current = view;
  const opening = openingKey(shown, view);
  // The opening shown: that of the latest drawing, or of a `setDialog` not
  // drawn yet.
  const current = useRef(opening);
  current.current = opening;
  const currentDialog = useRef(shown.name);
  currentDialog.current = shown.name;

  const setDialog = useCallback((name) => {
    counted.current += 1;
    const next = { name, count: counted.current };
    current.current = openingKey(next, latestView.current);
    currentDialog.current = name;
    setShown(next);
    return current.current;
  }, []);
  const closeDialog = useCallback(() => setDialog(null), [setDialog]);
  const openingNow = useCallback(() => current.current, []);
  const dialogNow = useCallback(() => currentDialog.current, []);
  const owns = useCallback((owner) => owner === current.current, []);
  const closeOpening = useCallback(
    (owner) => {
      if (owns(owner)) closeDialog();
    },
    [owns, closeDialog],
  );
  return { dialog: shown.name, opening, setDialog, closeDialog, closeOpening, owns, openingNow, dialogNow };
}

// A value that belongs to an opening (of `openings`, from useOpenings): read
// under any other opening it is `initial`, so every opening starts from it.
// `put(owner, value)` files `value` for the opening `owner` and does nothing
// once that opening is gone, so a late reply never displaces the value of
// the opening shown. `part` is what the value is for inside an opening when
// that can change while it is shown (the folder text of a folder check): a
// value is then read only under the part it was put for, given as
// `put(owner, value, part)`, and a value for another part than the one shown
// is not filed either.
export function useOwned({ opening, owns }, initial, part = '') {
  const [held, setHeld] = useState({ owner: null, part, value: initial });
  const partNow = useRef(part);
  partNow.current = part;
  const put = useCallback(
    (owner, value, forPart = '') => {
      if (owns(owner) && forPart === partNow.current) setHeld({ owner, part: forPart, value });
    },
    [owns],
  );
  return [held.owner === opening && held.part === part ? held.value : initial, put];
}
