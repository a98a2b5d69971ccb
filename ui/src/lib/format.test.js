import { describe, expect, it } from 'vitest';
import { formatAge, formatBytes, formatCount, formatDate, formatDayDate, formatTimeOfDay, localDay } from './format.js';

// ICU writes a narrow no-break space before AM/PM; compare with plain blanks.
const plain = (text) => text.replace(/[\u202f\u00a0]/g, ' ');

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.3 KB'], // exactly 1.25 goes up
    [1_048_575, '1024.0 KB'], // the unit is chosen before rounding
    [1_048_576, '1.0 MB'],
    [1_073_741_824, '1.0 GB'],
    [5_497_558_138_880, '5120.0 GB'], // nothing above GB
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('formatAge', () => {
  const now = Date.parse('2025-03-10T12:00:00Z');
  const ago = (ms) => new Date(now - ms).toISOString();
  const MIN = 60_000;
  it.each([
    ['no time', null, 'No snapshots yet'],
    ['an empty text', '', 'No snapshots yet'],
    ['30 seconds', ago(30_000), 'Just now'],
    ['a future time', ago(-5 * MIN), 'Just now'],
    ['59 minutes', ago(59 * MIN), '59m ago'],
    ['60 minutes', ago(60 * MIN), '1h ago'],
    ['1,439 minutes', ago(1439 * MIN), '23h ago'],
    ['1,440 minutes', ago(1440 * MIN), '1d ago'],
    ['47 hours', ago(47 * 60 * MIN), '1d ago'],
    ['RFC 3339 with offset', '2025-03-10T11:55:00+00:00', '5m ago'],
  ])('%s', (_, time, text) => {
    expect(formatAge(time, now)).toBe(text);
  });
});

describe('date forms in a fixed locale and time zone', () => {
  const time = '2025-03-03T14:05:09.250+00:00';
  it.each([
    ['en-US', 'UTC', 'Mar 3, 2:05 PM', '2:05 PM', 'Monday, Mar 3', '2025-03-03'],
    ['en-US', 'America/New_York', 'Mar 3, 9:05 AM', '9:05 AM', 'Monday, Mar 3', '2025-03-03'],
    ['en-US', 'Pacific/Kiritimati', 'Mar 4, 4:05 AM', '4:05 AM', 'Tuesday, Mar 4', '2025-03-04'],
    ['de-DE', 'Europe/Berlin', '3. März, 15:05', '15:05', 'Montag, 3. März', '2025-03-03'],
  ])('%s in %s', (locale, timeZone, date, timeOfDay, day, key) => {
    const zone = { locale, timeZone };
    expect(plain(formatDate(time, zone))).toBe(date);
    expect(plain(formatTimeOfDay(time, zone))).toBe(timeOfDay);
    expect(plain(formatDayDate(time, zone))).toBe(day);
    expect(localDay(time, zone)).toEqual({ key, year: key.slice(0, 4) });
  });

  it('writes neither the year nor seconds', () => {
    const text = formatDate('2031-11-20T08:07:59+00:00', { locale: 'en-US', timeZone: 'UTC' });
    expect(text).not.toMatch(/2031|59/);
  });
});

describe('formatCount', () => {
  it.each([
    ['en-US', 0, '0'],
    ['en-US', 1234567, '1,234,567'],
    ['de-DE', 1234567, '1.234.567'],
  ])('%s %d', (locale, count, text) => {
    expect(formatCount(count, locale)).toBe(text);
  });
});
