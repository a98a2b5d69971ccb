// The default view: summary tiles, the game cards, the panic banner and the
// four newest snapshots.
import {
  ArrowRight, ChevronRight, Clock3, Database, Folder, HardDrive, History, LayoutGrid, List, Pause, Play, Plus,
  Search, ShieldCheck, Sparkles, Upload, Zap,
} from 'lucide-react';
import { useApp } from '../appContext.js';
import { GameCover } from '../components/GameCover.jsx';
import { drawPieces, standInStyle, useGridWindow } from '../components/Windowed.jsx';
import { kindIcon } from '../components/kindIcon.jsx';
import {
  attentionCount, findById, gameSummary, hourlyCounts, padCount, protectedCount, sortByActivity, spaceSaved,
  sparklineHeights, visibleGames, watchingCount,
} from '../lib/derive.js';
import { formatAge, formatBytes, formatCount } from '../lib/format.js';
import { gameTone, hasError, kindKey, kindLabel, knownGameBySteamAppId, watchStatus } from '../lib/games.js';

// "12.5 MB" as a number and a smaller unit.
function SplitBytes({ bytes }) {
  const [number, unit] = formatBytes(bytes).split(' ');
  return (
    <>
      {number}
      <small>{unit}</small>
    </>
  );
}

// One summary tile: an icon and a label, the figure, and a caption.
function Stat({ icon: Icon, label, accent = false, caption, children }) {
  return (
    <div className="stat">
      <div className="stat-label">
        <Icon size={15} aria-hidden="true" />
        {label}
      </div>
      <div className={accent ? 'stat-number accent' : 'stat-number'}>{children}</div>
      <p>{caption}</p>
    </div>
  );
}

function Statistics({ library, now }) {
  const games = library.games;
  const watching = watchingCount(games);
  const paused = games.length - watching;
  const attention = attentionCount(games) > 0;
  const heights = sparklineHeights(hourlyCounts(library.snapshots, now));
  return (
    <section className="stats-row" aria-label="Library statistics">
      <Stat
        icon={ShieldCheck}
        label="Games protected"
        caption={paused > 0 ? `${paused} game paused` : 'Ready when you are'}
      >
        {padCount(protectedCount(library))}
        <span className="stat-pill">
          <span className={attention ? 'status-dot red' : 'status-dot'} />
          {attention ? ' Needs attention' : ' All systems go'}
        </span>
      </Stat>
      <Stat icon={History} label="Total snapshots" caption="Second chances, safely tucked away">
        {formatCount(library.snapshots.length)}
        <span className="sparkline" title="Snapshots per hour over the last 12 hours">
          {heights.map((height, index) => (
            <span key={index} style={{ height: `${height}px` }} />
          ))}
        </span>
      </Stat>
      <Stat icon={Database} label="Storage used" caption="Compressed & stored locally">
        <SplitBytes bytes={library.storageBytes} />
      </Stat>
      <Stat icon={Sparkles} label="Space saved" accent caption="Same file? We only keep it once.">
        <SplitBytes bytes={spaceSaved(library)} />
        <span className="saving-arrow">↗</span>
      </Stat>
    </section>
  );
}

function Toolbar({ games }) {
  const app = useApp();
  const watching = watchingCount(games);
  const tabs = [
    ['all', 'All games ', games.length],
    ['watching', 'Watching ', watching],
    ['paused', 'Paused ', games.length - watching],
  ];
  return (
    <div className="library-toolbar">
      <div className="section-tabs">
        {tabs.map(([tab, text, count]) => (
          <button
            key={tab}
            type="button"
            className={app.libraryTab === tab ? 'selected' : undefined}
            onClick={() => app.setLibraryTab(tab)}
          >
            {text}
            <span>{count}</span>
          </button>
        ))}
      </div>
      <div className="view-controls">
        <span>Recently active</span>
        <div className="segmented">
          <button
            type="button"
            aria-label="Grid view"
            className={app.gridLayout ? 'selected' : undefined}
            onClick={() => app.setGridLayout(true)}
          >
            <LayoutGrid size={15} aria-hidden="true" />
          </button>
          <button
            type="button"
            aria-label="List view"
            className={app.gridLayout ? undefined : 'selected'}
            onClick={() => app.setGridLayout(false)}
          >
            <List size={16} aria-hidden="true" />
          </button>
        </div>
      </div>
    </div>
  );
}

