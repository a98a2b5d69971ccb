import { describe, expect, it } from 'vitest';
import { formatAge, formatDate, localDay } from './format.js';
import { readTime } from './time.js';

// The instant of a date in UTC, built without Date.parse and without the
// two-digit-year rule of Date.UTC.
function utc(year, month, day, hour = 0, minute = 0, second = 0, ms = 0) {
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day);
  date.setUTCHours(hour, minute, second, ms);
  return date.getTime();
}

describe('readTime', () => {
  it.each([
    ['a time without fraction', '2025-03-03T14:05:09+00:00', utc(2025, 3, 3, 14, 5, 9)],
    ['milliseconds', '2025-03-03T14:05:09.250+00:00', utc(2025, 3, 3, 14, 5, 9, 250)],
    ['microseconds', '2025-03-03T14:05:09.000001+00:00', utc(2025, 3, 3, 14, 5, 9, 0)],
    ['nanoseconds, dropped below the millisecond', '2025-03-03T14:05:09.123456789+00:00', utc(2025, 3, 3, 14, 5, 9, 123)],
    ['the last nanosecond of a day', '2025-12-31T23:59:59.999999999+00:00', utc(2025, 12, 31, 23, 59, 59, 999)],
    ['one fraction digit', '2025-03-03T14:05:09.5Z', utc(2025, 3, 3, 14, 5, 9, 500)],
    ['more than nine fraction digits', '2025-03-03T14:05:09.1234567891Z', utc(2025, 3, 3, 14, 5, 9, 123)],
    ['Z', '2025-03-03T14:05:09Z', utc(2025, 3, 3, 14, 5, 9)],
    ['lower-case t and z', '2025-03-03t14:05:09z', utc(2025, 3, 3, 14, 5, 9)],
    ['a blank between date and time', '2025-03-03 14:05:09Z', utc(2025, 3, 3, 14, 5, 9)],
    ['a positive offset', '2025-03-03T15:35:09+01:30', utc(2025, 3, 3, 14, 5, 9)],
    ['a negative offset across midnight', '2025-03-02T23:05:09-15:00', utc(2025, 3, 3, 14, 5, 9)],
    ['the epoch', '1970-01-01T00:00:00+00:00', 0],
    ['before the epoch', '1969-12-31T23:59:59.999+00:00', -1],
    ['29 February of a leap year', '2024-02-29T12:00:00+00:00', utc(2024, 2, 29, 12)],
    ['29 February of 2000', '2000-02-29T00:00:00Z', utc(2000, 2, 29)],
    ['a leap second, as the last moment before it', '2016-12-31T23:59:60+00:00', utc(2016, 12, 31, 23, 59, 59, 999)],
    ['year 0', '0000-01-01T00:00:00+00:00', utc(0, 1, 1)],
    ['29 February of year 0', '0000-02-29T00:00:00+00:00', utc(0, 2, 29)],
    ['year 99 (not 1999)', '0099-06-15T08:00:00+00:00', utc(99, 6, 15, 8)],
    ['year -1 with a fraction', '-0001-12-31T23:59:59.5+00:00', utc(-1, 12, 31, 23, 59, 59, 500)],
    ['year -1 is the day before year 0', '-0001-12-31T00:00:00+00:00', utc(0, 1, 1) - 86_400_000],
    ['year -4 is a leap year', '-0004-02-29T00:00:00+00:00', utc(-4, 2, 29)],
    ['year -10000', '-10000-01-01T00:00:00+00:00', utc(-10000, 1, 1)],
    ['the last instant of 9999', '9999-12-31T23:59:59.999999999+00:00', utc(9999, 12, 31, 23, 59, 59, 999)],
    ['the first instant of 10000', '+10000-01-01T00:00:00+00:00', utc(10000, 1, 1)],
    ['year 10000 with Z', '+10000-01-01T00:00:00Z', utc(10000, 1, 1)],
    ['a six-digit year as toISOString writes it', '+010000-01-01T00:00:00.000Z', utc(10000, 1, 1)],
    ['the last day a Date holds', '+275760-09-13T00:00:00+00:00', 8.64e15],
    ['the first day a Date holds', '-271821-04-20T00:00:00+00:00', -8.64e15],
  ])('%s: %s', (_, text, ms) => {
    expect(readTime(text).getTime()).toBe(ms);
  });

  it('gives the instant Date.parse gives for the texts both read', () => {
    for (const text of [
      '2025-03-03T14:05:09.250+00:00',
      '2025-03-03T14:05:09Z',
      '1999-12-31T23:59:59.999-05:00',
      '0000-01-01T00:00:00Z',
      '+010000-01-01T00:00:00Z',
      '-000001-12-31T23:59:59.5Z',
    ]) {
      expect(readTime(text).getTime()).toBe(Date.parse(text));
    }
  });

  it('reads back what toISOString writes, also outside years 0 to 9999', () => {
    for (const ms of [0, -1, utc(2025, 3, 3, 14, 5, 9, 7), utc(-1, 12, 31, 23, 59, 59, 500), utc(10000, 1, 1), -8.64e15, 8.64e15]) {
      expect(readTime(new Date(ms).toISOString()).getTime()).toBe(ms);
    }
  });

  it.each([
    ['an empty text', ''],
    ['a date alone', '2025-03-03'],
    ['no offset', '2025-03-03T14:05:09'],
    ['a fraction point without digits', '2025-03-03T14:05:09.Z'],
    ['a year of three digits', '202-03-03T14:05:09Z'],
    ['an unsigned year of five digits', '10000-01-01T00:00:00Z'],
    ['a signed year of three digits', '-001-01-01T00:00:00Z'],
    ['month 13', '2025-13-01T00:00:00Z'],
    ['month 0', '2025-00-01T00:00:00Z'],
    ['day 0', '2025-03-00T00:00:00Z'],
    ['31 April', '2025-04-31T00:00:00Z'],
    ['29 February of a common year', '2025-02-29T00:00:00Z'],
    ['29 February of 1900', '1900-02-29T00:00:00Z'],
    ['hour 24', '2025-03-03T24:00:00Z'],
    ['minute 60', '2025-03-03T14:60:00Z'],
    ['second 61', '2025-03-03T14:05:61Z'],
    ['an offset of 24 hours', '2025-03-03T14:05:09+24:00'],
    ['an offset without colon', '2025-03-03T14:05:09+0100'],
    ['trailing text', '2025-03-03T14:05:09Z '],
    ['a year beyond what a Date holds', '+275760-09-13T00:00:00.001Z'],
    ['a year of twelve digits', '+100000000000-01-01T00:00:00+00:00'],
    ['words', 'March 3, 2025'],
  ])('refuses %s', (_, text) => {
    expect(Number.isNaN(readTime(text).getTime())).toBe(true);
  });

  it.each([
    ['null', null],
    ['undefined', undefined],
    ['an object', {}],
  ])('gives an invalid Date for %s', (_, value) => {
    expect(Number.isNaN(readTime(value).getTime())).toBe(true);
  });

  it('passes a Date or a millisecond count through', () => {
    const date = new Date(utc(2025, 3, 3));
    expect(readTime(date)).toBe(date);
    expect(readTime(date.getTime()).getTime()).toBe(date.getTime());
  });
});

