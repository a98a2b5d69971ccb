// How much room the library takes, how it divides among the games, what
// deduplication saved, and the library-wide verify and archive actions.
import { Archive, Folder, HardDrive, ShieldCheck, Sparkles, Upload } from 'lucide-react';
import { useDeferredValue, useMemo } from 'react';
import { useApp } from '../appContext.js';
import { spaceSaved, storageWeight } from '../lib/derive.js';
import { formatBytes } from '../lib/format.js';
import { gameColorAt } from '../lib/games.js';

// A legend of more games than this draws the first of them with the view
// and the rest in a drawing of its own just after, so that a long legend
// does not hold up the view's opening; the entries after come at the end of
// the same flow, leaving the first where they stand.
const LEGEND_FIRST = 100;

// Each game's colour and its whole name, in library order, however many
// games there are.
function Legend({ games }) {
  const first = useMemo(() => games.slice(0, LEGEND_FIRST), [games]);
  const shown = useDeferredValue(games, first);
  return (
    <div className="storage-legend" role="list">
      {shown.map(({ game, color }) => (
        <span key={game.id} role="listitem">
          <i style={{ background: color }} />
          {game.name}
        </span>
      ))}
    </div>
  );
}

export function StorageView() {
  const app = useApp();
  const { library } = app;
  // Worked out again for a new library only: the legend's late drawing
  // follows a new list of games.
  const games = useMemo(
    () =>
      library.games.map((game, index) => ({
        game,
        color: gameColorAt(index),
        weight: storageWeight(library.snapshots, game.id),
      })),
    [library],
  );
  return (
    <div className="storage-page">
      <section className="panel storage-overview">
        <div className="section-heading">
          <h2>
            <HardDrive size={18} aria-hidden="true" />
            Your snapshot vault
          </h2>
          <span className="badge">
            <span className="status-dot" />
            Local only
          </span>
        </div>
        <div className="storage-big">
          <strong>{formatBytes(library.storageBytes)}</strong>
          <span>on disk</span>
        </div>
        <div className="storage-visual">
          {games.map(({ game, color, weight }) => (
            <span key={game.id} title={game.name} style={{ flexGrow: weight, background: color }} />
          ))}
        </div>
        <Legend games={games} />
        <div className="storage-saving">
          <Sparkles size={20} aria-hidden="true" />
          <div>
            <strong>{formatBytes(spaceSaved(library))}</strong>
            {' you didn’t have to store.'}
            <br />
            Content deduplication and Zstandard compression do the heavy lifting.
          </div>
        </div>
        <div className="settings-row">
          <div>
            <strong>Snapshot storage directory</strong>
            <span className="mono">{library.storagePath}</span>
          </div>
          <Folder size={18} aria-hidden="true" />
        </div>
        <p className="small-print">
          Per-game storage is logical unique-file size. On-disk storage includes compression. Recovery directories
          beside your saves are kept separately after restores.
        </p>
      </section>
      <section className="panel">
        <h2>
          <ShieldCheck size={18} aria-hidden="true" />
          Trust, but verify.
        </h2>
        <p>
          Check every stored file against its content hash. Missing, corrupt, and orphaned blobs are reported.
          Questionable data is never automatically deleted.
        </p>
        <button type="button" className="button primary" disabled={app.busy} onClick={app.runVerification}>
          <ShieldCheck size={16} aria-hidden="true" />
          Verify snapshot library
        </button>
      </section>
      <section className="panel">
        <h2>Take your second chances with you.</h2>
        <p>Portable .kestrove archives include game history and verified file blobs. Importing never overwrites your live saves.</p>
        <div className="inline-actions">
          <button type="button" className="button" onClick={app.importFromArchive}>
            <Upload size={15} aria-hidden="true" />
            Import archive
          </button>
          <button type="button" className="button" onClick={() => app.navigate('timeline', library.games[0]?.id ?? null)}>
            <Archive size={15} aria-hidden="true" />
            Choose a game to export
          </button>
        </div>
      </section>
    </div>
  );
}
