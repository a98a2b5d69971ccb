import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { makeFile, makeGame, makeLibrary, makeSnapshot } from '../lib/fixtures.js';
import { formatDate } from '../lib/format.js';
import { renderWithApp } from '../test/fakeApp.jsx';
import {
  AboutDialog, CheckpointDialog, CompareDialog, DetailsDialog, RestoreDialog, VerifyDialog,
} from './SnapshotDialogs.jsx';

const flush = () => act(async () => {});
const button = (name) => screen.getByRole('button', { name });
const dialogText = () => screen.getByRole('dialog').textContent;

const game = makeGame({ name: 'Elden <i>Ring</i>', path: '/saves/<er>', steamAppId: '1245620' });
const other = makeGame({ name: 'Hades', running: true });
const snapshot = makeSnapshot(game, { kind: 'manual', label: 'Before <b>Malenia</b>', notes: 'n', favorite: true });
const library = makeLibrary({ games: [game, other], snapshots: [snapshot] });

describe('checkpoint dialog', () => {
  it('lists the games in library order after a disabled placeholder', () => {
    renderWithApp(<CheckpointDialog />, { library, checkpointGameId: other.id });
    expect(screen.getByRole('dialog', { name: 'Future you may appreciate this.' })).toBeTruthy();
    const options = [...screen.getByRole('combobox').options].map((o) => [o.value, o.textContent, o.disabled]);
    expect(options).toEqual([['', 'Select a game', true], [game.id, 'Elden <i>Ring</i>', false], [other.id, 'Hades', false]]);
    expect(screen.getByRole('combobox').value).toBe(other.id);
    expect(screen.getByText('Named checkpoints are kept automatically, regardless of your retention policy.')).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByPlaceholderText('Before I do something stupid'));
  });

  it.each([
    ['a game chosen', { checkpointGameId: game.id }, true],
    ['no game', { checkpointGameId: '' }, false],
    ['busy', { checkpointGameId: game.id, busy: true }, false],
  ])('"Create checkpoint" with %s: enabled %s', (_, state, enabled) => {
    const { app } = renderWithApp(<CheckpointDialog />, { library, ...state });
    expect(button('Create checkpoint').disabled).toBe(!enabled);
    fireEvent.submit(button('Create checkpoint').closest('form'));
    expect(app.performAction).toHaveBeenCalledTimes(enabled ? 1 : 0);
  });

  it.each([
    [true, 'Checkpoint created. Carry on bravely.'],
    [false, 'Demo checkpoint created. No real files changed.'],
  ])('desktop %s: captures a manual checkpoint with an empty name and the toast "%s", then closes', async (isDesktop, toast) => {
    const { app } = renderWithApp(<CheckpointDialog />, { library, checkpointGameId: game.id, isDesktop });
    fireEvent.click(button('Create checkpoint'));
    await flush();
    expect(app.performAction).toHaveBeenCalledWith('capture', { gameId: game.id, kind: 'manual', label: '' }, toast);
    expect(app.closeOpening.mock.calls).toEqual([[app.opening]]);
  });

  it('stays open when the capture is refused', async () => {
    const { app } = renderWithApp(<CheckpointDialog />, { library, checkpointGameId: game.id, label: 'x' });
    app.performAction.mockRejectedValue('Game not found');
    fireEvent.click(button('Create checkpoint'));
    await flush();
    expect(app.closeOpening).not.toHaveBeenCalled();
  });
});

const changes = (n) =>
  Array.from({ length: n }, (_, i) => ({ path: `file${i}.sav`, status: i % 2 ? 'added' : 'modified', before: null, after: null }));
const preview = (fields = {}) => ({
  snapshotId: snapshot.id, savePath: game.path, fileCount: 3, currentFileCount: 2, changes: changes(2), identical: false, gameRunning: false, ...fields,
});

