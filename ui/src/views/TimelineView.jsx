// Snapshot history of all games or one game, grouped by day and play
// session, with filters, comparison and the snapshot inspector. The
// favorites view is the same screen limited to favourite or protected
// snapshots.
import {
  ArrowDownToLine, File, Gamepad2, GitBranch, History, LockKeyhole, Pause, Play, Plus, RotateCcw, ShieldCheck,
  Star, TriangleAlert, X,
} from 'lucide-react';
import { memo, useCallback, useMemo, useRef } from 'react';
import { useApp } from '../appContext.js';
import { GameCover } from '../components/GameCover.jsx';
import { drawPieces, usePageWindow, WindowedList } from '../components/Windowed.jsx';
import { kindIcon } from '../components/kindIcon.jsx';
import { findById, timelineRows, toggleCompare, visibleSnapshots } from '../lib/derive.js';
import { formatAge, formatBytes, formatDate, formatDayDate, formatTimeOfDay, localDay } from '../lib/format.js';
import { hasError, kindKey, kindLabel, retentionChoices, watchStatus } from '../lib/games.js';

const FILTERS = [
  ['all', 'All snapshots'],
  ['automatic', 'Automatic'],
  ['manual', 'Manual'],
  ['panic', 'Panic saves'],
  ['favorites', 'Favorites'],
];

function DetailBar({ game, now }) {
  const app = useApp();
  const openFolderDialog = () => {
    app.setFolderPath(game.path);
    app.setDialog('folder');
  };
  return (
    <>
      {hasError(game) && (
        <div className="error-banner" role="alert">
          <TriangleAlert size={16} aria-hidden="true" />
          <span>{game.error}</span>
          <button type="button" className="button small" onClick={openFolderDialog}>
            Fix save folder
          </button>
        </div>
      )}
      <div className="game-detail-bar">
        <GameCover game={game} small />
        <div>
          <div>
            <span>Save files: </span>
            <span className="mono" title={game.path}>{game.path}</span>
            <button type="button" className="button small" onClick={openFolderDialog}>
              Change save folder
            </button>
          </div>
          <div className="detail-health">
            <span className={game.watching ? 'status-dot' : 'status-dot muted'} />
            {watchStatus(game, now)}
            {game.running ? ' · Game is running' : ''}
          </div>
        </div>
        <button
          type="button"
          className="button small"
          onClick={() => app.startAction('monitoring', { gameId: game.id, watching: !game.watching })}
        >
          {game.watching ? <Pause size={14} aria-hidden="true" /> : <Play size={14} aria-hidden="true" />}
          {game.watching ? ' Pause' : ' Resume'}
        </button>
        <select
          aria-label="Game retention policy"
          value={game.retention}
          onChange={(event) =>
            app.startAction(
              'retention',
              { gameId: game.id, policy: event.target.value },
              'Retention updated. Labeled and protected checkpoints are kept.',
            )
          }
        >
          {retentionChoices.map((choice) => (
            <option key={choice.value} value={choice.value}>
              {choice.label}
            </option>
          ))}
        </select>
      </div>
    </>
  );
}

function Toolbar() {
  const app = useApp();
  const count = app.compareIds.length;
  return (
    <div className="timeline-toolbar">
      <div className="filter-chips">
        {FILTERS.map(([filter, text]) => (
          <button
            key={filter}
            type="button"
            className={app.timelineFilter === filter ? 'selected' : undefined}
            onClick={() => app.setTimelineFilter(filter)}
          >
            {text}
          </button>
        ))}
      </div>
      <button type="button" className="button small" disabled={count !== 2 || app.busy} onClick={app.compare}>
        <GitBranch size={14} aria-hidden="true" />
        {'Compare '}
        {count > 0 ? `(${count}/2)` : ''}
      </button>
    </div>
  );
}