function GameCard({ index, count, game, snapshots, now }) {
  const app = useApp();
  const { snapshots: own, uniqueSize } = gameSummary(snapshots, game.id);
  const genre = knownGameBySteamAppId(game.steamAppId)?.genre ?? 'YOUR NEXT ADVENTURE';
  const tone = gameTone(game);
  const statusClass = hasError(game) ? 'watch-status error-text' : tone === 'muted' ? 'watch-status muted' : 'watch-status';
  const pauseOrResume = () =>
    app.startAction(
      'monitoring',
      { gameId: game.id, watching: !game.watching },
      game.watching ? 'Monitoring paused. Existing saves are safe.' : 'Monitoring resumed.',
    );
  // The card is the grid's list item; the item holds it whole.
  return (
    <div
      role="listitem"
      className="game-card-item"
      data-card={index}
      aria-posinset={count === undefined ? undefined : index + 1}
      aria-setsize={count}
    >
      <article className={game.watching ? 'game-card' : 'game-card paused'}>
        <button
          type="button"
          className="card-main"
          aria-label={`Open ${game.name} history`}
          onClick={() => app.navigate('timeline', game.id)}
        >
          <div className="cover-wrap">
            <GameCover game={game} />
            <div className="cover-shade" />
            {game.running && (
              <span className="running-badge">
                <span className="status-dot" />
                IN GAME
              </span>
            )}
            <span className="cover-genre">{genre}</span>
            <span className="cover-title">{game.name}</span>
            <ArrowRight size={17} className="cover-open" aria-hidden="true" />
          </div>
          <div className="card-body">
            <div className="last-snapshot">
              <Clock3 size={13} aria-hidden="true" />
              <span>
                Last snapshot <strong>{formatAge(own[0]?.createdAt ?? null, now)}</strong>
              </span>
            </div>
            <div className="card-metrics">
              <span>
                <History size={14} aria-hidden="true" />
                <span>
                  <strong>{own.length}</strong> snapshots
                </span>
              </span>
              <span>
                <HardDrive size={13} aria-hidden="true" />
                {formatBytes(uniqueSize)}
              </span>
            </div>
            <div className="card-path" title={game.path}>
              <Folder size={12} aria-hidden="true" />
              <span>{game.path}</span>
            </div>
          </div>
        </button>
        <div className="card-footer">
          <span className={statusClass}>
            <span className={tone ? `status-dot ${tone}` : 'status-dot'} />
            {watchStatus(game, now)}
          </span>
          <button
            type="button"
            className="card-pause"
            title={game.watching ? 'Pause monitoring' : 'Resume monitoring'}
            aria-label={game.watching ? `Pause ${game.name} monitoring` : `Resume ${game.name} monitoring`}
            onClick={pauseOrResume}
          >
            {game.watching ? <Pause size={13} aria-hidden="true" /> : <Play size={13} aria-hidden="true" />}
          </button>
        </div>
      </article>
    </div>
  );
}

function Content({ library, now }) {
  const app = useApp();
  if (library.games.length === 0) {
    return (
      <div className="onboarding">
        <div className="empty-icon">
          <ShieldCheck size={38} aria-hidden="true" />
        </div>
        <span className="eyebrow">WELCOME TO KESTROVE</span>
        <h2>
          Games overwrite saves.
          <span>Kestrove doesn’t.</span>
        </h2>
        <p>
          Add a game before you do something regrettable.
          <br />
          Your first second chance is less than a minute away.
        </p>
        <button type="button" className="button primary" onClick={app.openAddDialog}>
          <Plus size={16} aria-hidden="true" />
          Protect my first game
        </button>
        <button type="button" className="text-button" onClick={app.importFromArchive}>
          <Upload size={14} aria-hidden="true" />
          Import an existing library
        </button>
      </div>
    );
  }
  const shown = sortByActivity(visibleGames(library.games, app.searchText, app.libraryTab));
  if (shown.length === 0) {
    return (
      <div className="empty">
        <Search size={30} aria-hidden="true" />
        <h2>No games found</h2>
        <p>Try another name or change your filter.</p>
      </div>
    );
  }
  return <GameGrid games={shown} snapshots={library.snapshots} gridLayout={app.gridLayout} now={now} />;
}

