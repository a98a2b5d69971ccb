import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { initAnalytics, resetViewPath, trackView } from './index.js';

const fakeClient = () => ({ init: vi.fn(), page: vi.fn() });
const KEY = 'wk_' + 'ab'.repeat(24);

beforeEach(() => resetViewPath());
afterEach(() => {
  delete globalThis.kestroveBridge;
  vi.unstubAllGlobals();
});

describe('initAnalytics', () => {
  test('starts the client with the project settings for an https endpoint', () => {
    const client = fakeClient();
    expect(initAnalytics({ endpoint: ' https://collect.example/api/collect ', key: ` ${KEY} ` }, client)).toBe(true);
    const [config] = client.init.mock.calls[0];
    expect(config).toMatchObject({
      projectKey: 'kestrove',
      key: KEY,
      endpoint: 'https://collect.example/api/collect',
      respectDoNotTrack: true,
    });
    expect(config).not.toHaveProperty('version');
    expect(config.getPath()).toBe('/library');
    trackView('storage', client);
    expect(config.getPath()).toBe('/storage');
  });

  test.each([
    ['both settings empty (the default build)', { endpoint: '', key: '' }],
    ['an empty key', { endpoint: 'https://c.example/api/collect', key: '  ' }],
    ['an empty endpoint', { endpoint: ' ', key: KEY }],
    ['an endpoint that does not parse', { endpoint: 'not a url', key: KEY }],
    ['a plain http endpoint', { endpoint: 'http://c.example/api/collect', key: KEY }],
    ['another scheme', { endpoint: 'ftp://c.example/api/collect', key: KEY }],
    ['a user name in the endpoint', { endpoint: 'https://u@c.example/api/collect', key: KEY }],
    ['a password in the endpoint', { endpoint: 'https://u:p@c.example/api/collect', key: KEY }],
  ])('stays off with %s', (_name, settings) => {
    const client = fakeClient();
    expect(initAnalytics(settings, client)).toBe(false);
    expect(client.init).not.toHaveBeenCalled();
  });

  test('stays off inside the desktop shell', () => {
    globalThis.kestroveBridge = { invoke: vi.fn() };
    const client = fakeClient();
    expect(initAnalytics({ endpoint: 'https://c.example/api/collect', key: KEY }, client)).toBe(false);
    expect(client.init).not.toHaveBeenCalled();
  });

  test('stays off on a page not loaded over http(s)', () => {
    vi.stubGlobal('location', new URL('file:///opt/kestrove/index.html'));
    const client = fakeClient();
    expect(initAnalytics({ endpoint: 'https://c.example/api/collect', key: KEY }, client)).toBe(false);
    expect(client.init).not.toHaveBeenCalled();
  });
});

describe('trackView', () => {
  test('records a page view only when the view moves to another known path', () => {
    const client = fakeClient();
    trackView('library', client);
    expect(client.page).not.toHaveBeenCalled();
    trackView('storage', client);
    trackView('storage', client);
    trackView('nowhere', client);
    expect(client.page).toHaveBeenCalledTimes(1);
    trackView('library', client);
    expect(client.page).toHaveBeenCalledTimes(2);
  });
});

describe('with the real client', () => {
  test('views become page views whose records carry the view shown', async () => {
    const { createAnalyticsClient } = await import('./client.js');
    vi.stubGlobal('fetch', vi.fn(() => new Promise(() => {})));
    localStorage.clear();
    sessionStorage.clear();
    const client = createAnalyticsClient({ importWebVitals: async () => ({}) });
    expect(initAnalytics({ endpoint: 'https://c.example/api/collect', key: KEY }, client)).toBe(true);
    expect(client.queue.map((r) => [r.event, r.path])).toEqual([
      ['session_start', '/library'],
      ['page_view', '/library'],
    ]);
    trackView('storage', client);
    trackView('storage', client);
    client.track('custom');
    expect(client.queue.slice(2).map((r) => [r.event, r.path])).toEqual([
      ['page_view', '/storage'],
      ['custom', '/storage'],
    ]);
    client.destroy();
  });
});