// One snapshot's row with the day and session headers above it. Drawn again
// only when what it shows changes: its record, its headers, its age text, its
// game, its selection or its tick.
// `index` and `count` give the row its place in a list drawn by window (none
// while the list is drawn whole, so that a row stays as it is when rows are
// added above it).
const TimelineRow = memo(function TimelineRow({
  index, count, snapshot, day, year, session, age, gameName, showGame, selected, ticked, onSelect, onTick,
}) {
  const title = snapshot.label || kindLabel(snapshot);
  const meta = [
    showGame ? `${gameName} · ` : '',
    snapshot.label ? `${kindLabel(snapshot)} · ` : '',
    `${snapshot.changed} files changed `,
  ].join('');
  return (
    <div
      className="timeline-row"
      role="listitem"
      aria-posinset={index === undefined ? undefined : index + 1}
      aria-setsize={count}
      data-row={index}
    >
      {day !== null && (
        <h2 className="timeline-day">
          {day}
          <span>{year}</span>
        </h2>
      )}
      {session !== null && (
        <div className="session-label">
          <Gamepad2 size={13} aria-hidden="true" />
          {session}
          <span />
        </div>
      )}
      <div className={selected ? 'timeline-item selected' : 'timeline-item'}>
        <div className="timeline-time">
          {formatTimeOfDay(snapshot.createdAt)}
          <span>{age}</span>
        </div>
        <span className={`timeline-node ${kindKey(snapshot)}`}>{kindIcon(snapshot)}</span>
        <button type="button" className="timeline-card" onClick={() => onSelect(snapshot.id)}>
          <span className="timeline-card-top">
            <span>{title}</span>
            {snapshot.favorite && <Star size={13} className="favorite" aria-label="Favorite" />}
            {snapshot.protected && <LockKeyhole size={13} aria-label="Protected" />}
          </span>
          <span className="timeline-meta">
            {meta}
            {'· '}
            {formatBytes(snapshot.size)}
          </span>
          {snapshot.notes ? <p>{snapshot.notes}</p> : null}
        </button>
        <input
          type="checkbox"
          className="compare-checkbox"
          title="Select to compare"
          aria-label={`Select ${snapshot.label || formatDate(snapshot.createdAt)} for comparison`}
          checked={ticked}
          onChange={(event) => onTick(snapshot, event.target.checked)}
        />
      </div>
    </div>
  );
});

// Histories longer than this (about three screens of rows) draw only the
// rows near the window.
const TIMELINE_WINDOW_FROM = 40;

// The expected height of a row until it is drawn: the snapshot's line, and
// its headers (a day header comes with a session header) and its notes.
function rowEstimate({ snapshot, day, session }) {
  const headers = day !== null ? 58 : session !== null ? 35 : 0;
  return 68 + headers + (snapshot.notes ? 22 : 0);
}

function Timeline({ snapshots, selectedGame, now }) {
  const app = useApp();
  const { library } = app;
  // The tick handler reads the state of the latest render, so that it stays
  // one function and the rows need not be drawn again for it.
  const latest = useRef(app);
  latest.current = app;
  const onTick = useCallback((snapshot, checked) => {
    const current = latest.current;
    const result = toggleCompare(current.compareIds, snapshot, checked, current.library.snapshots);
    if (result.refused) {
      current.setToast('Compare two snapshots from the same game.');
      return;
    }
    current.setCompareIds(result.selection);
  }, []);
  const onSelect = useCallback((id) => latest.current.setSelectedSnapshotId(id), []);
  const rows = useMemo(() => timelineRows(snapshots), [snapshots]);
  const keys = useMemo(() => snapshots.map((snapshot) => snapshot.id), [snapshots]);
  const estimates = useMemo(() => rows.map(rowEstimate), [rows]);
  const { ref, windowed, pieces, onFocus, onBlur, style } = usePageWindow(keys, estimates, {
    windowFrom: TIMELINE_WINDOW_FROM,
  });
  const names = useMemo(() => new Map(library.games.map((game) => [game.id, game.name])), [library.games]);
  if (snapshots.length === 0) {
    return (
      <div className="timeline">
        <div className="empty">
          <History size={30} aria-hidden="true" />
          <h2>No snapshots here yet</h2>
          <p>
            {app.view === 'favorites'
              ? 'Favorite a snapshot or protect a checkpoint to keep it here.'
              : 'Create a checkpoint, or wait for your next save.'}
          </p>
          <button
            type="button"
            className="button"
            disabled={library.games.length === 0}
            onClick={app.openCheckpointDialog}
          >
            <Plus size={15} aria-hidden="true" />
            Create checkpoint
          </button>
        </div>
      </div>
    );
  }
  const today = localDay(now).key;
  const drawRow = (index) => {
    const { snapshot, day, session } = rows[index];
    return (
      <TimelineRow
        key={snapshot.id}
        index={windowed ? index : undefined}
        count={windowed ? rows.length : undefined}
        snapshot={snapshot}
        day={day === null ? null : day.key === today ? 'Today' : formatDayDate(snapshot.createdAt)}
        year={day?.year}
        session={
          session === null
            ? null
            : `SESSION · ${formatTimeOfDay(session.oldest)} → ${formatTimeOfDay(session.newest)} · ${session.count} snapshots`
        }
        age={formatAge(snapshot.createdAt, now)}
        gameName={names.get(snapshot.gameId) ?? ''}
        showGame={!selectedGame}
        selected={app.selectedSnapshotId === snapshot.id}
        ticked={app.compareIds.includes(snapshot.id)}
        onSelect={onSelect}
        onTick={onTick}
      />
    );
  };
  const standIn = (room, key) => <div key={key} aria-hidden="true" style={{ height: room }} />;
  return (
    <div className="timeline" role="list" ref={ref} style={style} onFocus={onFocus} onBlur={onBlur}>
      {drawPieces(pieces, drawRow, standIn, (index) => keys[index])}
    </div>
  );
}

