import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { classifyUserAgent, createAnalyticsClient, sanitizeProperties } from './client.js';

const CONFIG = { projectKey: 'kestrove', key: 'wk_test', endpoint: 'https://collect.example/api/collect' };

let fetchMock;
let responses;
let client;
let path;

function start(options = {}, deps = {}) {
  client = createAnalyticsClient({
    importWebVitals: async () => {
      throw new Error('not in tests');
    },
    ...deps,
  });
  client.init({ ...CONFIG, getPath: () => path, ...options });
  return client;
}

const posted = () => fetchMock.mock.calls.map(([, init]) => JSON.parse(init.body));
const names = (records) => records.map((r) => r.event);
const setNavigator = (key, value) => Object.defineProperty(navigator, key, { value, configurable: true });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-05-01T10:00:00.000Z'));
  localStorage.clear();
  sessionStorage.clear();
  path = '/library';
  responses = [];
  fetchMock = vi.fn(async () => ({ status: responses.length ? responses.shift() : 200 }));
  vi.stubGlobal('fetch', fetchMock);
  setNavigator('doNotTrack', undefined);
  setNavigator('globalPrivacyControl', undefined);
  setNavigator('sendBeacon', undefined);
});

afterEach(() => {
  client?.destroy();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('start and records', () => {
  test('a first visit records session_start then page_view and sends them in one batch after 5 s', async () => {
    start();
    expect(names(client.queue)).toEqual(['session_start', 'page_view']);
    const [sessionStart, pageView] = client.queue;
    expect(Object.keys(pageView)).toEqual([
      'id', 'event', 'sessionId', 'anonymousId', 'timestamp', 'properties', 'path', 'referrer',
      'deviceType', 'browser', 'operatingSystem',
    ]);
    expect(pageView).toMatchObject({
      path: '/library',
      referrer: '',
      timestamp: '2026-05-01T10:00:00.000Z',
      properties: { hostname: location.hostname, screen_width: screen.width, screen_height: screen.height },
    });
    expect(sessionStart.properties).toEqual({});
    expect(sessionStart.sessionId).toBe(pageView.sessionId);
    expect(localStorage.getItem('usage_anon_kestrove')).toBe(pageView.anonymousId);
    expect(JSON.parse(sessionStorage.getItem('usage_session_kestrove'))).toEqual({
      id: pageView.sessionId,
      at: Date.now(),
    });

    await vi.advanceTimersByTimeAsync(4999);
    expect(fetchMock).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe(CONFIG.endpoint);
    expect(init).toMatchObject({
      method: 'POST',
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
      credentials: 'omit',
      keepalive: true,
    });
    expect(init.signal).toBeInstanceOf(AbortSignal);
    expect(posted()[0]).toEqual({ projectKey: 'kestrove', key: 'wk_test', events: [sessionStart, pageView] });
    await vi.advanceTimersByTimeAsync(0);
    expect(client.queue).toEqual([]);
  });

  test('the stored identity and a recent session are continued; 30 idle minutes open a new session', async () => {
    localStorage.setItem('usage_anon_kestrove', 'anon-1');
    sessionStorage.setItem('usage_session_kestrove', JSON.stringify({ id: 'sess-1', at: Date.now() - 60000 }));
    start();
    expect(names(client.queue)).toEqual(['page_view']);
    expect(client.queue[0]).toMatchObject({ anonymousId: 'anon-1', sessionId: 'sess-1' });
    await vi.advanceTimersByTimeAsync(5000);
    vi.setSystemTime(Date.now() + 1800001);
    client.track('custom');
    expect(names(client.queue)).toEqual(['session_start', 'custom']);
    expect(client.queue[0].sessionId).not.toBe('sess-1');
    expect(client.queue[1].sessionId).toBe(client.queue[0].sessionId);
  });

  test('records carry the path of the view shown and the referrer without query', () => {
    Object.defineProperty(document, 'referrer', { value: 'https://ref.example/a/b?q=1#x', configurable: true });
    start();
    path = '/storage';
    client.track('custom', { durationMs: 12 });
    const record = client.queue.at(-1);
    expect(record).toMatchObject({ path: '/storage', referrer: 'https://ref.example/a/b', durationMs: 12 });
    Object.defineProperty(document, 'referrer', { value: '', configurable: true });
  });

  test.each([
    ['explicit duration', 5, {}, 5],
    ['capped at a day', 9e9, {}, 86400000],
    ['negative dropped', -1, {}, undefined],
    ['not finite dropped', Infinity, {}, undefined],
    ['durationMs property', undefined, { durationMs: 40 }, 40],
    ['none', undefined, {}, undefined],
  ])('duration: %s', (_name, duration, props, expected) => {
    start({ autoTrack: false });
    client.track('x', props, duration);
    expect(client.queue.at(-1).durationMs).toBe(expected);
  });

  test('a record over 16,000 bytes never reaches the queue', () => {
    start({ autoTrack: false });
    client.track('big', { a: 'é'.repeat(2000), b: 'é'.repeat(2000), c: 'é'.repeat(2000), d: 'é'.repeat(2000) });
    expect(names(client.queue)).toEqual(['session_start']);
  });

  test('the queue keeps at most 200 records, dropping the oldest', async () => {
    start({ autoTrack: false });
    fetchMock.mockImplementation(() => new Promise(() => {}));
    for (let i = 0; i < 210; i += 1) client.track(`e${i}`);
    expect(client.queue).toHaveLength(200);
    expect(client.queue[0].event).toBe('e10');
  });
});

describe('performance and errors', () => {
  test('page load is recorded 2 s after start when the page has loaded, then web-vitals reports', async () => {
    vi.spyOn(performance, 'getEntriesByType').mockReturnValue([{ loadEventEnd: 812.5 }]);
    const reporters = {};
    const vitals = Object.fromEntries(['onLCP', 'onCLS', 'onINP', 'onTTFB'].map((n) => [n, (cb) => (reporters[n] = cb)]));
    start({}, { importWebVitals: async () => vitals });
    await vi.advanceTimersByTimeAsync(1999);
    expect(names(client.queue)).not.toContain('performance');
    await vi.advanceTimersByTimeAsync(1);
    const load = client.queue.find((r) => r.event === 'performance');
    expect(load).toMatchObject({ properties: { metric: 'page_load', value: 812.5 }, durationMs: 812.5 });
    expect(Object.keys(reporters).sort()).toEqual(['onCLS', 'onINP', 'onLCP', 'onTTFB']);
    reporters.onLCP({ name: 'LCP', value: 1200, id: 'v5-1' });
    expect(client.queue.at(-1)).toMatchObject({
      event: 'performance',
      properties: { metric: 'LCP', value: 1200, metric_id: 'v5-1' },
      durationMs: 1200,
    });
  });

  test('no page-load record when the page has not finished loading; a web-vitals failure is ignored', async () => {
    vi.spyOn(performance, 'getEntriesByType').mockReturnValue([{ loadEventEnd: 0 }]);
    start();
    await vi.advanceTimersByTimeAsync(2000);
    expect(names(client.queue)).not.toContain('performance');
  });

  test.each([
    ['an error object', new TypeError('boom'), 'TypeError', 'boom'],
    ['a plain reason', 'nope', 'Error', 'Unhandled promise rejection'],
  ])('an unhandled rejection with %s is recorded', (_name, reason, name, message) => {
    start();
    const event = new Event('unhandledrejection');
    event.reason = reason;
    window.dispatchEvent(event);
    expect(client.queue.at(-1)).toMatchObject({ event: 'error', properties: { name, message } });
    expect(typeof client.queue.at(-1).properties.stack).toBe('string');
  });

  test('an uncaught error event with an error object is recorded, one without is not', () => {
    start();
    window.dispatchEvent(new ErrorEvent('error', { error: new RangeError('bad') }));
    window.dispatchEvent(new ErrorEvent('error', { message: 'script error' }));
    const errors = client.queue.filter((r) => r.event === 'error');
    expect(errors.map((r) => r.properties.name)).toEqual(['RangeError']);
  });
});

describe('sending', () => {
  test('25 quick events: the 20th posts the first 20, the other 5 follow 1 s after acceptance', async () => {
    sessionStorage.setItem('usage_session_kestrove', JSON.stringify({ id: 's', at: Date.now() }));
    start({ autoTrack: false });
    for (let i = 0; i < 25; i += 1) client.track(`e${i}`);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(names(posted()[0].events)).toEqual(Array.from({ length: 20 }, (_, i) => `e${i}`));
    await vi.advanceTimersByTimeAsync(999);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    expect(names(posted()[1].events)).toEqual(['e20', 'e21', 'e22', 'e23', 'e24']);
  });

  test('429 and 5xx keep the batch with growing delays up to 60 s; a 400 drops it and resets', async () => {
    responses = [429, 503, 500, 500, 500, 500, 500, 400];
    start({ autoTrack: false });
    client.track('x');
    await vi.advanceTimersByTimeAsync(5000);
    const delays = [2000, 4000, 8000, 16000, 32000, 60000, 60000];
    for (const delay of delays) {
      const calls = fetchMock.mock.calls.length;
      await vi.advanceTimersByTimeAsync(delay - 1);
      expect(fetchMock.mock.calls.length).toBe(calls);
      await vi.advanceTimersByTimeAsync(1);
      expect(fetchMock.mock.calls.length).toBe(calls + 1);
    }
    expect(client.queue).toEqual([]);
    client.track('y');
    await vi.advanceTimersByTimeAsync(5000);
    expect(fetchMock).toHaveBeenCalledTimes(9);
    await vi.advanceTimersByTimeAsync(120000);
    expect(fetchMock).toHaveBeenCalledTimes(9);
  });

  test('a network failure or the 8 s abort keeps the records for a retry', async () => {
    fetchMock.mockImplementationOnce(async () => {
      throw new TypeError('network');
    });
    fetchMock.mockImplementationOnce(
      (_url, init) =>
        new Promise((_resolve, reject) => init.signal.addEventListener('abort', () => reject(new Error('aborted')))),
    );
    start({ autoTrack: false });
    client.track('x');
    await vi.advanceTimersByTimeAsync(5000);
    await vi.advanceTimersByTimeAsync(2000);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(8000);
    expect(names(client.queue)).toEqual(['session_start', 'x']);
    await vi.advanceTimersByTimeAsync(4000);
    expect(fetchMock).toHaveBeenCalledTimes(3);
    expect(client.queue).toEqual([]);
  });

  test('a batch stops before 55,000 bytes of records', async () => {
    start({ autoTrack: false });
    fetchMock.mockImplementation(() => new Promise(() => {}));
    for (let i = 0; i < 5; i += 1) client.track('big', { text: 'x'.repeat(2048), list: Array(6).fill('y'.repeat(2048)) });
    await vi.advanceTimersByTimeAsync(5000);
    const sizes = posted()[0].events.map((r) => new TextEncoder().encode(JSON.stringify(r)).length);
    expect(sizes.reduce((a, b) => a + b, 0)).toBeLessThanOrEqual(55000);
    expect(posted()[0].events.length).toBeLessThan(6);
  });

  test('page hide records session_end and hands a batch to the beacon', async () => {
    const beacon = vi.fn(() => true);
    setNavigator('sendBeacon', beacon);
    start();
    window.dispatchEvent(new Event('pagehide'));
    expect(beacon).toHaveBeenCalledTimes(1);
    const [url, blob] = beacon.mock.calls[0];
    expect(url).toBe(CONFIG.endpoint);
    expect(blob.type).toBe('text/plain;charset=utf-8');
    expect(names(JSON.parse(await blob.text()).events)).toEqual(['session_start', 'page_view', 'session_end']);
    expect(client.queue).toEqual([]);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  test('a refused beacon falls back to a POST; hiding the page sends by beacon', async () => {
    const beacon = vi.fn(() => false);
    setNavigator('sendBeacon', beacon);
    start();
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    expect(beacon).toHaveBeenCalledTimes(1);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(fetchMock.mock.calls[0][1].keepalive).toBe(true);
  });
});

describe('switching off', () => {
  test.each([
    ['do-not-track "1"', () => setNavigator('doNotTrack', '1'), {}],
    ['Global Privacy Control', () => setNavigator('globalPrivacyControl', true), {}],
    ['enabled false', () => {}, { enabled: false }],
    ['an empty key', () => {}, { key: '' }],
  ])('%s: nothing is recorded, sent or stored', async (_name, arrange, options) => {
    arrange();
    start(options);
    client.track('x');
    await vi.advanceTimersByTimeAsync(10000);
    expect(client.isOn).toBe(false);
    expect(fetchMock).not.toHaveBeenCalled();
    expect(localStorage.length).toBe(0);
    expect(sessionStorage.length).toBe(0);
  });

  test('do-not-track "0" runs', () => {
    setNavigator('doNotTrack', '0');
    start();
    expect(client.isOn).toBe(true);
  });

  test('destroy cancels sends, discards the queue and restores the history functions', async () => {
    const push = history.pushState;
    start({ getPath: undefined });
    expect(history.pushState).not.toBe(push);
    history.pushState({}, '', '/elsewhere');
    expect(client.queue.at(-1)).toMatchObject({ event: 'page_view', path: '/elsewhere' });
    history.pushState({}, '', '/elsewhere');
    expect(client.queue.filter((r) => r.event === 'page_view')).toHaveLength(2);
    client.destroy();
    expect(history.pushState).toBe(push);
    expect(client.queue).toEqual([]);
    await vi.advanceTimersByTimeAsync(10000);
    expect(fetchMock).not.toHaveBeenCalled();
    history.replaceState({}, '', '/');
  });
});

describe('sanitising and classification', () => {
  const deep = { a: { b: { c: { d: { e: { f: 1 } } } } } };
  test.each([
    ['blocked names in any spelling', { 'Access-Token': 1, 'e-mail': 2, CREDIT_CARD: 3, user_email: 4, ok: 5 }, { user_email: 4, ok: 5 }],
    ['prototype keys', JSON.parse('{"__proto__": 1, "constructor": 2, "fine": 3}'), { fine: 3 }],
    ['a value six levels down becomes null', deep, { a: { b: { c: { d: { e: { f: null } } } } } }],
    ['five levels down stays', { a: { b: { c: { d: { e: 1 } } } } }, { a: { b: { c: { d: { e: 1 } } } } }],
    ['long text cut to 2,048', { t: 'x'.repeat(3000) }, { t: 'x'.repeat(2048) }],
    ['not finite numbers and absent values', { n: NaN, i: -Infinity, u: undefined, z: null, f: 1.5, b: false }, { n: null, i: null, u: null, z: null, f: 1.5, b: false }],
    ['lists keep 50 items', { l: Array.from({ length: 60 }, (_, i) => i) }, { l: Array.from({ length: 50 }, (_, i) => i) }],
    ['long keys cut to 120', { ['k'.repeat(130)]: 1 }, { ['k'.repeat(120)]: 1 }],
  ])('%s', (_name, input, expected) => {
    expect(sanitizeProperties(input)).toEqual(expected);
  });

  test('the 50-entry limit applies before dropping; configured names are blocked too', () => {
    const input = Object.fromEntries([['password', 1], ...Array.from({ length: 55 }, (_, i) => [`k${i}`, i])]);
    expect(Object.keys(sanitizeProperties(input))).toHaveLength(49);
    expect(sanitizeProperties({ 'Save-Slot': 1, other: 2 }, ['save_slot'])).toEqual({ other: 2 });
  });

  test.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36', 'desktop', 'Chrome', 'Linux'],
    ['Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0', 'desktop', 'Edge', 'Windows'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Mobile/15E148 Safari/604.1', 'tablet', 'Safari', 'iOS'],
    ['Mozilla/5.0 (Android 14; Mobile; rv:120.0) Gecko/120.0 Firefox/120.0', 'mobile', 'Firefox', 'Android'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15', 'desktop', 'Safari', 'macOS'],
    ['curl/8.0', 'desktop', 'Other', 'Other'],
  ])('%s', (ua, deviceType, browser, operatingSystem) => {
    expect(classifyUserAgent(ua)).toEqual({ deviceType, browser, operatingSystem });
  });
});
