// Reads the time texts of the library records into instants.
//
// The backend writes RFC 3339 texts in UTC: "2025-03-03T14:05:09.25+00:00",
// a fraction of up to nine digits only when there is one, and a year outside
// 0 to 9999 as a sign and at least four digits ("+10000-01-01T00:00:00+00:00",
// "-0001-12-31T23:59:59.5+00:00"). Date.parse reads signed years only with
// six digits and leaves the fraction to each engine, so those texts would show
// as invalid dates; this reader takes them all, with "Z" or any "+HH:MM" /
// "-HH:MM" offset, and also the six-digit years that toISOString writes.

const TIME_TEXT =
  /^([+-]\d{4,}|\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:[Zz]|([+-])(\d{2}):(\d{2}))$/;

const DAY_MS = 86_400_000;
const MONTH_DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

function isLeap(year) {
  return year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, year 0
// being 1 BC; exact for every year a Date can hold.
function daysFromCivil(year, month, day) {
  const y = month <= 2 ? year - 1 : year;
  const era = Math.floor(y / 400);
  const yearOfEra = y - era * 400;
  const dayOfYear = Math.floor((153 * ((month + 9) % 12) + 2) / 5) + day - 1;
  const dayOfEra = yearOfEra * 365 + Math.floor(yearOfEra / 4) - Math.floor(yearOfEra / 100) + dayOfYear;
  return era * 146_097 + dayOfEra - 719_468;
}

function invalid() {
  return new Date(Number.NaN);
}

// The instant of a time text as a Date, to the millisecond (further fraction
// digits are dropped, as they are below what a Date holds). A Date or a
// millisecond count passes through. Anything else, a text that is not such a
// time, or an instant a Date cannot hold gives an invalid Date.
export function readTime(value) {
  if (value instanceof Date) return value;
  if (typeof value === 'number') return new Date(value);
  if (typeof value !== 'string') return invalid();
  const match = TIME_TEXT.exec(value);
  if (!match) return invalid();
  const [, yearText, monthText, dayText, hourText, minuteText, secondText, fraction, sign, offsetHours, offsetMinutes] =
    match;
  const year = Number(yearText);
  const month = Number(monthText);
  const day = Number(dayText);
  const hour = Number(hourText);
  let second = Number(secondText);
  const minute = Number(minuteText);
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return invalid();
  const monthDays = month === 2 && isLeap(year) ? 29 : MONTH_DAYS[month - 1];
  if (day < 1 || day > monthDays) return invalid();
  let ms = fraction ? Number(fraction.slice(0, 3).padEnd(3, '0')) : 0;
  // A leap second counts as the last moment of the second before it, as the
  // backend reads it.
  if (second === 60) {
    second = 59;
    ms = 999;
  }
  let offset = 0;
  if (sign) {
    const hours = Number(offsetHours);
    const minutes = Number(offsetMinutes);
    if (hours > 23 || minutes > 59) return invalid();
    offset = (hours * 60 + minutes) * 60_000 * (sign === '-' ? -1 : 1);
  }
  const time =
    daysFromCivil(year, month, day) * DAY_MS + ((hour * 60 + minute) * 60 + second) * 1000 + ms - offset;
  // The Date constructor turns an instant beyond its range into NaN.
  return new Date(time);
}