// One line of the inspector's file list, FILE_ROW_PX high.
const FILE_ROW_PX = 24;
const fileRow = (file, index) => (
  <div key={`${index}:${file.path}`} data-row={index}>
    <File size={14} aria-hidden="true" />
    <span className="mono" title={`${file.path}\n${file.hash}`}>
      {file.path}
    </span>
    <span>{formatBytes(file.size)}</span>
  </div>
);

// The inspector's file list, drawn again only for another list: an action
// that flips the busy flag does not lay out and measure its rows again.
const FileList = memo(function FileList({ files }) {
  return <WindowedList className="file-list" items={files} rowHeight={FILE_ROW_PX} renderRow={fileRow} />;
});

function SnapshotInspector({ snapshot }) {
  const app = useApp();
  const title = snapshot.label || kindLabel(snapshot);
  const patch = (key) => app.startAction('patchSnapshot', { ...snapshot, [key]: !snapshot[key] });
  const editDetails = () => {
    app.setLabel(snapshot.label ?? '');
    app.setNotes(snapshot.notes ?? '');
    app.setDialog('edit');
  };
  const files = snapshot.files ?? [];
  return (
    <aside className="snapshot-inspector" aria-label="Snapshot details">
      <div className="inspector-top">
        <span className="eyebrow">SNAPSHOT DETAILS</span>
        <button
          type="button"
          className="icon-button"
          aria-label="Close snapshot details"
          onClick={() => app.setSelectedSnapshotId(null)}
        >
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <span className={`snapshot-type large ${kindKey(snapshot)}`}>{kindIcon(snapshot)}</span>
      <h2>{title}</h2>
      <p>{formatDate(snapshot.createdAt)}</p>
      <div className="safe-hint">
        <ShieldCheck size={14} aria-hidden="true" />
        Your current progress is backed up before every restore.
      </div>
      <button type="button" className="button primary full" disabled={app.busy} onClick={() => app.setDialog('restore')}>
        <RotateCcw size={15} aria-hidden="true" />
        Restore this save
      </button>
      <div className="inspector-actions">
        <button
          type="button"
          className={snapshot.favorite ? 'button small accent' : 'button small'}
          aria-label="Toggle favorite"
          onClick={() => patch('favorite')}
        >
          <Star size={14} className={snapshot.favorite ? 'filled' : undefined} aria-hidden="true" />
          {snapshot.favorite ? 'Favorited' : 'Favorite'}
        </button>
        <button
          type="button"
          className={snapshot.protected ? 'button small accent' : 'button small'}
          onClick={() => patch('protected')}
        >
          <LockKeyhole size={14} aria-hidden="true" />
          {snapshot.protected ? 'Protected' : 'Protect'}
        </button>
      </div>
      <div className="inspector-divider" />
      <div className="inspector-label">
        NOTES
        <button type="button" className="text-button" onClick={editDetails}>
          Edit details
        </button>
      </div>
      {snapshot.notes ? (
        <p className="snapshot-notes">{snapshot.notes}</p>
      ) : (
        <p className="snapshot-notes muted">A little context for future you. Add a label or a note to this snapshot.</p>
      )}
      <div className="inspector-label">{`FILES ${files.length}`}</div>
      <FileList files={files} />
      <div className="inspector-total">
        Total snapshot size
        <strong>{formatBytes(snapshot.size)}</strong>
      </div>
      <button type="button" className="button full" onClick={() => app.exportToArchive(snapshot)}>
        <ArrowDownToLine size={15} aria-hidden="true" />
        Export snapshot
      </button>
      <p className="snapshot-hash mono">{`ID ${String(snapshot.id).slice(0, 18)}`}</p>
    </aside>
  );
}

export function TimelineView() {
  const app = useApp();
  const { library } = app;
  const now = Date.now();
  const selectedGame = findById(library.games, app.selectedGameId);
  const selectedSnapshot = findById(library.snapshots, app.selectedSnapshotId);
  const { view, selectedGameId, timelineFilter: filter, searchText: search } = app;
  const snapshots = useMemo(
    () => visibleSnapshots(library, { view, selectedGameId, filter, search }),
    [library, view, selectedGameId, filter, search],
  );
  return (
    <div className="timeline-page">
      {selectedGame && <DetailBar game={selectedGame} now={now} />}
      <Toolbar />
      <div className={selectedSnapshot ? 'history-layout with-detail' : 'history-layout'}>
        <Timeline snapshots={snapshots} selectedGame={selectedGame} now={now} />
        {selectedSnapshot && <SnapshotInspector snapshot={selectedSnapshot} />}
      </div>
    </div>
  );
}
