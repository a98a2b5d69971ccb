// The snapshot dialogs (checkpoint, restore, details, comparison) and the two
// information dialogs (verification, about).
import {
  ArrowRight, CircleCheck, GitBranch, LoaderCircle, Monitor, Plus, RotateCcw, ShieldCheck,
} from 'lucide-react';
import { useApp } from '../appContext.js';
import { errorText } from '../api/backend.js';
import { VERSION } from '../components/Frame.jsx';
import { GameCover } from '../components/GameCover.jsx';
import { WindowedList } from '../components/Windowed.jsx';
import { findById } from '../lib/derive.js';
import { formatBytes, formatDate } from '../lib/format.js';
import { kindLabel } from '../lib/games.js';
import { DialogFrame } from './DialogFrame.jsx';
import { submitThenClose } from './submit.js';

export const RESTORE_LIST_LIMIT = 8;

export function CheckpointDialog() {
  const app = useApp();
  const games = app.library.games;
  const canSubmit = !app.busy && app.checkpointGameId !== '';

  const submit = submitThenClose(app, canSubmit, () =>
    app.performAction(
      'capture',
      { gameId: app.checkpointGameId, kind: 'manual', label: app.label },
      app.isDesktop ? 'Checkpoint created. Carry on bravely.' : 'Demo checkpoint created. No real files changed.',
    ),
  );

  return (
    <DialogFrame title="Future you may appreciate this." eyebrow="CREATE A CHECKPOINT" onClose={app.closeDialog}>
      <form onSubmit={submit}>
        <label className="field-label">
          Game
          <select required value={app.checkpointGameId} onChange={(event) => app.setCheckpointGameId(event.target.value)}>
            <option value="" disabled>
              Select a game
            </option>
            {games.map((game) => (
              <option key={game.id} value={game.id}>
                {game.name}
              </option>
            ))}
          </select>
        </label>
        <label className="field-label">
          {'Checkpoint name '}
          <span className="muted">(optional)</span>
          <input
            type="text"
            placeholder="Before I do something stupid"
            autoFocus
            value={app.label}
            onChange={(event) => app.setLabel(event.target.value)}
          />
        </label>
        <p className="small-print">Named checkpoints are kept automatically, regardless of your retention policy.</p>
        <div className="modal-footer">
          <button type="button" className="button" onClick={app.closeDialog}>
            Cancel
          </button>
          <button type="submit" className="button primary" disabled={!canSubmit}>
            <Plus size={16} aria-hidden="true" />
            Create checkpoint
          </button>
        </div>
      </form>
    </DialogFrame>
  );
}

function restoreTitle(result) {
  if (!result) return 'Restore this checkpoint?';
  return result.status === 'unchanged' ? 'Your saves already match' : 'Save files restored and verified';
}

function RestoreOutcome({ result }) {
  const app = useApp();
  return (
    <>
      <div className="notice" role="status">
        <span>
          {result.status === 'unchanged'
            ? 'No files changed. This checkpoint contains the same save data as your current files. Choose an earlier checkpoint to go back.'
            : `${result.fileCount} files verified · ${result.changedFiles} files changed.`}
        </span>
      </div>
      {result.recoveryPath && (
        <p className="small-print">
          {'Original files preserved at '}
          <span className="mono">{result.recoveryPath}</span>
          {'. A protected safety checkpoint is also in your history.'}
        </p>
      )}
      <p className="small-print">Open the game and load its save to check your progress.</p>
      {!app.isDesktop && <p className="small-print">Browser demo: no real files changed.</p>}
      <div className="modal-footer">
        {/* The outcome replaces "Restore save", which had the focus. */}
        <button type="button" className="button primary" autoFocus onClick={app.closeDialog}>
          Done
        </button>
      </div>
    </>
  );
}

function RestorePreviewBody({ snapshot, onRestore }) {
  const app = useApp();
  // Only this snapshot's preview is shown and acted on.
  const preview = app.restorePreview?.snapshotId === snapshot.id ? app.restorePreview : null;
  const changes = preview?.changes ?? [];
  const canRestore = !app.busy && Boolean(preview) && preview.gameRunning !== true && app.closedGameConfirmed;
  return (
    <>
      {!preview && !app.restoreError && (
        <div className="notice" role="status">
          <span>Checking checkpoint and current save files…</span>
        </div>
      )}
      {preview && (
        <>
          <p className="small-print">
            {`${preview.fileCount} files in checkpoint · ${preview.currentFileCount} current files · ${changes.length} files will change.`}
          </p>
          {preview.identical === true && (
            <div className="notice">
              <span>Current files already match. This checkpoint will not change your progress.</span>
            </div>
          )}
          {preview.gameRunning === true && (
            <div className="notice warning">
              <span>The game is running. Close it, then reopen this restore dialog.</span>
            </div>
          )}
          <div className="discovered-list" tabIndex={0}>
            {changes.slice(0, RESTORE_LIST_LIMIT).map((change, index) => (
              <div key={`${index}:${change.path}`} className="mono">
                {`${change.status}: ${change.path}`}
              </div>
            ))}
          </div>
          <label className="modal-confirm">
            <input
              type="checkbox"
              checked={app.closedGameConfirmed}
              onChange={(event) => app.putClosedGameConfirmed(app.opening, event.target.checked, snapshot.id)}
            />
            I have closed the game
          </label>
          <p className="small-print">
            Your current progress is preserved as a protected safety checkpoint before replacement. Restored files are
            verified before success is reported.
          </p>
        </>
      )}
      {app.busy && (
        <div className="notice" role="status">
          <LoaderCircle size={17} aria-hidden="true" />
          <span> Restoring… verifying files and preserving current progress. Keep Kestrove open.</span>
        </div>
      )}
      <div className="modal-footer">
        <button type="button" className="button" disabled={app.busy} onClick={app.closeDialog}>
          Cancel
        </button>
        <button type="button" className="button primary" disabled={!canRestore} onClick={() => onRestore(snapshot)}>
          <RotateCcw size={16} aria-hidden="true" />
          Restore save
        </button>
      </div>
    </>
  );
}