describe('restore dialog', () => {
  const CHECKING = 'Checking checkpoint and current save files…';
  const RUNNING = 'The game is running. Close it, then reopen this restore dialog.';
  const IDENTICAL = 'Current files already match. This checkpoint will not change your progress.';
  const RESTORING = ' Restoring… verifying files and preserving current progress. Keep Kestrove open.';
  const CHECK_GAME = 'Open the game and load its save to check your progress.';
  const DEMO = 'Browser demo: no real files changed.';
  const RECOVERY = 'Original files preserved at /saves/.kestrove-recovery-1. A protected safety checkpoint is also in your history.';
  const restored = { status: 'restored', fileCount: 3, changedFiles: 2, recoveryPath: '/saves/.kestrove-recovery-1' };
  const unchanged = { status: 'unchanged', fileCount: 3, changedFiles: 0, recoveryPath: null };

  // Each state: what the dialog shows, and whether "Restore save" (null: not
  // drawn) and "Cancel" are enabled.
  it.each([
    {
      name: 'checking',
      state: {},
      title: 'Restore this checkpoint?',
      shows: [CHECKING],
      hides: ['I have closed the game', RUNNING],
      restore: false,
      cancel: true,
    },
    {
      name: 'preview failed',
      state: { restoreError: 'This checkpoint contains no save files and cannot restore progress.' },
      title: 'Restore this checkpoint?',
      shows: ['This checkpoint contains no save files and cannot restore progress.'],
      hides: [CHECKING, 'I have closed the game'],
      restore: false,
      cancel: true,
    },
    {
      name: 'previewed, not ticked',
      state: { restorePreview: preview() },
      title: 'Restore this checkpoint?',
      shows: ['3 files in checkpoint · 2 current files · 2 files will change.', 'modified: file0.sav', 'added: file1.sav', 'I have closed the game'],
      hides: [CHECKING, IDENTICAL, RUNNING, RESTORING],
      restore: false,
      cancel: true,
    },
    {
      name: 'previewed and ticked',
      state: { restorePreview: preview(), closedGameConfirmed: true },
      title: 'Restore this checkpoint?',
      shows: ['Your current progress is preserved as a protected safety checkpoint before replacement. Restored files are verified before success is reported.'],
      hides: [],
      restore: true,
      cancel: true,
    },
    {
      name: 'identical, ticked',
      state: { restorePreview: preview({ identical: true, changes: [] }), closedGameConfirmed: true },
      title: 'Restore this checkpoint?',
      shows: [IDENTICAL, '3 files in checkpoint · 2 current files · 0 files will change.'],
      hides: [RUNNING],
      restore: true,
      cancel: true,
    },
    {
      name: 'game running, ticked',
      state: { restorePreview: preview({ gameRunning: true }), closedGameConfirmed: true },
      title: 'Restore this checkpoint?',
      shows: [RUNNING],
      hides: [IDENTICAL],
      restore: false,
      cancel: true,
    },
    {
      name: 'restoring',
      state: { restorePreview: preview(), closedGameConfirmed: true, busy: true },
      title: 'Restore this checkpoint?',
      shows: [RESTORING],
      hides: [],
      restore: false,
      cancel: false,
    },
    {
      name: 'restore failed',
      state: { restorePreview: preview(), closedGameConfirmed: true, restoreError: 'Restore failed and was rolled back: disk full' },
      title: 'Restore this checkpoint?',
      shows: ['Restore failed and was rolled back: disk full', '3 files in checkpoint · 2 current files · 2 files will change.'],
      hides: [],
      restore: true,
      cancel: true,
    },
    {
      name: 'restored',
      state: { restorePreview: preview(), restoreResult: restored },
      title: 'Save files restored and verified',
      shows: ['3 files verified · 2 files changed.', RECOVERY, CHECK_GAME],
      hides: [DEMO, 'I have closed the game'],
      restore: null,
      cancel: null,
    },
    {
      name: 'unchanged',
      state: { restorePreview: preview({ identical: true }), restoreResult: unchanged },
      title: 'Your saves already match',
      shows: ['No files changed. This checkpoint contains the same save data as your current files. Choose an earlier checkpoint to go back.', CHECK_GAME],
      hides: ['Original files preserved at', DEMO],
      restore: null,
      cancel: null,
    },
    {
      name: 'restored in the demonstration',
      state: { restoreResult: { ...restored, recoveryPath: null }, isDesktop: false },
      title: 'Save files restored and verified',
      shows: [DEMO, CHECK_GAME],
      hides: ['Original files preserved at'],
      restore: null,
      cancel: null,
    },
  ])('$name', ({ state, title, shows, hides, restore, cancel }) => {
    renderWithApp(<RestoreDialog />, { library, selectedSnapshotId: snapshot.id, ...state });
    expect(screen.getByRole('dialog', { name: title })).toBeTruthy();
    expect(screen.getByText('RESTORE SAVE FILES')).toBeTruthy();
    const text = dialogText();
    for (const line of shows) expect(text).toContain(line);
    for (const line of hides) expect(text).not.toContain(line);
    const restoreButton = screen.queryByRole('button', { name: 'Restore save' });
    expect(restoreButton ? !restoreButton.disabled : null).toBe(restore);
    const cancelButton = screen.queryByRole('button', { name: 'Cancel' });
    expect(cancelButton ? !cancelButton.disabled : null).toBe(cancel);
    if (restore === null) expect(button('Done')).toBeTruthy();
  });

  it('sums up the snapshot and its game, as text', () => {
    renderWithApp(<RestoreDialog />, { library, selectedSnapshotId: snapshot.id });
    expect(document.querySelector('.restore-summary').textContent).toBe(
      `Elden <i>Ring</i>Before <b>Malenia</b> · ${formatDate(snapshot.createdAt)}`,
    );
    expect(document.querySelector('.restore-summary img').getAttribute('src')).toBe('/covers/1245620.jpg');
    expect(document.querySelector('.field-label').textContent).toBe('Destination save folder /saves/<er>');
    expect(document.querySelector('b, i')).toBeNull();
  });

  it('names an unlabelled snapshot by its kind', () => {
    const plain = makeSnapshot(game, { kind: 'automatic', label: '' });
    renderWithApp(<RestoreDialog />, { library: makeLibrary({ games: [game], snapshots: [plain] }), selectedSnapshotId: plain.id });
    expect(document.querySelector('.restore-summary').textContent).toContain('Automatic snapshot · ');
  });

  it('lists eight of twelve changes and counts all twelve', () => {
    renderWithApp(<RestoreDialog />, { library, selectedSnapshotId: snapshot.id, restorePreview: preview({ changes: changes(12) }) });
    expect(document.querySelectorAll('.discovered-list .mono')).toHaveLength(8);
    expect(dialogText()).toContain('12 files will change.');
  });

  it('is drawn only while the selected snapshot exists', () => {
    const { container } = renderWithApp(<RestoreDialog />, { library, selectedSnapshotId: 'gone' });
    expect(container.innerHTML).toBe('');
  });

  it('the tick sets the closed-game confirmation', () => {
    const { app } = renderWithApp(<RestoreDialog />, { library, selectedSnapshotId: snapshot.id, restorePreview: preview() });
    fireEvent.click(screen.getByLabelText('I have closed the game'));
    expect(app.putClosedGameConfirmed).toHaveBeenCalledWith(app.opening, true, snapshot.id);
  });

  it.each([
    ['success', (app) => app.performAction.mockResolvedValue({ reply: { status: 'restored' }, reloadError: null }), { status: 'restored' }, ''],
    ['success whose reload failed', (app) => app.performAction.mockResolvedValue({ reply: { status: 'restored' }, reloadError: 'database is locked' }), { status: 'restored' }, ''],
    ['failure', (app) => app.performAction.mockRejectedValue('Close the game before restoring.'), null, 'Close the game before restoring.'],
  ])('"Restore save" on %s', async (_, arrange, result, error) => {
    const { app } = renderWithApp(<RestoreDialog />, { library, selectedSnapshotId: snapshot.id, restorePreview: preview(), closedGameConfirmed: true });
    arrange(app);
    fireEvent.click(button('Restore save'));
    await flush();
    expect(app.putRestoreError.mock.calls[0]).toEqual([app.opening, '', snapshot.id]);
    expect(app.performAction).toHaveBeenCalledWith('restore', { id: snapshot.id });
    if (result) expect(app.putRestoreResult).toHaveBeenCalledWith(app.opening, result, snapshot.id);
    else expect(app.putRestoreResult).not.toHaveBeenCalled();
    expect(app.putRestoreError).toHaveBeenLastCalledWith(app.opening, error, snapshot.id);
  });

  it.each([
    [false, 3],
    [true, 0],
  ])('while busy is %s, Escape, the close button and the backdrop close it %d times', (busy, times) => {
    const { app } = renderWithApp(<RestoreDialog />, { library, selectedSnapshotId: snapshot.id, busy });
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.click(button('Close dialog'));
    fireEvent.mouseDown(document.querySelector('.modal-backdrop'));
    expect(app.closeDialog).toHaveBeenCalledTimes(times);
  });
});

