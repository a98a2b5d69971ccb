// The two dialogs that register a save folder: adding a monitored game and
// moving the selected game to another save folder. Both fill the folder field
// (typed, detected or chosen) and may be confirmed only once the folder check
// has found at least one save file in it.
import { FolderOpen, Gamepad2, Plus, Search, ShieldCheck } from 'lucide-react';
import { useApp } from '../appContext.js';
import { errorText } from '../api/backend.js';
import { findById } from '../lib/derive.js';
import { formatBytes } from '../lib/format.js';
import { knownGames } from '../lib/games.js';
import { DialogFrame } from './DialogFrame.jsx';
import { submitThenClose } from './submit.js';

const blank = (text) => !String(text ?? '').trim();

export const CHOOSE_FOLDER_TEXT = 'Choose an existing save folder.';

// What the folder check found: its failure, the count and size, or that it
// is still looking; then the dialog's sentence for an empty folder and the
// first files.
function InspectionNotice({ emptySentence }) {
  const { folderError, folderInspection, folderPath } = useApp();
  let first;
  if (folderError) first = folderError;
  else if (folderInspection) {
    first = `${folderInspection.fileCount} save files found · ${formatBytes(folderInspection.totalBytes)}`;
  } else if (blank(folderPath)) first = CHOOSE_FOLDER_TEXT;
  else first = 'Checking save folder…';
  const empty = !folderError && folderInspection && Number(folderInspection.fileCount) === 0;
  const files = (!folderError && folderInspection?.files) || [];
  return (
    <div className="notice" role="status">
      <div>
        <div>
          {first}
          {empty && emptySentence}
        </div>
        {files.map((file, index) => (
          <div key={`${index}:${file.path}`} className="mono">
            {file.path}
          </div>
        ))}
      </div>
    </div>
  );
}

const hasSaveFiles = (inspection) => Boolean(inspection) && Number(inspection.fileCount) >= 1;

function LibraryButton() {
  const app = useApp();
  if (!app.isMac) return null;
  return (
    <button type="button" className="text-button library-shortcut" onClick={() => app.chooseSaveFolder(true)}>
      <FolderOpen size={14} aria-hidden="true" />
      Browse ~/Library (hidden in macOS)
    </button>
  );
}

function BrowseButton() {
  const app = useApp();
  return (
    <button type="button" aria-label="Browse save folder" title="Browse save folder" onClick={() => app.chooseSaveFolder()}>
      <FolderOpen size={17} aria-hidden="true" />
    </button>
  );
}

function DetectedGames({ candidates, onChoose }) {
  return (
    <div className="discovered-list">
      {candidates.length === 0 ? (
        <p>No new games found. Choose a save folder manually below.</p>
      ) : (
        candidates.map((candidate, index) => (
          <button key={`${index}:${candidate.name}`} type="button" onClick={() => onChoose(candidate)}>
            <Gamepad2 size={16} aria-hidden="true" />
            <span>
              <strong>{candidate.name}</strong>
              <small>
                {candidate.source === 'steamInstall' ? 'Installed on Steam · Choose save folder' : 'Save folder detected'}
              </small>
              <small className="mono">{candidate.path ?? candidate.installPath ?? ''}</small>
            </span>
            <Plus size={16} aria-hidden="true" />
          </button>
        ))
      )}
    </div>
  );
}