export function RestoreDialog() {
  const app = useApp();
  const snapshot = findById(app.library.snapshots, app.selectedSnapshotId);
  if (!snapshot) return null;
  const game = findById(app.library.games, snapshot.gameId) ?? findById(app.library.games, app.selectedGameId);
  const result = app.restoreResult;

  // The outcome belongs to the opening and the snapshot restored.
  const restore = async (target) => {
    const { opening } = app;
    app.putRestoreError(opening, '', target.id);
    try {
      const { reply } = await app.performAction('restore', { id: target.id });
      // Restored: the outcome shows even when the reload after it failed, so
      // the restore is not offered again.
      app.putRestoreResult(opening, reply, target.id);
    } catch (err) {
      app.putRestoreError(opening, errorText(err), target.id);
    }
  };

  return (
    <DialogFrame
      title={restoreTitle(result)}
      eyebrow="RESTORE SAVE FILES"
      onClose={() => {
        if (!app.busy) app.closeDialog();
      }}
    >
      <div className="restore-summary">
        <GameCover game={game} small />
        <div>
          <strong>{game?.name ?? ''}</strong>
          <p className="small-print">{`${snapshot.label || kindLabel(snapshot)} · ${formatDate(snapshot.createdAt)}`}</p>
        </div>
      </div>
      <div className="field-label">
        {'Destination save folder '}
        <span className="mono">{game?.path ?? ''}</span>
      </div>
      {app.restoreError && (
        <div className="notice warning" role="alert">
          <span>{app.restoreError}</span>
        </div>
      )}
      {result ? <RestoreOutcome result={result} /> : <RestorePreviewBody snapshot={snapshot} onRestore={restore} />}
    </DialogFrame>
  );
}

export function DetailsDialog() {
  const app = useApp();
  const snapshot = findById(app.library.snapshots, app.selectedSnapshotId);
  if (!snapshot) return null;

  const submit = submitThenClose(app, !app.busy, () =>
    app.performAction('patchSnapshot', { ...snapshot, label: app.label, notes: app.notes }, 'Snapshot details saved.'),
  );

  return (
    <DialogFrame title="Leave a note for future you." eyebrow="CHECKPOINT DETAILS" onClose={app.closeDialog}>
      <form onSubmit={submit}>
        <label className="field-label">
          Label
          <input
            type="text"
            placeholder="Before the final boss"
            value={app.label}
            onChange={(event) => app.setLabel(event.target.value)}
          />
        </label>
        <label className="field-label">
          Notes
          <textarea
            rows={4}
            placeholder="What makes this moment worth keeping?"
            value={app.notes}
            onChange={(event) => app.setNotes(event.target.value)}
          />
        </label>
        <div className="modal-footer">
          <button type="button" className="button" onClick={app.closeDialog}>
            Cancel
          </button>
          <button type="submit" className="button primary" disabled={app.busy}>
            Save details
          </button>
        </div>
      </form>
    </DialogFrame>
  );
}

function FileSide({ file }) {
  return (
    <div>
      <div>{file ? formatBytes(file.size) : '—'}</div>
      <small>{file ? formatDate(file.modified) : ''}</small>
    </div>
  );
}

// One entry of the comparison; COMPARE_ROW_PX high unless its path takes
// more than one line.
const COMPARE_ROW_PX = 68;
const compareRow = (change, index) => (
  <div key={`${index}:${change.path}`} className="compare-row" data-row={index}>
    <div>
      <span className={`change-tag ${change.status}`}>{change.status}</span>
      <div className="mono">{change.path}</div>
    </div>
    <FileSide file={change.before} />
    <FileSide file={change.after} />
  </div>
);

// A compared snapshot that a reload removed has no creation time any more.
const compareTime = (snapshot) => (snapshot ? formatDate(snapshot.createdAt) : '—');

