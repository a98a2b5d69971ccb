// The root component: holds the interface state and operations (see
// appContext.js) and shows the loading screen until the first library reply
// has arrived, then the application frame.
import { LoaderCircle } from 'lucide-react';
import { AppContext, useApp } from './appContext.js';
import { useAppRuntime } from './useAppRuntime.js';

export function LoadingScreen({ error, onRetry }) {
  return (
    <div className="loading-screen">
      <img src="/mark.svg" width={52} alt="" />
      <h1>Kestrove</h1>
      {error ? (
        <>
          <p className="error-text">{error}</p>
          <button type="button" className="button" onClick={onRetry}>
            Try again
          </button>
        </>
      ) : (
        <LoaderCircle className="spin" aria-label="Loading" />
      )}
    </div>
  );
}

function ageText(time) {
  const minutes = Math.max(0, Math.floor((Date.now() - new Date(time).getTime()) / 60000));
  if (minutes < 1) return 'Just now';
  if (minutes < 60) return `${minutes}m ago`;
  if (minutes < 1440) return `${Math.floor(minutes / 60)}h ago`;
  return `${Math.floor(minutes / 1440)}d ago`;
}

// Placeholder frame: the real frame, views and dialogs replace it. It keeps
// the frame's banner, toast, busy indicator and status bar so that the page
// is usable meanwhile.
function Frame() {
  const app = useApp();
  const { library } = app;
  const noGames = library.games.length === 0;
  return (
    <div className="app-shell">
      <main>
        {app.error && (
          <div className="error-banner" role="alert">
            {app.error}
            <button type="button" aria-label="Dismiss error" onClick={() => app.setError('')}>
              ×
            </button>
          </div>
        )}
        {(library.warnings ?? []).map((warning) => (
          <div key={warning} className="error-banner" role="alert">
            {warning}
          </div>
        ))}
        <section className={`view-${app.view}`}>{app.view}</section>
      </main>
      <div className="statusbar">
        <span>Last snapshot {library.snapshots.length ? ageText(library.snapshots[0].createdAt) : 'Waiting for your first save'}</span>
        <button type="button" disabled={app.busy || noGames} onClick={app.panicSave}>
          Panic save
        </button>
      </div>
      {app.busy && (
        <div className="working" role="status">
          Working safely…
        </div>
      )}
      {app.toast && (
        <div className="toast" role="status">
          {app.toast}
          <button type="button" aria-label="Dismiss notification" onClick={() => app.setToast('')}>
            ×
          </button>
        </div>
      )}
    </div>
  );
}

export default function App() {
  const app = useAppRuntime();
  if (!app.library) {
    return (
      <LoadingScreen
        error={app.error}
        onRetry={() => app.reloadLibrary().catch((err) => app.setError(String(err)))}
      />
    );
  }
  return (
    <AppContext.Provider value={app}>
      <Frame />
    </AppContext.Provider>
  );
}
