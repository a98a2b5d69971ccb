// Keeps the keyboard focus on a control. A button that disables itself while
// its action runs (Compare, "Detect installed games") drops the focus to the
// page, where the next Tab starts over from the top and a dialog opened
// meanwhile would give the focus back to the page when it closes. The page
// notes the element that last held the focus, so that the focus can return
// to it.
import { useEffect } from 'react';

let last = null;
let users = 0;

function note(event) {
  last = event.target;
}

const onPage = (element) => !element || element === document.body;

// The element that holds the focus; while the page itself holds it, the
// element that held it last, when that is still in the document.
export function focusOrigin() {
  const active = document.activeElement;
  if (!onPage(active)) return active;
  return last?.isConnected ? last : active;
}

// Notes where the focus goes for as long as the calling component is drawn,
// and each time `busy` goes off gives the focus back to the element that held
// it last, when the page holds it now and that element can take it again.
export function useKeptFocus(busy) {
  useEffect(() => {
    users += 1;
    if (users === 1) document.addEventListener('focusin', note);
    return () => {
      users -= 1;
      if (users === 0) {
        document.removeEventListener('focusin', note);
        last = null;
      }
    };
  }, []);
  useEffect(() => {
    if (busy || !onPage(document.activeElement)) return;
    if (last?.isConnected && !last.disabled) last.focus({ preventScroll: true });
  }, [busy]);
}