export function CompareDialog() {
  const app = useApp();
  // The snapshot ticked last is the "before" snapshot.
  const [afterId, beforeId] = app.compareIds;
  const before = findById(app.library.snapshots, beforeId);
  const after = findById(app.library.snapshots, afterId);
  const changes = app.comparison ?? [];
  return (
    <DialogFrame title="What changed between saves?" eyebrow="SNAPSHOT COMPARISON" wide onClose={app.closeDialog}>
      <div className="compare-summary">
        {compareTime(before)} <ArrowRight size={17} aria-hidden="true" /> {compareTime(after)}
      </div>
      <div className="compare-table">
        <div className="compare-head">
          <span>FILE / STATUS</span>
          <span>BEFORE</span>
          <span>AFTER</span>
        </div>
        {changes.length === 0 ? (
          <div className="empty">
            <CircleCheck size={26} aria-hidden="true" />
            <h3>Same files. Same state.</h3>
            <p>These snapshots contain identical file contents.</p>
          </div>
        ) : (
          <WindowedList
            className="compare-list"
            items={changes}
            rowHeight={COMPARE_ROW_PX}
            renderRow={compareRow}
          />
        )}
      </div>
      <p className="small-print">File-level comparison. Kestrove doesn’t interpret proprietary game save formats.</p>
    </DialogFrame>
  );
}

function VerificationReport({ report }) {
  const app = useApp();
  const missing = report.missingBlobs ?? [];
  const corrupt = report.corruptBlobs ?? [];
  const orphaned = report.orphanedBlobs ?? [];
  const hashes = [...missing, ...corrupt, ...orphaned];
  const rows = [
    ['Missing blobs', missing.length, true],
    ['Corrupt blobs', corrupt.length, true],
    ['Orphaned blobs', orphaned.length, false],
  ];
  return (
    <>
      <div className="verify-hero">
        <ShieldCheck size={38} aria-hidden="true" />
        <strong>{report.healthySnapshots}</strong>
        <span>{app.isDesktop ? 'healthy snapshots' : 'healthy demo snapshots'}</span>
      </div>
      <div className="verify-results">
        {rows.map(([name, count, alarming]) => (
          <div key={name}>
            <span>{name}</span>
            <strong className={alarming && count > 0 ? 'error-text' : undefined}>{count}</strong>
          </div>
        ))}
      </div>
      {hashes.length > 0 && (
        <details>
          <summary>View affected blob hashes</summary>
          <pre className="mono">{hashes.join('\n')}</pre>
        </details>
      )}
      <p className="small-print">
        {app.isDesktop
          ? 'Every referenced file was checked against its BLAKE3 content hash. No questionable data was deleted.'
          : 'This is a simulated report. The desktop app verifies real stored files against their BLAKE3 content hashes.'}
      </p>
    </>
  );
}

export function VerifyDialog() {
  const app = useApp();
  const report = app.verification;
  // Without a report: the turning circle only while a check runs; otherwise
  // the failure, from the banner or, once that was dismissed, as remembered.
  const failure = app.error || (app.verifying ? '' : app.verificationError);
  return (
    <DialogFrame
      title={report ? 'Your library, inspected.' : 'Checking the time machine…'}
      eyebrow="INTEGRITY VERIFICATION"
      onClose={app.closeDialog}
    >
      {report ? (
        <VerificationReport report={report} />
      ) : (
        <div className="empty">
          {failure ? (
            <p className="error-text">{failure}</p>
          ) : app.verifying ? (
            <>
              <LoaderCircle size={30} className="spin" aria-hidden="true" />
              <p>Verifying stored files. Large libraries can take a moment.</p>
            </>
          ) : null}
        </div>
      )}
      <div className="modal-footer">
        <button type="button" className="button" onClick={app.closeDialog}>
          Done
        </button>
      </div>
    </DialogFrame>
  );
}

export function AboutDialog() {
  const app = useApp();
  return (
    <DialogFrame title="Because autosave is not a backup strategy." eyebrow={`KESTROVE · V${VERSION}`} onClose={app.closeDialog}>
      <p className="modal-description">
        Your personal undo button for game saves. Automatic snapshots, protected checkpoints, and a way back when things
        go sideways.
      </p>
      <div className="notice">
        <Monitor size={20} aria-hidden="true" />
        <span>
          {app.isDesktop
            ? 'You’re running the desktop app. Your snapshots stay on this device.'
            : 'You’re exploring the browser demo. All games and snapshots here are sample data stored in this browser. The desktop app protects your real saves with C++, SQLite and native file-system monitoring.'}
        </span>
      </div>
      <div className="about-stack">
        <div>
          <ShieldCheck size={17} aria-hidden="true" />
          Local first. No account required.
        </div>
        <div>
          <GitBranch size={17} aria-hidden="true" />
          BLAKE3 deduplication + Zstandard compression.
        </div>
        <div>
          <Monitor size={17} aria-hidden="true" />
          Built for Windows, Linux, and macOS.
        </div>
      </div>
      <p className="small-print">
        {'To run the desktop app from the source tree, use '}
        <code>scripts/run</code>
        {'. Game artwork belongs to its respective publishers.'}
      </p>
      <div className="modal-footer">
        <button type="button" className="button primary" onClick={app.closeDialog}>
          {'Back to my second chances '}
          <ArrowRight size={15} aria-hidden="true" />
        </button>
      </div>
    </DialogFrame>
  );
}