describe('details dialog', () => {
  it('sends the whole record with the edited label and notes, flags as they were', async () => {
    const { app } = renderWithApp(<DetailsDialog />, { library, selectedSnapshotId: snapshot.id, label: 'New', notes: 'Why' });
    expect(screen.getByRole('dialog', { name: 'Leave a note for future you.' })).toBeTruthy();
    expect(screen.getByPlaceholderText('What makes this moment worth keeping?').rows).toBe(4);
    fireEvent.click(button('Save details'));
    await flush();
    expect(app.performAction).toHaveBeenCalledWith('patchSnapshot', { ...snapshot, label: 'New', notes: 'Why' }, 'Snapshot details saved.');
    expect(app.closeOpening.mock.calls).toEqual([[app.opening]]);
  });

  it.each([
    ['busy', { busy: true }, (app) => app, 0, 0],
    ['refused', {}, (app) => app.performAction.mockRejectedValue('Snapshot not found'), 1, 0],
  ])('when %s it does not close', async (_, state, arrange, sent, closes) => {
    const { app } = renderWithApp(<DetailsDialog />, { library, selectedSnapshotId: snapshot.id, ...state });
    arrange(app);
    expect(button('Save details').disabled).toBe(Boolean(state.busy));
    fireEvent.submit(button('Save details').closest('form'));
    await flush();
    expect(app.performAction).toHaveBeenCalledTimes(sent);
    expect(app.closeOpening).toHaveBeenCalledTimes(closes);
  });
});