export function AddGameDialog() {
  const app = useApp();
  const canSubmit = !app.busy && !blank(app.gameName) && !blank(app.folderPath) && hasSaveFiles(app.folderInspection);

  const detect = async () => {
    const { opening } = app;
    try {
      const { reply } = await app.performAction('discover', {});
      app.putDetectedGames(opening, Array.isArray(reply) ? reply : []);
    } catch {
      // The banner shows the failure; the detected games stay as they were.
    }
  };

  const choose = (candidate) => {
    app.setGameName(candidate.name ?? '');
    app.setFolderPath(candidate.path ?? '');
    app.setSteamAppId(candidate.steamAppId ?? null);
    if (!candidate.path) app.setToast(`${candidate.name} found in Steam. Choose its save folder below to start protection.`);
  };

  const editName = (name) => {
    app.setGameName(name);
    app.setSteamAppId(knownGames.find((game) => game.name === name)?.steamAppId ?? null);
  };

  const submit = submitThenClose(app, canSubmit, () =>
    app.performAction(
      'addGame',
      { name: app.gameName, path: app.folderPath, steamAppId: app.steamAppId ?? null },
      app.isDesktop
        ? 'Game added. Check its status for the initial snapshot.'
        : 'Demo game added. No real folder is being monitored.',
    ),
  );

  return (
    <DialogFrame title="A little insurance for your next adventure." eyebrow="ADD A GAME" onClose={app.closeDialog}>
      <p className="modal-description">
        Choose the existing folder where the game saves your progress. Kestrove stores backups separately.
      </p>
      <div className="add-options">
        <button type="button" disabled={app.busy} onClick={detect}>
          <Search size={20} aria-hidden="true" />
          <strong>Detect installed games</strong>
          <small>Search Steam games &amp; save locations</small>
        </button>
        <button type="button" onClick={() => app.chooseSaveFolder()}>
          <FolderOpen size={20} aria-hidden="true" />
          <strong>Choose save folder</strong>
          <small>You know where the good stuff is</small>
        </button>
      </div>
      {app.detectedGames && <DetectedGames candidates={app.detectedGames} onChoose={choose} />}
      <form onSubmit={submit}>
        <label className="field-label">
          Game name
          <input
            type="text"
            required
            placeholder="e.g. Baldur’s Gate 3"
            list="game-names"
            value={app.gameName}
            onChange={(event) => editName(event.target.value)}
          />
          <datalist id="game-names">
            {knownGames.map((game) => (
              <option key={game.steamAppId} value={game.name} />
            ))}
          </datalist>
        </label>
        <label className="field-label">
          Save folder
          <span className="path-input">
            <input
              type="text"
              required
              className="mono"
              placeholder="Choose the folder containing your saves"
              value={app.folderPath}
              onChange={(event) => app.setFolderPath(event.target.value)}
            />
            <BrowseButton />
          </span>
        </label>
        <LibraryButton />
        <InspectionNotice emptySentence=" This folder is empty. It cannot protect your progress." />
        <div className="notice">
          <ShieldCheck size={16} aria-hidden="true" />
          <span>
            {app.isDesktop
              ? 'Your save files stay where they are. Snapshots are stored separately, on this device.'
              : 'Browser demo: folders and snapshots are simulated. Use the desktop app to protect real saves.'}
          </span>
        </div>
        <div className="modal-footer">
          <button type="button" className="button" onClick={app.closeDialog}>
            Cancel
          </button>
          <button type="submit" className="button primary" disabled={!canSubmit}>
            <ShieldCheck size={16} aria-hidden="true" />
            Protect this game
          </button>
        </div>
      </form>
    </DialogFrame>
  );
}

// A detected candidate belongs to the game by Steam app id (when the game
// has one) or by name, ignoring case.
export function belongsToGame(candidate, game) {
  if (game.steamAppId && candidate.steamAppId === game.steamAppId) return true;
  return String(candidate.name ?? '').toLowerCase() === String(game.name ?? '').toLowerCase();
}

export function SaveFolderDialog() {
  const app = useApp();
  const game = findById(app.library.games, app.selectedGameId);
  if (!game) return null;
  const canSubmit = !app.busy && hasSaveFiles(app.folderInspection);

  // A detection and a move belong to the opening they were made from, also
  // while it is hidden (no game selected) or shown over another game: the
  // detected folder fills its field, the move's success closes it. A
  // failure is a word on the folder text and game it was asked for, shown
  // only while the dialog shows them.
  const detect = async () => {
    const { opening, folderPath } = app;
    try {
      const candidates = await app.sendRequest('discover', {});
      const match = (candidates ?? []).find((candidate) => candidate.path && belongsToGame(candidate, game));
      if (match) app.putFolderPath(opening, match.path);
      else {
        app.putFolderError(
          opening, "No known save folder found. Browse to the game's existing save files.", folderPath, game.id,
        );
      }
    } catch (err) {
      app.putFolderError(opening, errorText(err), folderPath, game.id);
    }
  };

  const submit = async () => {
    if (!canSubmit) return;
    const { opening, folderPath } = app;
    try {
      await app.performAction('changeSaveFolder', { gameId: game.id, path: folderPath });
    } catch (err) {
      app.putFolderError(opening, errorText(err), folderPath, game.id);
      return;
    }
    // Moved: close even when the reload after it failed, so the move is not
    // offered again. The toast shows also when the dialog was closed
    // meanwhile: the move happened.
    app.closeOpening(opening);
    app.setToast('Save folder corrected. Current save files are backed up.');
  };

  return (
    <DialogFrame title="Choose the game's actual save folder" eyebrow="REPAIR SAVE LOCATION" onClose={app.closeDialog}>
      <p className="modal-description">
        This is the source of your progress, not a folder for backups. Existing checkpoints stay in history;
        checkpoints from the previous folder cannot overwrite this folder.
      </p>
      <button type="button" className="button" disabled={app.busy} onClick={detect}>
        Detect save folder
      </button>
      <label className="field-label">
        Save folder
        <span className="path-input">
          <input type="text" value={app.folderPath} onChange={(event) => app.setFolderPath(event.target.value)} />
          <BrowseButton />
        </span>
      </label>
      <LibraryButton />
      <InspectionNotice emptySentence=" This folder is empty and cannot protect your progress." />
      <p className="small-print">
        {'Backup vault: '}
        {app.library.storagePath}
        {'. Using this folder creates a first checkpoint of its current files.'}
      </p>
      <div className="modal-footer">
        <button type="button" className="button" onClick={app.closeDialog}>
          Cancel
        </button>
        <button type="button" className="button primary" disabled={!canSubmit} onClick={submit}>
          Use this save folder
        </button>
      </div>
    </DialogFrame>
  );
}
