// The submit handler of a dialog's form that runs one action: nothing while
// `ready` is false; once the action was carried out the dialog closes, also
// when the reload after it failed, so that the same request is not offered
// again; a refused action leaves the dialog open with what was typed (its
// message is in the error banner).
export function submitThenClose(app, ready, run) {
  return async (event) => {
    event.preventDefault();
    if (!ready) return;
    try {
      await run();
      app.closeDialog();
    } catch {
      // Refused: the dialog stays open.
    }
  };
}