describe('comparison dialog', () => {
  const older = makeSnapshot(game, { createdAt: '2025-03-01T10:00:00+00:00' });
  const newer = makeSnapshot(game, { createdAt: '2025-03-02T10:00:00+00:00' });
  const lib = makeLibrary({ games: [game], snapshots: [newer, older] });
  // The snapshot ticked last is "before".
  const compareIds = [newer.id, older.id];

  it('lists every change with its sizes and times, in reply order', () => {
    const comparison = [
      { path: 'a<b>.sav', status: 'added', before: null, after: makeFile('a', 2048) },
      { path: 'b.sav', status: 'removed', before: makeFile('b', 10), after: null },
      { path: 'c.sav', status: 'modified', before: makeFile('c', 1024), after: makeFile('c', 1536) },
    ];
    renderWithApp(<CompareDialog />, { library: lib, compareIds, comparison });
    expect(screen.getByRole('dialog', { name: 'What changed between saves?' }).className).toBe('modal wide');
    expect(document.querySelector('.compare-summary').textContent).toBe(
      `${formatDate(older.createdAt)}  ${formatDate(newer.createdAt)}`,
    );
    expect(document.querySelector('.compare-head').textContent).toBe('FILE / STATUSBEFOREAFTER');
    const when = formatDate('2025-03-01T10:00:00+00:00');
    const rows = [...document.querySelectorAll('.compare-row')].map((row) => [
      row.querySelector('.change-tag').className,
      row.textContent,
    ]);
    expect(rows).toEqual([
      ['change-tag added', `addeda<b>.sav—2.0 KB${when}`],
      ['change-tag removed', `removedb.sav10 B${when}—`],
      ['change-tag modified', `modifiedc.sav1.0 KB${when}1.5 KB${when}`],
    ]);
    expect(screen.queryByRole('button', { name: 'Done' })).toBeNull();
  });

  it('an empty comparison shows the same-state notice below the heads', () => {
    renderWithApp(<CompareDialog />, { library: lib, compareIds, comparison: [] });
    const empty = document.querySelector('.compare-table .empty');
    expect(empty.textContent).toBe('Same files. Same state.These snapshots contain identical file contents.');
    expect(dialogText()).toContain('File-level comparison. Kestrove doesn’t interpret proprietary game save formats.');
  });

  it('stays usable when a compared snapshot left the library', () => {
    const { app } = renderWithApp(<CompareDialog />, { library: makeLibrary({ games: [game], snapshots: [newer] }), compareIds, comparison: [] });
    expect(document.querySelector('.compare-summary').textContent).toBe(`—  ${formatDate(newer.createdAt)}`);
    fireEvent.click(button('Close dialog'));
    expect(app.closeDialog).toHaveBeenCalled();
  });
});

