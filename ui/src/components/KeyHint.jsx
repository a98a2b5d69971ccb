// Key hint for the page's own shortcuts: the Command sign only on a Mac
// inside the desktop app, "Ctrl" everywhere else.
export function KeyHint({ isMac, keyName }) {
  return <kbd>{`${isMac ? '⌘' : 'Ctrl'} ${keyName}`}</kbd>;
}
