// Usage analytics client: a visitor identity, an event queue, a property
// sanitiser and a batching transport. One instance (`analyticsClient`) exists
// for the page. No failure of the client ever reaches the interface.
import { randomUUID } from '../api/uuid.js';

export const SESSION_TIMEOUT_MS = 1800000;
export const MAX_QUEUE = 200;
export const BATCH_SIZE = 20;
export const MAX_BATCH_BYTES = 55000;
export const MAX_RECORD_BYTES = 16000;
export const DEFAULT_FLUSH_MS = 5000;
export const POST_TIMEOUT_MS = 8000;
export const PERFORMANCE_DELAY_MS = 2000;
export const MAX_DURATION_MS = 86400000;
const CONTENT_TYPE = 'text/plain;charset=UTF-8';

export const blockedPropertyNames = [
  'password',
  'passwd',
  'secret',
  'token',
  'access_token',
  'refresh_token',
  'authorization',
  'cookie',
  'email',
  'phone',
  'credit_card',
  'ssn',
];

const normalise = (name) => String(name).toLowerCase().replace(/[^a-z0-9]/g, '');
const FORBIDDEN_KEYS = new Set(['__proto__', 'constructor', 'prototype']);

export function sanitizeProperties(value, extraBlocked = [], depth = 0) {
  const blocked = new Set([...blockedPropertyNames, ...extraBlocked].map(normalise));
  const walk = (item, level) => {
    if (level > 5) return null;
    if (item === undefined || item === null) return null;
    if (Array.isArray(item)) return item.slice(0, 50).map((entry) => walk(entry, level + 1));
    if (typeof item === 'object') {
      const out = {};
      for (const [key, entry] of Object.entries(item).slice(0, 50)) {
        if (FORBIDDEN_KEYS.has(key) || blocked.has(normalise(key))) continue;
        out[key.slice(0, 120)] = walk(entry, level + 1);
      }
      return out;
    }
    if (typeof item === 'string') return item.slice(0, 2048);
    if (typeof item === 'number' && !Number.isFinite(item)) return null;
    return item;
  };
  return walk(value, depth);
}

const utf8Length = (text) => new TextEncoder().encode(text).length;

export function classifyUserAgent(ua = '') {
  const lower = ua.toLowerCase();
  const deviceType =
    lower.includes('ipad') || lower.includes('tablet')
      ? 'tablet'
      : lower.includes('mobi') || lower.includes('android')
        ? 'mobile'
        : 'desktop';
  const browser = ua.includes('Edg/')
    ? 'Edge'
    : ua.includes('Firefox/')
      ? 'Firefox'
      : ua.includes('Chrome/')
        ? 'Chrome'
        : ua.includes('Safari/')
          ? 'Safari'
          : 'Other';
  const operatingSystem =
    ua.includes('iPhone') || ua.includes('iPad')
      ? 'iOS'
      : ua.includes('Android')
        ? 'Android'
        : ua.includes('Windows')
          ? 'Windows'
          : ua.includes('Mac')
            ? 'macOS'
            : ua.includes('Linux')
              ? 'Linux'
              : 'Other';
  return { deviceType, browser, operatingSystem };
}

const loadWebVitals = () => import('web-vitals');

