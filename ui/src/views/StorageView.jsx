// How much room the library takes, how it divides among the games, what
// deduplication saved, and the library-wide verify and archive actions.
import { Archive, Folder, HardDrive, ShieldCheck, Sparkles, Upload } from 'lucide-react';
import { useMemo } from 'react';
import { useApp } from '../appContext.js';
import { useLegendLines } from '../components/legendLines.js';
import { spaceSaved, storageWeight } from '../lib/derive.js';
import { formatBytes } from '../lib/format.js';
import { gameColorAt } from '../lib/games.js';

// Each game's colour and its whole name, in library order, however many
// games there are. A legend of many games draws only its lines near the
// window (legendLines.js), each entry with its place in the list.
function Legend({ games }) {
  const names = useMemo(() => games.map(({ game }) => game.name), [games]);
  const { ref, windowed, first, end, before, after } = useLegendLines(names);
  const entries = [];
  for (let index = first; index < end; index += 1) {
    const { game, color } = games[index];
    entries.push(
      <span
        key={game.id}
        role="listitem"
        aria-posinset={windowed ? index + 1 : undefined}
        aria-setsize={windowed ? games.length : undefined}
      >
        <i style={{ background: color }} />
        {game.name}
      </span>,
    );
  }
  // The lines left out stand in as room, each run on a line of its own.
  const standIn = (height) => <div aria-hidden="true" style={{ flexBasis: '100%', height }} />;
  return (
    <div ref={ref} className="storage-legend" role="list" style={windowed ? { overflowAnchor: 'none' } : undefined}>
      {before > 0 && standIn(before)}
      {entries}
      {after > 0 && standIn(after)}
    </div>
  );
}

export function StorageView() {
  const app = useApp();
  const { library } = app;
  // Worked out again for a new library only.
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
