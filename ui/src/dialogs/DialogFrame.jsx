// The one modal frame every dialog is drawn in: a backdrop over the window
// and a centred box that keeps the focus inside, closes on Escape, on the
// close button and on a press on the backdrop, and gives the focus back to
// where it was when it goes away.
import { X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { focusOrigin } from '../lib/focus.js';

const FIRST_FOCUS = 'input, button, select, textarea';
const FOCUS_CYCLE = 'button:not([disabled]), input, select, textarea, [tabindex="0"]';

export function DialogFrame({ title, eyebrow, children, onClose, wide = false }) {
  const box = useRef(null);
  // Noted while the dialog is first drawn, before any field inside it asks
  // for the focus. An opener that disabled itself while its request ran
  // (Compare) has dropped the focus to the page by then; it is still the
  // control to come back to.
  const [before] = useState(focusOrigin);
  // Escape runs the close action of the latest drawing.
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    // A field that asked for the focus when drawn keeps it; otherwise the
    // first control (the close button) takes it.
    if (!box.current?.contains(document.activeElement)) box.current?.querySelector(FIRST_FOCUS)?.focus();
    const onKeyDown = (event) => {
      if (event.key === 'Escape') {
        close.current?.();
        return;
      }
      if (event.key !== 'Tab' || !box.current) return;
      const cycle = [...box.current.querySelectorAll(FOCUS_CYCLE)];
      if (cycle.length === 0) return;
      const first = cycle[0];
      const last = cycle[cycle.length - 1];
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKeyDown);
    return () => {
      document.removeEventListener('keydown', onKeyDown);
      if (before && typeof before.focus === 'function') before.focus();
    };
  }, [before]);

  return (
    <div
      className="modal-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) close.current?.();
      }}
    >
      <div ref={box} className={wide ? 'modal wide' : 'modal'} role="dialog" aria-modal="true" aria-labelledby="modal-title">
        <div className="modal-top">
          <div>
            {eyebrow && <span className="eyebrow">{eyebrow}</span>}
            <h2 id="modal-title">{title}</h2>
          </div>
          <button type="button" className="icon-button" aria-label="Close dialog" onClick={() => close.current?.()}>
            <X size={19} aria-hidden="true" />
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}
