// The frame around every view: sidebar, top bar with breadcrumb and search,
// banners, page heading, footer, status bar and the floating overlays.
import {
  ArrowDownToLine, ArrowRight, ChevronRight, CircleCheck, HardDrive, History, Info, LayoutGrid,
  LoaderCircle, Monitor, Plus, Search, Settings2, ShieldCheck, Star, TriangleAlert, X, Zap,
} from 'lucide-react';
import { useLayoutEffect, useRef, useState } from 'react';
import { useApp } from '../appContext.js';
import {
  attentionCount, findById, footerText, pageTitle, snapshotDataTotal, storageMeterPercent, watchingCount,
} from '../lib/derive.js';
import { formatAge, formatBytes } from '../lib/format.js';
import { gameTone } from '../lib/games.js';
import { GameCover } from './GameCover.jsx';
import { WindowedList } from './Windowed.jsx';
import { KeyHint } from './KeyHint.jsx';

export const VERSION = '0.1.0';

function dotClass(tone) {
  return tone ? `status-dot ${tone}` : 'status-dot';
}

// Small arrow pointing up and to the right.
function OutArrow() {
  return (
    <svg width="10" height="10" viewBox="0 0 10 10" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d="M2 8 8 2M3.8 2H8v4.2" />
    </svg>
  );
}

// A game's line in the sidebar, with the gap below it.
const GAME_NAV_ROW_PX = 32;

function Sidebar() {
  const app = useApp();
  const { library, view, selectedGameId, navigate } = app;
  const limit = Number(library.settings?.storageLimitGb) || 0;
  const stored = formatBytes(library.storageBytes);
  const meterTitle = limit !== 0
    ? `${stored} of ${limit} GB limit`
    : `${stored} stored for ${formatBytes(snapshotDataTotal(library.snapshots))} of snapshot data`;
  const navItems = [
    { icon: LayoutGrid, text: 'Game library', count: library.games.length, active: view === 'library', go: () => navigate('library') },
    { icon: History, text: 'All snapshots', active: view === 'timeline' && selectedGameId === null, go: () => navigate('timeline') },
    { icon: Star, text: 'Saved checkpoints', active: view === 'favorites', go: () => navigate('favorites') },
    { icon: HardDrive, text: 'Storage & integrity', active: view === 'storage', go: () => navigate('storage') },
  ];
  return (
    <aside className="sidebar" aria-label="Sidebar">
      <button type="button" className="brand" aria-label="Kestrove home" onClick={() => navigate('library')}>
        <img src="/mark.svg" alt="" />
        <span>
          <strong>KESTROVE</strong>
          <span className="brand-caption">A second chance. On demand.</span>
        </span>
      </button>
      <div className="workspace-label">
        YOUR WORKSPACE <span>LOCAL</span>
      </div>
      <nav className="main-nav" aria-label="Main navigation">
        {navItems.map(({ icon: Icon, text, count, active, go }) => (
          <button key={text} type="button" className={active ? 'active' : undefined} onClick={go}>
            <Icon size={17} aria-hidden="true" />
            {text}
            {count !== undefined && <span className="nav-count">{count}</span>}
          </button>
        ))}
      </nav>
      <div className="sidebar-section-title">
        MONITORED GAMES
        <button type="button" className="icon-button" aria-label="Add monitored game" onClick={app.openAddDialog}>
          <Plus size={14} aria-hidden="true" />
        </button>
      </div>
      {library.games.length === 0 ? (
        <nav className="game-nav" aria-label="Monitored games">
          <p className="sidebar-empty">Your next adventure goes here.</p>
        </nav>
      ) : (
        <WindowedList
          as="nav"
          className="game-nav"
          aria-label="Monitored games"
          focusable={false}
          items={library.games}
          rowHeight={GAME_NAV_ROW_PX}
          renderRow={(game, index) => (
            <button
              key={game.id}
              type="button"
              data-row={index}
              className={selectedGameId === game.id ? 'active' : undefined}
              onClick={() => navigate('timeline', game.id)}
            >
              <GameCover game={game} small />
              <span>{game.name}</span>
              <span className={dotClass(gameTone(game))} />
            </button>
          )}
        />
      )}
      <div className="sidebar-bottom">
        <div className="local-storage">
          <div>
            <HardDrive size={15} aria-hidden="true" />
            Local storage
            <strong>{stored}</strong>
          </div>
          <div className="storage-meter" title={meterTitle}>
            <span style={{ width: `${storageMeterPercent(library)}%` }} />
          </div>
          <div>
            <span className="status-dot" />
            Everything stays on this device
          </div>
        </div>
        <button
          type="button"
          className={view === 'settings' ? 'sidebar-settings active' : 'sidebar-settings'}
          onClick={() => navigate('settings')}
        >
          <Settings2 size={17} aria-hidden="true" />
          Settings
          <KeyHint isMac={app.isMac} keyName="," />
        </button>
        <button type="button" className="version" onClick={() => app.setDialog('about')}>
          <span className="mini-mark">K</span>
          {`Kestrove v${VERSION} `}
          <OutArrow />
        </button>
      </div>
    </aside>
  );
}

