import { Gamepad2 } from 'lucide-react';
import { knownGameBySteamAppId } from '../lib/games.js';

// The cover of a known game (by Steam app id only), else a placeholder.
export function GameCover({ game, small = false }) {
  const known = knownGameBySteamAppId(game?.steamAppId);
  if (known) {
    return (
      <img
        className={small ? 'game-icon' : 'game-cover'}
        src={`/covers/${known.steamAppId}.jpg`}
        alt={small ? '' : `${game.name} cover art`}
      />
    );
  }
  return (
    <div className={small ? 'game-icon placeholder' : 'game-cover placeholder'}>
      <Gamepad2 size={small ? 16 : 42} aria-hidden="true" />
    </div>
  );
}