describe('verification dialog', () => {
  const report = { healthySnapshots: 41, missingBlobs: ['m1'], corruptBlobs: [], orphanedBlobs: ['o1', 'o2'] };
  const SPINNER = 'Verifying stored files. Large libraries can take a moment.';

  it.each([
    { name: 'running', state: { verifying: true }, title: 'Checking the time machine…', text: SPINNER, spinner: true },
    { name: 'running, banner holds an error', state: { verifying: true, error: 'engine says no' }, title: 'Checking the time machine…', text: 'engine says no', spinner: false },
    { name: 'failed', state: { error: 'Cannot read blobs', verificationError: 'Cannot read blobs' }, title: 'Checking the time machine…', text: 'Cannot read blobs', spinner: false },
    { name: 'failed, banner dismissed', state: { verificationError: 'Cannot read blobs' }, title: 'Checking the time machine…', text: 'Cannot read blobs', spinner: false },
    { name: 'no check running', state: {}, title: 'Checking the time machine…', text: '', spinner: false },
  ])('without a report, $name', ({ state, title, text, spinner }) => {
    renderWithApp(<VerifyDialog />, state);
    expect(screen.getByRole('dialog', { name: title })).toBeTruthy();
    const empty = document.querySelector('.modal .empty');
    expect(empty.textContent).toBe(text);
    expect(Boolean(empty.querySelector('.spin'))).toBe(spinner);
    if (text && !spinner) expect(empty.querySelector('.error-text').textContent).toBe(text);
  });

  it.each([
    [true, 'healthy snapshots', 'Every referenced file was checked against its BLAKE3 content hash. No questionable data was deleted.'],
    [false, 'healthy demo snapshots', 'This is a simulated report. The desktop app verifies real stored files against their BLAKE3 content hashes.'],
  ])('with a report (desktop %s): counts, colours, hashes and "%s"', (isDesktop, caption, print) => {
    const { app } = renderWithApp(<VerifyDialog />, { verification: report, isDesktop });
    expect(screen.getByRole('dialog', { name: 'Your library, inspected.' })).toBeTruthy();
    expect(document.querySelector('.verify-hero').textContent).toBe(`41${caption}`);
    const rows = [...document.querySelectorAll('.verify-results > div')].map((row) => [
      row.textContent,
      row.querySelector('strong').className,
    ]);
    expect(rows).toEqual([
      ['Missing blobs1', 'error-text'],
      ['Corrupt blobs0', ''],
      ['Orphaned blobs2', ''],
    ]);
    const details = document.querySelector('details');
    expect(details.open).toBe(false);
    expect(details.querySelector('summary').textContent).toBe('View affected blob hashes');
    expect(details.querySelector('pre').textContent).toBe('m1\no1\no2');
    expect(dialogText()).toContain(print);
    fireEvent.click(button('Done'));
    expect(app.closeDialog).toHaveBeenCalled();
  });

  it('a clean report has no hash list', () => {
    renderWithApp(<VerifyDialog />, { verification: { healthySnapshots: 3, missingBlobs: [], corruptBlobs: [], orphanedBlobs: [] } });
    expect(document.querySelector('details')).toBeNull();
  });
});

describe('about dialog', () => {
  it.each([
    [true, 'You’re running the desktop app. Your snapshots stay on this device.'],
    [false, 'You’re exploring the browser demo. All games and snapshots here are sample data stored in this browser.'],
  ])('desktop %s says "%s"', (isDesktop, line) => {
    const { app } = renderWithApp(<AboutDialog />, { isDesktop });
    expect(screen.getByRole('dialog', { name: 'Because autosave is not a backup strategy.' })).toBeTruthy();
    expect(screen.getByText('KESTROVE · V0.1.0')).toBeTruthy();
    expect(document.querySelector('.notice').textContent).toContain(line);
    expect(document.querySelector('.about-stack').textContent).toBe(
      'Local first. No account required.BLAKE3 deduplication + Zstandard compression.Built for Windows, Linux, and macOS.',
    );
    expect(document.querySelector('.small-print code').textContent).toBe('scripts/run');
    expect(document.querySelector('.small-print').textContent).toMatch(/\. Game artwork belongs to its respective publishers\.$/);
    fireEvent.click(button('Back to my second chances'));
    expect(app.closeDialog).toHaveBeenCalled();
  });
});