describe('times outside years 0 to 9999 in the formatted forms', () => {
  const zone = { locale: 'en-US', timeZone: 'UTC' };
  const plain = (text) => text.replace(/[\u202f\u00a0]/g, ' ');

  it.each([
    ['+10000-01-01T00:00:00+00:00', 'Jan 1, 12:00 AM'],
    ['-0001-12-31T23:59:59.5+00:00', 'Dec 31, 11:59 PM'],
    ['2025-03-03T14:05:09.123456789+00:00', 'Mar 3, 2:05 PM'],
  ])('formatDate of %s', (text, shown) => {
    expect(plain(formatDate(text, zone))).toBe(shown);
  });

  it('counts the age of a time written with nine fraction digits', () => {
    const now = utc(2025, 3, 10, 12);
    expect(formatAge('2025-03-10T11:55:00.000000001+00:00', now)).toBe('5m ago');
  });

  // The year shown in a day header is the year of the time text: year 0 is
  // the year before 1 and -1 the one before 0, never an era's count.
  it.each([
    ['+10000-01-01T00:00:00+00:00', zone, '10000-01-01', '10000'],
    ['0099-06-15T08:00:00+00:00', zone, '0099-06-15', '99'],
    ['0001-01-01T00:00:00+00:00', zone, '0001-01-01', '1'],
    ['0000-12-31T23:59:59+00:00', zone, '0000-12-31', '0'],
    ['0000-01-01T00:00:00+00:00', zone, '0000-01-01', '0'],
    ['-0001-12-31T23:59:59.5+00:00', zone, '-0001-12-31', '-1'],
    ['-0001-01-01T00:00:00+00:00', zone, '-0001-01-01', '-1'],
    ['-10000-03-01T00:00:00+00:00', zone, '-10000-03-01', '-10000'],
    // West of UTC the first hours of year 1 still lie in year 0.
    ['0001-01-01T03:00:00+00:00', { locale: 'en-US', timeZone: 'America/New_York' }, '0000-12-31', '0'],
  ])('places %s on its own day', (text, where, key, year) => {
    expect(localDay(text, where)).toEqual({ key, year });
  });
});
