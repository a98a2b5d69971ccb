// The root component: holds the interface state and operations (see
// appContext.js) and shows the loading screen until the first library reply
// has arrived, then the application frame.
import { LoaderCircle } from 'lucide-react';
import { useContext } from 'react';
import { AppContext, RuntimeContext, useApp } from './appContext.js';
import { useAppRuntime } from './useAppRuntime.js';
import { useKeptFocus } from './lib/focus.js';
import { Frame } from './components/Frame.jsx';
import { Dialogs } from './dialogs/Dialogs.jsx';
import { LibraryView } from './views/LibraryView.jsx';
import { SettingsView } from './views/SettingsView.jsx';
import { StorageView } from './views/StorageView.jsx';
import { TimelineView } from './views/TimelineView.jsx';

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

const VIEWS = {
  library: LibraryView,
  timeline: TimelineView,
  favorites: TimelineView,
  storage: StorageView,
  settings: SettingsView,
};

function CurrentView() {
  const { view } = useApp();
  const View = VIEWS[view] ?? LibraryView;
  return <View />;
}

// The dialogs read the whole state, what they hold and load included.
function DialogLayer() {
  const app = useContext(RuntimeContext);
  return (
    <AppContext.Provider value={app}>
      <Dialogs />
    </AppContext.Provider>
  );
}

// One element for the frame and the view, so that they are drawn again
// only when the state they read changes (not at each reply or tick of a
// dialog).
const PAGE = (
  <Frame dialogs={<DialogLayer />}>
    <CurrentView />
  </Frame>
);

export default function App() {
  const app = useAppRuntime();
  const page = app.pageState;
  useKeptFocus(app.busy);
  if (!app.library) {
    return (
      <LoadingScreen
        error={app.error}
        onRetry={() => app.reloadLibrary().catch((err) => app.setError(String(err)))}
      />
    );
  }
  return (
    <RuntimeContext.Provider value={app}>
      <AppContext.Provider value={page}>
        {PAGE}
      </AppContext.Provider>
    </RuntimeContext.Provider>
  );
}
