// The page's two modes, decided once when the script loads and never changed
// afterwards. The desktop shell defines `isDesktopShell` in the page's global
// scope before any script runs; without it the page is the browser
// demonstration.
export const isDesktop = Boolean(globalThis.isDesktopShell);

// Only the desktop shell on a Mac user agent starts folder dialogs in ~/Library.
export const isMac =
  isDesktop &&
  typeof navigator !== 'undefined' &&
  /Macintosh|Mac OS X/.test(navigator.userAgent || '');