// The cards, a list; of many games only those in sight (and a few rows
// around them, and the focused card) are drawn, each with its place in the
// list.
function GameGrid({ games, snapshots, gridLayout, now }) {
  const { ref, windowed, pieces, style, onFocus, onBlur } = useGridWindow(games.length);
  const drawCard = (index) => (
    <GameCard
      key={games[index].id}
      index={index}
      count={windowed ? games.length : undefined}
      game={games[index]}
      snapshots={snapshots}
      now={now}
    />
  );
  const standIn = (room, key) => <div key={key} aria-hidden="true" style={standInStyle(room)} />;
  return (
    <div
      ref={ref}
      className={gridLayout ? 'game-grid' : 'game-grid list-view'}
      role="list"
      style={style}
      onFocus={onFocus}
      onBlur={onBlur}
    >
      {drawPieces(pieces, drawCard, standIn)}
    </div>
  );
}

function PanicBanner({ library }) {
  const app = useApp();
  return (
    <div className="panic-banner">
      <div className="panic-icon">
        <Zap size={20} aria-hidden="true" />
      </div>
      <div>
        <h2>About to do something irreversible?</h2>
        <p>Make it reversible. Capture your current save in one click.</p>
      </div>
      <div className="panic-shortcut">
        <kbd>Ctrl</kbd>+<kbd>Shift</kbd>+<kbd>F12</kbd>
      </div>
      <button
        type="button"
        className="button danger"
        disabled={app.busy || library.games.length === 0}
        onClick={app.panicSave}
      >
        <Zap size={15} aria-hidden="true" />
        Panic save
      </button>
    </div>
  );
}

function RecentActivity({ library, now }) {
  const app = useApp();
  const recent = library.snapshots.slice(0, 4);
  const open = (snapshot) => {
    app.navigate('timeline', snapshot.gameId);
    app.setSelectedSnapshotId(snapshot.id);
  };
  return (
    <section className="recent-section">
      <div className="section-heading">
        <h2>
          {'Recent activity '}
          <span className="live-dot" />
        </h2>
        <button type="button" className="text-button" onClick={() => app.navigate('timeline')}>
          {'View all snapshots '}
          <ArrowRight size={14} aria-hidden="true" />
        </button>
      </div>
      <div className="activity-table">
        {recent.length === 0 ? (
          <p className="muted">Your first snapshot will appear here.</p>
        ) : (
          recent.map((snapshot) => (
            <button key={snapshot.id} type="button" className="activity-row" onClick={() => open(snapshot)}>
              <span className={`snapshot-type ${kindKey(snapshot)}`}>{kindIcon(snapshot)}</span>
              <span className="activity-description">
                <strong>{snapshot.label || kindLabel(snapshot)}</strong>
                <span>{findById(library.games, snapshot.gameId)?.name ?? ''}</span>
              </span>
              <span className="activity-files">{`${snapshot.changed} files changed`}</span>
              <span className="mono">{formatBytes(snapshot.size)}</span>
              <span>{formatAge(snapshot.createdAt, now)}</span>
              <ChevronRight size={15} aria-hidden="true" />
            </button>
          ))
        )}
      </div>
    </section>
  );
}

export function LibraryView() {
  const { library } = useApp();
  const now = Date.now();
  return (
    <>
      <Statistics library={library} now={now} />
      <Toolbar games={library.games} />
      <Content library={library} now={now} />
      <PanicBanner library={library} />
      <RecentActivity library={library} now={now} />
    </>
  );
}
