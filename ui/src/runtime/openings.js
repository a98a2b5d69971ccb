// The open dialog and what belongs to each opening of it. Every opening
// (each `setDialog`, closing included) is counted, and its key names the
// count and the dialog, so no two openings share a key, and an opening keeps
// its key for as long as it stays open, whatever the page does meanwhile: a
// shortcut that switches the view or clears the selected game may hide a
// dialog, but it is still the same opening when it shows again. A request
// made from a dialog carries the key of the opening it was made from, its
// owner: the reply is filed under that key and read under no other, and its
// success closes that opening while it is still open. A reply whose opening
// is gone changes nothing that the opening held.
import { useCallback, useRef, useState } from 'react';

const openingKey = ({ name, count }) => `${count}:${name ?? ''}`;

// Returns the open dialog, the key of the opening shown (`opening`) and
// stable operations: `setDialog(name)` opens `name` (null closes) and returns
// the new opening's key, `closeDialog()`, `closeOpening(owner)` closes the
// dialog only while `owner` is the opening shown, `owns(owner)` tells
// whether it is, `openingNow()` the key of the opening shown and
// `dialogNow()` its dialog (null with none open), both as of the last
// `setDialog` even before it was drawn.
export function useOpenings() {
  const [shown, setShown] = useState({ name: null, count: 0 });
  const counted = useRef(0);
  const opening = openingKey(shown);
  // The opening shown: that of the latest drawing, or of a `setDialog` not
  // drawn yet.
  const current = useRef({ key: opening, name: shown.name });
  current.current = { key: opening, name: shown.name };

  const setDialog = useCallback((name) => {
    counted.current += 1;
    const next = { name, count: counted.current };
    current.current = { key: openingKey(next), name };
    setShown(next);
    return current.current.key;
  }, []);
  const closeDialog = useCallback(() => setDialog(null), [setDialog]);
  const openingNow = useCallback(() => current.current.key, []);
  const dialogNow = useCallback(() => current.current.name, []);
  const owns = useCallback((owner) => owner === current.current.key, []);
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
// that can change while it stays open (the snapshot a restore preview is
// for; the game and folder text a folder check is for): a value is then
// read only under the part it was put for, given as `put(owner, value,
// part)`, and a value for another part than the one shown is not filed
// either.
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
