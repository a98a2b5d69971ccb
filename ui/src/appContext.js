// The interface state shared by every view and dialog, held by `App` and
// handed down through `AppContext` (put together in useAppRuntime.js from
// runtime/useLibrary.js, runtime/useActions.js and runtime/useDialogs.js).
// Read it with `useApp()`:
//
//   const app = useApp();
//
// Mode flags
//   app.isDesktop, app.isMac            fixed for the life of the page
//   app.searchRef                       ref for the top bar's search <input>
//                                       (Ctrl/Cmd+K focuses it)
//
// State (value / setter; initial value first)
//   library          null | LibraryView          (only reloadLibrary changes it)
//   view             'library'|'timeline'|'favorites'|'storage'|'settings'
//                    (change through navigate)
//   selectedGameId   null | game id               (change through navigate)
//   searchText       ''                           setSearchText
//   libraryTab       'all'|'watching'|'paused'    setLibraryTab
//   timelineFilter   'all'|'automatic'|'manual'|'panic'|'favorites'
//                                                 setTimelineFilter
//   gridLayout       true (cards) | false (list)  setGridLayout
//   dialog           null|'add'|'checkpoint'|'folder'|'restore'|'edit'|
//                    'compare'|'verify'|'about'   setDialog, closeDialog()
//   selectedSnapshotId null | snapshot id         setSelectedSnapshotId
//   compareIds       [] (at most two ids, in the order ticked)  setCompareIds
//   busy             false                        (runAction only)
//   error            ''  the error banner text    setError ('' dismisses)
//   toast            ''                           setToast ('' dismisses)
//   settingsSection  'General'|'Storage'|'Snapshots'|'Hotkeys'|'Advanced'
//                                                 setSettingsSection
//   gameName         ''  add-game name field      setGameName
//   steamAppId       null | text                  setSteamAppId
//   folderPath       ''  the folder field         setFolderPath;
//                                                 putFolderPath(owner, path)
//   detectedGames    null | DiscoveryCandidate[]  putDetectedGames(owner, list)
//   folderInspection null | FolderInspection     (filled by the folder check)
//   folderError      ''                           putFolderError(owner, text, folderPath, gameId)
//   checkpointGameId ''  | game id                setCheckpointGameId
//   label            ''  label field              setLabel
//   notes            ''  notes field              setNotes
//   comparison       []  FileChange[]             (filled by compare)
//   verification     null | HealthReport          (runVerification)
//   verifying        false; true while the opening's runVerification runs
//   verificationError ''  its failure text, kept after the banner is dismissed
//   restorePreview   null | RestorePreview       (filled by the preview load)
//   restoreResult    null | RestoreReport         putRestoreResult(owner, report, snapshotId)
//   restoreError     ''                           putRestoreError(owner, text, snapshotId)
//   closedGameConfirmed false                     putClosedGameConfirmed(owner, ticked, snapshotId)
//   opening          the key of the dialog's opening shown (runtime/openings.js)
//
// What a dialog loads, ticks or does belongs to the opening it was made
// from: every setDialog, closing included, starts a new opening, whose key
// names the count of openings and the dialog and stays the same while the
// dialog is open, whatever the page does behind it (Ctrl+"," may hide the
// save-folder dialog by clearing the selected game; it is the same opening
// when a game is selected again). A request made from a dialog notes
// `app.opening` as its owner, and what its reply fills it puts for that
// owner (the put* operations, `closeOpening`): under another opening it
// reads as the initial value, and a put or a close for an opening no longer
// open does nothing. So every opening is drawn from its first frame without
// an earlier one's reply, an action's success closes the very dialog it was
// started from, and a late reply fills or closes nothing opened since; the
// action runner still shows its toast or failure. What stands for what the
// dialog shows is also filed under what it was asked for: the folder
// check's outcome and folderError under the folder text and the game (in
// the save-folder dialog), the restore dialog's values under the snapshot.
// The folder check (dialogs 'add' and 'folder': inspects folderPath 250 ms
// after its last change) and the preview load (dialog 'restore' with a
// selected snapshot) run by themselves inside App.
//
// Operations (stable across renders)
//   sendRequest(action, fields = {})     -> Promise<reply>; direct, no banner
//   reloadLibrary()                      -> Promise<LibraryView>; rejects with the error
//   runAction(action, fields = {}, toast = '')
//                                        busy flag, banner cleared, request,
//                                        reload, toast; resolves with the reply,
//                                        rejects after showing the error
//   performAction(action, fields = {}, toast = '')
//                                        as runAction, for callers that must
//                                        not repeat an action the backend has
//                                        carried out: resolves with
//                                        { reply, reloadError } once the backend
//                                        accepted it (reloadError: the failed
//                                        reload after it, already in the banner;
//                                        the toast shows all the same); rejects
//                                        only when the backend refused it
//   startAction(action, fields = {}, toast = '')   runAction, not awaited
//
// "patchSnapshot" and "saveSettings" (through any of the three runners) are
// sent one after another, each with only the keys that differ from the
// record shown laid over the newest record known, so quick successive
// changes never undo each other.
//   panicSave()                          panic capture with the mode's toast
//   navigate(view, gameId = null)        switch view; clears search, selected
//                                        snapshot, compare ids, timeline filter
//   closeDialog()
//   closeOpening(owner)                  closeDialog while the opening `owner` is shown
//   openAddDialog()                      resets the add-game form, opens 'add'
//   openCheckpointDialog()               presets the checkpoint game, opens 'checkpoint'
//   chooseSaveFolder(startInLibrary = false)   fills folderPath from a folder dialog
//   exportToArchive(snapshot = null)     null: the selected game's whole history
//   importFromArchive()
//   exportDiagnostics()
//   compare()                            "compare" for the two ticked snapshots through
//                                        runAction; opens 'compare' with the reply
//                                        when the same two are ticked, in the same
//                                        order, and no dialog is drawn
//   runVerification()                    opens 'verify', fills verification
//   updateSettings(changedKeys)          saveSettings with all ten keys
//
// The flows (chooseSaveFolder, export, import, diagnostics, verification,
// panicSave) never reject: their failures land in the error banner.
import { createContext, useContext } from 'react';

export const AppContext = createContext(null);

// The whole state, dialogs' included, for the dialog layer: App hands the
// views and the frame a value without what the dialogs hold (the runtime's
// `pageState`, see useAppRuntime.js) and the dialogs the whole of it.
export const RuntimeContext = createContext(null);

export function useApp() {
  const app = useContext(AppContext);
  if (!app) throw new Error('useApp must be used inside App');
  return app;
}
