import { describe, expect, it } from 'vitest';
import { gameColorAt, gameTone, kindLabel, knownGameBySteamAppId, knownGames, retentionChoices, watchStatus } from './games.js';

describe('known games table', () => {
  it('holds the six games in order and is found by Steam app id only', () => {
    expect(knownGames.map((g) => g.steamAppId)).toEqual(['1086940', '1245620', '413150', '367520', '1091500', '1145360']);
    expect(knownGameBySteamAppId('1145360').name).toBe('Hades');
    expect(knownGameBySteamAppId(null)).toBeUndefined();
    expect(knownGameBySteamAppId('Hades')).toBeUndefined();
  });

  it('colours by position, the seventh game like the first', () => {
    expect([0, 5, 6, 13].map(gameColorAt)).toEqual(['#ba9566', '#c67c6b', '#ba9566', '#bbaf72']);
  });
});

describe('retentionChoices', () => {
  it('lists the five policies in menu order', () => {
    expect(retentionChoices.map((c) => [c.value, c.label])).toEqual([
      ['100', 'Last 100 snapshots'],
      ['7d', 'Last 7 days'],
      ['30d', 'Last 30 days'],
      ['smart', 'Smart retention'],
      ['unlimited', 'Unlimited'],
    ]);
  });
});

describe('kindLabel', () => {
  it.each([
    ['panic', 'Panic save'],
    ['safety', 'Safety checkpoint'],
    ['manual', 'Manual checkpoint'],
    ['automatic', 'Automatic snapshot'],
    ['something-new', 'Automatic snapshot'],
    [undefined, 'Automatic snapshot'],
  ])('%s reads %s', (kind, label) => {
    expect(kindLabel({ kind })).toBe(label);
  });
});

describe('watchStatus and tone', () => {
  const now = Date.parse('2025-03-10T12:00:00Z');
  const ago = (ms) => new Date(now - ms).toISOString();
  const DAY = 86_400_000;
  it.each([
    ['paused with an error', { watching: false, error: 'Save directory unavailable' }, 'Needs attention', 'red'],
    ['watched with an error', { watching: true, error: 'x', lastActivity: ago(1000) }, 'Needs attention', 'red'],
    ['empty error text', { watching: true, error: '', lastActivity: null }, 'Watching', ''],
    ['3 days and 1 minute quiet', { watching: true, error: null, lastActivity: ago(3 * DAY + 60_000) }, 'No recent activity', ''],
    ['exactly 3 days quiet', { watching: true, error: null, lastActivity: ago(3 * DAY) }, 'Watching', ''],
    ['never captured', { watching: true, error: null, lastActivity: null }, 'Watching', ''],
    ['paused and quiet', { watching: false, error: null, lastActivity: ago(9 * DAY) }, 'Paused', 'muted'],
  ])('%s', (_, game, status, tone) => {
    expect(watchStatus(game, now)).toBe(status);
    expect(gameTone(game)).toBe(tone);
  });
});
