// Text forms of byte counts, ages and times. Every function is pure: the
// clock, locale and time zone can be passed in, and default to the user's.

import { readTime } from './time.js';

const UNITS = ['B', 'KB', 'MB', 'GB'];

export function formatBytes(bytes) {
  const value = Number(bytes) || 0;
  if (value === 0) return '0 B';
  // The unit is chosen before rounding, so 1,048,575 B reads "1024.0 KB".
  let unit = 0;
  while (unit < UNITS.length - 1 && value >= 1024 ** (unit + 1)) unit += 1;
  if (unit === 0) return `${Math.round(value)} B`;
  // toFixed works on the exact binary value and rounds ties up, so a count
  // that lands exactly on a twentieth (1,280 B = 1.25 KB) goes to 1.3.
  return `${(value / 1024 ** unit).toFixed(1)} ${UNITS[unit]}`;
}

const MINUTE = 60_000;

// How long ago `time` was, against `now` (milliseconds since the epoch).
export function formatAge(time, now = Date.now()) {
  if (time === null || time === undefined || time === '') return 'No snapshots yet';
  const at = readTime(time).getTime();
  if (Number.isNaN(at)) return 'No snapshots yet';
  const minutes = Math.max(0, Math.floor((now - at) / MINUTE));
  if (minutes < 1) return 'Just now';
  if (minutes < 60) return `${minutes}m ago`;
  if (minutes < 1440) return `${Math.floor(minutes / 60)}h ago`;
  return `${Math.floor(minutes / 1440)}d ago`;
}

const formatters = new Map();

function formatter(options, { locale, timeZone } = {}) {
  const key = JSON.stringify([options, locale ?? null, timeZone ?? null]);
  let found = formatters.get(key);
  if (!found) {
    found = new Intl.DateTimeFormat(locale, timeZone ? { ...options, timeZone } : options);
    formatters.set(key, found);
  }
  return found;
}

function asDate(time) {
  const date = readTime(time);
  return Number.isNaN(date.getTime()) ? null : date;
}

// Abbreviated month, day, hour and two-digit minute: "Mar 5, 3:07 PM".
export function formatDate(time, zone) {
  const date = asDate(time);
  if (!date) return String(time ?? '');
  return formatter({ month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' }, zone).format(date);
}

// Hour and two-digit minute: "9:05 AM".
export function formatTimeOfDay(time, zone) {
  const date = asDate(time);
  if (!date) return '';
  return formatter({ hour: 'numeric', minute: '2-digit' }, zone).format(date);
}

// Long weekday, short month and day: "Monday, Mar 3".
export function formatDayDate(time, zone) {
  const date = asDate(time);
  if (!date) return '';
  return formatter({ weekday: 'long', month: 'short', day: 'numeric' }, zone).format(date);
}

// The local calendar date of a time as { key: "2025-03-03", year: "2025" }.
// The year is the time text's own count, in which year 0 comes before year 1
// and -1 before 0; the formatter counts years in eras ("1 BC" for year 0,
// "2 BC" for -1), so its year is turned back. The key writes the year with
// at least four digits and its sign, as the time texts do, so that every day
// has a key of its own.
// Worked out once per time text in the page's own zone: a history lists
// hundreds of snapshots, and each view of it asks again.
const localDays = new Map();

export function localDay(time, zone) {
  const own = zone === undefined && typeof time === 'string';
  const kept = own ? localDays.get(time) : undefined;
  if (kept) return kept;
  const day = dayOf(time, zone);
  if (own) {
    if (localDays.size >= 20000) localDays.clear();
    localDays.set(time, Object.freeze(day));
  }
  return day;
}

function dayOf(time, zone) {
  const date = asDate(time);
  if (!date) return { key: '', year: '' };
  const parts = formatter(
    { era: 'short', year: 'numeric', month: '2-digit', day: '2-digit', calendar: 'gregory' },
    { timeZone: zone?.timeZone, locale: 'en-US' },
  ).formatToParts(date);
  const part = (type) => parts.find((p) => p.type === type)?.value ?? '';
  const count = Number(part('year'));
  const year = part('era') === 'BC' ? 1 - count : count;
  const digits = String(Math.abs(year)).padStart(4, '0');
  return { key: `${year < 0 ? '-' : ''}${digits}-${part('month')}-${part('day')}`, year: String(year) };
}

// Whole number with the locale's digit grouping.
export function formatCount(count, locale) {
  return new Intl.NumberFormat(locale).format(count);
}