function Topbar({ title }) {
  const app = useApp();
  return (
    <header className="topbar">
      <div className="breadcrumb">
        <span>Workspace</span>
        <ChevronRight size={13} aria-hidden="true" />
        <strong>{title}</strong>
      </div>
      <div className="topbar-actions">
        <label className="global-search">
          <Search size={16} aria-hidden="true" />
          <input
            ref={app.searchRef}
            type="search"
            aria-label="Search games and snapshots"
            placeholder={app.view === 'library' ? 'Search your games...' : 'Search snapshots...'}
            value={app.searchText}
            onChange={(event) => app.setSearchText(event.target.value)}
          />
          <KeyHint isMac={app.isMac} keyName="K" />
        </label>
        <span className="topbar-divider" />
        <button type="button" className="icon-button" aria-label="About Kestrove" onClick={() => app.setDialog('about')}>
          <Info size={18} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}

const HEADINGS = {
  library: { eyebrow: 'YOUR PERSONAL RESET BUTTON', line: 'Go on. Make the questionable decision. We’ve got your saves.' },
  timeline: { eyebrow: 'EVERY SAVE TELLS A STORY', line: 'A little history. A lot of possibilities.' },
  favorites: { eyebrow: 'THE ONES WORTH KEEPING', line: 'Favorite and protected checkpoints, always within reach.' },
  storage: { eyebrow: 'LOCAL. EFFICIENT. YOURS.', line: 'Small footprint. Long memory. No cloud required.' },
  settings: { eyebrow: 'MAKE YOURSELF AT HOME', line: 'Quietly working in the background, just the way you like it.' },
};

function PageHeading({ title, selectedGame }) {
  const app = useApp();
  const { view, library } = app;
  const heading = HEADINGS[view] ?? HEADINGS.library;
  const attention = attentionCount(library.games) > 0;
  const noGames = library.games.length === 0;
  return (
    <div className="page-heading">
      <div>
        <span className="eyebrow">{heading.eyebrow}</span>
        {view === 'library' ? (
          <h1>
            Your games.{' '}
            <span className={attention ? 'error-text' : 'accent'}>{attention ? 'Needs attention.' : 'Protected.'}</span>
          </h1>
        ) : (
          <h1>{title}</h1>
        )}
        <p>{heading.line}</p>
      </div>
      <div className="heading-actions">
        {view === 'library' && (
          <button type="button" className="button primary" onClick={app.openAddDialog}>
            <Plus size={17} aria-hidden="true" />
            Add game
          </button>
        )}
        {(view === 'timeline' || view === 'favorites') && (
          <>
            <button type="button" className="button" disabled={noGames} onClick={app.openCheckpointDialog}>
              <Plus size={16} aria-hidden="true" />
              Create checkpoint
            </button>
            {selectedGame && (
              <button
                type="button"
                className="icon-button bordered"
                title="Export game history"
                aria-label="Export game history"
                onClick={() => app.exportToArchive()}
              >
                <ArrowDownToLine size={18} aria-hidden="true" />
              </button>
            )}
          </>
        )}
      </div>
    </div>
  );
}

function StatusBar() {
  const app = useApp();
  const { library } = app;
  const watching = watchingCount(library.games);
  const newest = library.snapshots[0];
  return (
    <section className="statusbar" aria-label="Status">
      <div>
        <span className={watching === 0 ? 'status-dot muted' : 'status-dot'} />
        <span>{watching === 0 ? 'Monitoring paused' : `Watching ${watching} games`}</span>
        <span className="statusbar-separator" />
        <span>{newest ? `Last snapshot ${formatAge(newest.createdAt)}` : 'Waiting for your first save'}</span>
      </div>
      <div>
        <button type="button" disabled={app.busy || library.games.length === 0} onClick={app.panicSave}>
          <Zap size={12} aria-hidden="true" />
          {'Panic save '}
          <kbd>Ctrl ⇧ F12</kbd>
        </button>
      </div>
    </section>
  );
}

// Room to leave at the bottom of the window for an element fixed along it:
// its distance from the bottom edge to its top, plus a small gap; 0 while
// there is no element. Follows the element's size (a long text wraps), and
// is measured before the browser paints, so nothing is drawn in between.
const OVERLAY_GAP = 8;

function useBottomClearance(ref, present) {
  const [clearance, setClearance] = useState(0);
  useLayoutEffect(() => {
    const element = ref.current;
    if (!present || !element) {
      setClearance(0);
      return undefined;
    }
    const measure = () => {
      const rect = element.getBoundingClientRect();
      setClearance(Math.ceil(window.innerHeight - rect.top) + OVERLAY_GAP);
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    window.addEventListener('resize', measure);
    return () => {
      observer.disconnect();
      window.removeEventListener('resize', measure);
    };
  }, [ref, present]);
  return clearance;
}

function Overlays({ dialogs }) {
  const app = useApp();
  // The toast stands above the dialog error popup while both show, so that
  // neither hides the other; otherwise each keeps its own place.
  const popup = useRef(null);
  const showPopup = Boolean(app.dialog && app.error);
  const clearance = useBottomClearance(popup, showPopup);
  return (
    <>
      {app.busy && (
        <div className="working" role="status">
          <LoaderCircle size={15} className="spin" aria-hidden="true" />
          Working safely…
        </div>
      )}
      {app.toast && (
        <div
          className="toast"
          role="status"
          style={clearance ? { '--toast-clearance': `${clearance}px` } : undefined}
        >
          <CircleCheck size={18} aria-hidden="true" />
          <span>{app.toast}</span>
          <button type="button" className="icon-button" aria-label="Dismiss notification" onClick={() => app.setToast('')}>
            <X size={15} aria-hidden="true" />
          </button>
        </div>
      )}
      {app.dialog && dialogs}
      {showPopup && (
        <div ref={popup} className="modal-error" role="alert">
          <TriangleAlert size={17} aria-hidden="true" />
          <span>{app.error}</span>
          <button type="button" className="icon-button" aria-label="Dismiss dialog error" onClick={() => app.setError('')}>
            <X size={16} aria-hidden="true" />
          </button>
        </div>
      )}
    </>
  );
}

// `children` is the current view; `dialogs` the open dialog, if any.
export function Frame({ children, dialogs = null }) {
  const app = useApp();
  const { library } = app;
  const selectedGame = findById(library.games, app.selectedGameId);
  const title = pageTitle(app.view, selectedGame);
  // Another view, or another game's history, opens at the top of the page
  // rather than at the offset the page before it was scrolled to.
  useLayoutEffect(() => {
    const page = document.scrollingElement ?? document.documentElement;
    page.scrollTop = 0;
  }, [app.view, app.selectedGameId]);
  return (
    <div className="app-shell">
      <a
        className="skip-link"
        href="#main-content"
        onClick={(event) => {
          event.preventDefault();
          document.getElementById('main-content')?.focus();
        }}
      >
        Skip to content
      </a>
      <Sidebar />
      <div className="workspace">
        <Topbar title={title} />
        <main id="main-content" tabIndex={-1}>
          {!app.isDesktop && (
            <div className="demo-notice">
              <Monitor size={12} aria-hidden="true" />
              <strong>INTERACTIVE DEMO</strong>
              <span>Sample saves. Real second-chance energy.</span>
              <button type="button" className="text-button" onClick={() => app.setDialog('about')}>
                {'About the desktop app '}
                <ArrowRight size={12} aria-hidden="true" />
              </button>
            </div>
          )}
          {app.error && (
            <div className="error-banner" role="alert">
              <TriangleAlert size={18} aria-hidden="true" />
              <span>{app.error}</span>
              <button type="button" className="icon-button" aria-label="Dismiss error" onClick={() => app.setError('')}>
                <X size={16} aria-hidden="true" />
              </button>
            </div>
          )}
          {(library.warnings ?? []).map((warning, index) => (
            <div key={`${index}:${warning}`} className="error-banner" role="alert">
              <TriangleAlert size={16} aria-hidden="true" />
              <span>{warning}</span>
            </div>
          ))}
          <PageHeading title={title} selectedGame={selectedGame} />
          {children}
          <footer className="page-footer">
            <ShieldCheck size={13} aria-hidden="true" />
            <span>{footerText(library)}</span>
            <span>{'100% local '}</span>
            <i aria-hidden="true">·</i>
            <span>{' No account. No cloud. Just you.'}</span>
          </footer>
        </main>
        <StatusBar />
      </div>
      <Overlays dialogs={dialogs} />
    </div>
  );
}
