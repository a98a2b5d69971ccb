import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { DialogFrame } from './DialogFrame.jsx';

// A page with an opener button and, while open, a dialog holding a field, a
// disabled button and a last enabled button.
function Page({ onClose = vi.fn(), eyebrow = 'EYEBROW', wide = false, autoFocusField = false }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Opener
      </button>
      {open && (
        <DialogFrame
          title="The title"
          eyebrow={eyebrow}
          wide={wide}
          onClose={() => {
            onClose();
            setOpen(false);
          }}
        >
          <input aria-label="Field" autoFocus={autoFocusField} />
          <button type="button" disabled>
            Disabled
          </button>
          <button type="button">Last</button>
        </DialogFrame>
      )}
    </>
  );
}

function openPage(props) {
  const onClose = vi.fn();
  render(<Page onClose={onClose} {...props} />);
  const opener = screen.getByRole('button', { name: 'Opener' });
  opener.focus();
  fireEvent.click(opener);
  return { onClose, opener };
}

describe('dialog frame', () => {
  it('draws the head with eyebrow, title and close button, and labels the dialog by its title', () => {
    openPage();
    const dialog = screen.getByRole('dialog', { name: 'The title' });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.className).toBe('modal');
    expect(dialog.parentElement.className).toBe('modal-backdrop');
    expect(dialog.querySelector('.modal-top .eyebrow').textContent).toBe('EYEBROW');
    expect(dialog.querySelector('h2#modal-title').textContent).toBe('The title');
  });

  it.each([
    [{ eyebrow: null }, null, 'modal'],
    [{ wide: true }, 'EYEBROW', 'modal wide'],
  ])('with %o the eyebrow is %s and the box class "%s"', (props, eyebrow, className) => {
    openPage(props);
    const dialog = screen.getByRole('dialog');
    expect(dialog.querySelector('.eyebrow')?.textContent ?? null).toBe(eyebrow);
    expect(dialog.className).toBe(className);
  });

  it('moves the focus to the close button, and back to the opener when it closes', () => {
    const { opener } = openPage();
    expect(document.activeElement.getAttribute('aria-label')).toBe('Close dialog');
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('leaves the focus on a field that asked for it, and still returns it to the opener', () => {
    const { opener } = openPage({ autoFocusField: true });
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Field' }));
    fireEvent.click(screen.getByRole('button', { name: 'Close dialog' }));
    expect(document.activeElement).toBe(opener);
  });

  it.each([
    ['Escape', (dialog) => fireEvent.keyDown(document, { key: 'Escape' }), 1],
    ['the close button', () => fireEvent.click(screen.getByRole('button', { name: 'Close dialog' })), 1],
    ['a press on the backdrop', (dialog) => fireEvent.mouseDown(dialog.parentElement), 1],
    ['a press inside the box', (dialog) => fireEvent.mouseDown(dialog), 0],
    ['a press on a field inside', () => fireEvent.mouseDown(screen.getByRole('textbox')), 0],
    ['another key', () => fireEvent.keyDown(document, { key: 'Enter' }), 0],
  ])('%s runs the close action %d times', (_, act, times) => {
    const { onClose } = openPage();
    act(screen.getByRole('dialog'));
    expect(onClose).toHaveBeenCalledTimes(times);
  });

  it('wraps Tab and Shift+Tab around the enabled controls, and leaves other Tabs to the browser', () => {
    openPage();
    const close = screen.getByRole('button', { name: 'Close dialog' });
    const last = screen.getByRole('button', { name: 'Last' });
    const field = screen.getByRole('textbox');

    const shiftTab = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: true, bubbles: true, cancelable: true });
    close.dispatchEvent(shiftTab);
    expect(shiftTab.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(last);

    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    last.dispatchEvent(tab);
    expect(tab.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(close);

    field.focus();
    const middle = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    field.dispatchEvent(middle);
    expect(middle.defaultPrevented).toBe(false);
    expect(document.activeElement).toBe(field);
  });

  it('runs the close action of the latest drawing on Escape', () => {
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = render(<DialogFrame title="T" onClose={first} />);
    rerender(<DialogFrame title="T" onClose={second} />);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });
});
