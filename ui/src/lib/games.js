// The games the interface knows by name, the retention menu and the texts
// that describe snapshot kinds and game states.

import { knownGames } from './knownGames.js';
import { readTime } from './time.js';

export { knownGames };

export function knownGameBySteamAppId(steamAppId) {
  if (steamAppId === null || steamAppId === undefined || steamAppId === '') return undefined;
  return knownGames.find((entry) => entry.steamAppId === steamAppId);
}

// Colour of the game at `index` in the library's games list: by position,
// not by identity, so the seventh game takes the first colour again.
export function gameColorAt(index) {
  return knownGames[index % knownGames.length].color;
}

export const retentionChoices = Object.freeze([
  { value: '100', label: 'Last 100 snapshots' },
  { value: '7d', label: 'Last 7 days' },
  { value: '30d', label: 'Last 30 days' },
  { value: 'smart', label: 'Smart retention' },
  { value: 'unlimited', label: 'Unlimited' },
]);

const KIND_LABELS = {
  panic: 'Panic save',
  safety: 'Safety checkpoint',
  manual: 'Manual checkpoint',
};

// Any kind other than the three named ones is drawn as automatic.
export function kindKey(snapshot) {
  const kind = snapshot?.kind;
  return Object.hasOwn(KIND_LABELS, kind) ? kind : 'automatic';
}

export function kindLabel(snapshot) {
  return KIND_LABELS[kindKey(snapshot)] ?? 'Automatic snapshot';
}

export function hasError(game) {
  return typeof game?.error === 'string' && game.error !== '';
}

const QUIET_AFTER_MS = 3 * 24 * 60 * 60 * 1000;

export function watchStatus(game, now = Date.now()) {
  if (hasError(game)) return 'Needs attention';
  if (!game.watching) return 'Paused';
  if (game.lastActivity) {
    const at = readTime(game.lastActivity).getTime();
    if (!Number.isNaN(at) && now - at > QUIET_AFTER_MS) return 'No recent activity';
  }
  return 'Watching';
}

// Status class shared by dots and status lines: red for an error, nothing
// for a watched game, muted for a paused one.
export function gameTone(game) {
  if (hasError(game)) return 'red';
  return game.watching ? '' : 'muted';
}