export function createAnalyticsClient({ importWebVitals = loadWebVitals } = {}) {
  let config = null;
  let on = false;
  let anonymousId = null;
  let userId = null;
  let session = null; // { id, at }
  let queue = [];
  let flushTimer = null;
  let performanceTimer = null;
  let inFlight = false;
  let failures = 0;
  let lastRoutePath = null;
  let cleanups = [];

  const anonKey = () => `usage_anon_${config.projectKey}`;
  const sessionKey = () => `usage_session_${config.projectKey}`;

  function currentPath() {
    const own = globalThis.location?.pathname || '/';
    let path = own;
    if (typeof config?.getPath === 'function') {
      try {
        path = config.getPath() || own;
      } catch {
        path = own;
      }
    }
    try {
      return new URL(path, globalThis.location.origin).pathname;
    } catch {
      return own;
    }
  }

  function referrer() {
    const ref = globalThis.document?.referrer;
    if (!ref) return '';
    try {
      const url = new URL(ref, globalThis.location.origin);
      return url.origin + url.pathname;
    } catch {
      return '';
    }
  }

  function saveSession() {
    try {
      globalThis.sessionStorage.setItem(sessionKey(), JSON.stringify(session));
    } catch {
      // A page without session storage opens a new session on each load.
    }
  }

  function sessionStep() {
    const now = Date.now();
    if (!session || now - session.at > SESSION_TIMEOUT_MS) {
      session = { id: randomUUID(), at: now };
      track('session_start');
    }
    session.at = now;
    saveSession();
    return session.id;
  }

  function cancelFlush() {
    if (flushTimer !== null) clearTimeout(flushTimer);
    flushTimer = null;
  }

  function scheduleFlush(delay) {
    if (!on || flushTimer !== null) return;
    const wait = delay ?? config.flushIntervalMs ?? DEFAULT_FLUSH_MS;
    flushTimer = setTimeout(() => {
      flushTimer = null;
      send(false);
    }, wait);
  }

  function track(event, properties = {}, duration) {
    if (!on) return;
    try {
      const sessionId = sessionStep();
      const record = {
        id: randomUUID(),
        event: String(event).slice(0, 120),
        sessionId,
        anonymousId,
      };
      if (userId !== null) record.userId = userId;
      record.timestamp = new Date().toISOString();
      record.properties = sanitizeProperties(properties ?? {}, config.blockedProperties ?? []);
      record.path = currentPath();
      record.referrer = referrer();
      Object.assign(record, classifyUserAgent(globalThis.navigator?.userAgent || ''));
      if (config.version !== undefined && config.version !== null) record.version = config.version;
      const d = duration !== undefined ? duration : properties?.durationMs;
      if (typeof d === 'number' && Number.isFinite(d) && d >= 0) record.durationMs = Math.min(d, MAX_DURATION_MS);
      if (utf8Length(JSON.stringify(record)) > MAX_RECORD_BYTES) return;
      queue.push(record);
      if (queue.length > MAX_QUEUE) queue.shift();
      if (queue.length >= BATCH_SIZE) send(false);
      else scheduleFlush();
    } catch {
      // A record that cannot be built is dropped without a trace.
    }
  }

  function nextBatch() {
    const batch = [];
    let bytes = 0;
    for (const record of queue.slice(0, BATCH_SIZE)) {
      const size = utf8Length(JSON.stringify(record));
      if (bytes + size > MAX_BATCH_BYTES) break;
      bytes += size;
      batch.push(record);
    }
    return batch;
  }

  function removeSent(batch) {
    const sent = new Set(batch.map((record) => record.id));
    queue = queue.filter((record) => !sent.has(record.id));
  }

  async function send(useBeacon) {
    if (!on || inFlight || queue.length === 0) return;
    cancelFlush();
    const batch = nextBatch();
    if (batch.length === 0) return;
    const body = JSON.stringify({ projectKey: config.projectKey, key: config.key, events: batch });
    if (useBeacon) {
      try {
        const blob = new Blob([body], { type: CONTENT_TYPE });
        if (globalThis.navigator?.sendBeacon?.(config.endpoint, blob)) {
          removeSent(batch);
          return;
        }
      } catch {
        // Fall back to a POST below.
      }
    }
    inFlight = true;
    const controller = typeof AbortController === 'function' ? new AbortController() : null;
    const abortTimer = setTimeout(() => controller?.abort(), POST_TIMEOUT_MS);
    try {
      const response = await globalThis.fetch(config.endpoint, {
        method: 'POST',
        headers: { 'Content-Type': CONTENT_TYPE },
        body,
        credentials: 'omit',
        keepalive: true,
        signal: controller?.signal,
      });
      const status = response.status;
      if ((status >= 200 && status <= 299) || (status >= 400 && status <= 499 && status !== 429)) {
        removeSent(batch);
        failures = 0;
      } else {
        failures += 1;
      }
    } catch {
      failures += 1;
    } finally {
      clearTimeout(abortTimer);
      inFlight = false;
      // The back-off delay replaces a send scheduled while the POST ran.
      if (on && queue.length > 0) {
        cancelFlush();
        scheduleFlush(Math.min(60000, 1000 * 2 ** Math.min(failures, 6)));
      }
    }
  }

  function recordError(err, properties = {}) {
    const name = err?.name ?? 'Error';
    const message = err?.message ?? String(err);
    const stack = typeof err?.stack === 'string' ? err.stack.slice(0, 2048) : null;
    track('error', { ...(properties ?? {}), name, message, stack });
  }

  function page() {
    if (!on) return;
    const props = {
      hostname: globalThis.location?.hostname ?? '',
      screen_width: globalThis.screen?.width,
      screen_height: globalThis.screen?.height,
    };
    try {
      const params = new URLSearchParams(globalThis.location?.search ?? '');
      for (const key of ['utm_source', 'utm_medium', 'utm_campaign', 'utm_content', 'utm_term']) {
        const value = params.get(key);
        if (value) props[key] = value.slice(0, 120);
      }
    } catch {
      // No query string to read.
    }
    track('page_view', props);
  }

  function addListener(target, type, handler) {
    target.addEventListener(type, handler);
    cleanups.push(() => target.removeEventListener(type, handler));
  }

  function watchRoutes() {
    const onRoute = () => {
      const path = currentPath();
      if (path !== lastRoutePath) {
        lastRoutePath = path;
        page();
      }
    };
    const history = globalThis.history;
    for (const name of ['pushState', 'replaceState']) {
      const original = history[name];
      const wrapped = function wrappedHistory(...args) {
        const result = original.apply(this, args);
        onRoute();
        return result;
      };
      history[name] = wrapped;
      cleanups.push(() => {
        if (history[name] === wrapped) history[name] = original;
      });
    }
    addListener(globalThis, 'popstate', onRoute);
    if (typeof config.getPath === 'function') addListener(globalThis, 'hashchange', onRoute);
  }

  function startPerformance() {
    performanceTimer = setTimeout(async () => {
      performanceTimer = null;
      if (!on) return;
      try {
        const entry = globalThis.performance?.getEntriesByType?.('navigation')?.[0];
        if (entry && entry.loadEventEnd !== 0) {
          const value = entry.loadEventEnd;
          track('performance', { metric: 'page_load', value }, value);
        }
      } catch {
        // No navigation timing in this browser.
      }
      try {
        const vitals = await importWebVitals();
        if (!on) return;
        const report = (metric) =>
          track('performance', { metric: metric.name, value: metric.value, metric_id: metric.id }, metric.value);
        vitals.onLCP(report);
        vitals.onCLS(report);
        vitals.onINP(report);
        vitals.onTTFB(report);
      } catch {
        // web-vitals unavailable: no responsiveness figures.
      }
    }, PERFORMANCE_DELAY_MS);
  }

  function destroy() {
    on = false;
    cancelFlush();
    if (performanceTimer !== null) clearTimeout(performanceTimer);
    performanceTimer = null;
    for (const cleanup of cleanups.reverse()) {
      try {
        cleanup();
      } catch {
        // Keep tearing down the rest.
      }
    }
    cleanups = [];
    queue = [];
    inFlight = false;
  }

  function init(options) {
    destroy();
    config = { endpoint: '/api/collect', respectDoNotTrack: true, ...options };
    if (config.enabled === false) return;
    if (config.respectDoNotTrack !== false) {
      const nav = globalThis.navigator;
      // Do Not Track, and its successor Global Privacy Control.
      if (nav?.doNotTrack === '1' || nav?.globalPrivacyControl === true) return;
    }
    if (!config.projectKey || !config.key) return;
    try {
      anonymousId = randomUUID();
      userId = null;
      session = null;
      try {
        const stored = globalThis.localStorage.getItem(anonKey());
        if (stored) anonymousId = stored;
        globalThis.localStorage.setItem(anonKey(), anonymousId);
      } catch {
        // No local storage: a new anonymous id for each page load.
      }
      try {
        const saved = JSON.parse(globalThis.sessionStorage.getItem(sessionKey()));
        if (saved && typeof saved === 'object' && typeof saved.id === 'string' && typeof saved.at === 'number') {
          session = { id: saved.id, at: saved.at };
        }
      } catch {
        // No usable session: the next event opens one.
      }
      on = true;
      if (config.autoTrack !== false) {
        lastRoutePath = currentPath();
        page();
        watchRoutes();
        startPerformance();
        addListener(globalThis, 'error', (event) => {
          if (event?.error) recordError(event.error);
        });
        addListener(globalThis, 'unhandledrejection', (event) => {
          const reason = event?.reason;
          recordError(reason instanceof Error ? reason : new Error('Unhandled promise rejection'));
        });
      }
      addListener(globalThis.document, 'visibilitychange', () => {
        if (globalThis.document.visibilityState === 'hidden') send(true);
      });
      addListener(globalThis, 'pagehide', () => {
        track('session_end');
        send(true);
      });
    } catch {
      destroy();
    }
  }

  return {
    init,
    track,
    page,
    flush: () => send(false),
    destroy,
    identify(id) {
      if (!on) return;
      userId = String(id).slice(0, 128);
      track('identify');
    },
    reset() {
      userId = null;
      if (!on) return;
      anonymousId = randomUUID();
      try {
        globalThis.localStorage.setItem(anonKey(), anonymousId);
      } catch {
        // Ignored like every storage failure.
      }
      session = null;
    },
    timing(name, value) {
      track('performance', { metric: name, value }, value);
    },
    error: recordError,
    // For tests: the unsent records, oldest first.
    get queue() {
      return queue.slice();
    },
    get isOn() {
      return on;
    },
  };
}

export const analyticsClient = createAnalyticsClient();
