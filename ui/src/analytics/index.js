// The interface's glue to the usage analytics of the browser demonstration.
import { analyticsClient } from './client.js';

const VIEW_PATHS = {
  library: '/library',
  timeline: '/timeline',
  favorites: '/favorites',
  storage: '/storage',
  settings: '/settings',
};

let currentPath = '/library';

// The build's settings (Vite env variables); empty by default, which keeps
// analytics off. No address or key is built in.
const buildSettings = {
  endpoint: import.meta.env.VITE_ANALYTICS_ENDPOINT ?? '',
  key: import.meta.env.VITE_ANALYTICS_KEY ?? '',
};

// Starts the client once, at start-up, when the surroundings allow it: never
// inside the desktop shell, never for a page not loaded over http(s), never
// without a usable https endpoint and a write key. Returns whether init ran.
export function initAnalytics(settings = buildSettings, client = analyticsClient) {
  if (globalThis.kestroveBridge) return false;
  const protocol = globalThis.location?.protocol;
  if (protocol !== 'http:' && protocol !== 'https:') return false;
  const key = String(settings.key ?? '').trim();
  const endpoint = String(settings.endpoint ?? '').trim();
  if (!key || !endpoint) return false;
  let url;
  try {
    url = new URL(endpoint);
  } catch {
    return false;
  }
  // Only https: the write key travels with every batch.
  if (url.protocol !== 'https:' || url.username || url.password) return false;
  client.init({
    projectKey: 'kestrove',
    key,
    endpoint,
    respectDoNotTrack: true,
    getPath: () => currentPath,
  });
  return true;
}

// Reports a change of the interface's view as a page view.
export function trackView(view, client = analyticsClient) {
  const path = VIEW_PATHS[view];
  if (!path || path === currentPath) return;
  currentPath = path;
  client.page();
}

// For tests: back to the state of a fresh page.
export function resetViewPath() {
  currentPath = '/library';
}
