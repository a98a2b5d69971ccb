// The submit handler of a dialog's form that runs one action: nothing while
// `ready` is false; once the action was carried out the dialog closes, also
// when the reload after it failed, so that the same request is not offered
// again; a refused action leaves the dialog open with what was typed (its
// message is in the error banner). What closes is the opening the form was
// submitted from: an action that ends after it was closed closes nothing
// opened since.
export function submitThenClose(app, ready, run) {
  return async (event) => {
    event.preventDefault();
    if (!ready) return;
    const { opening } = app;
    try {
      await run();
      app.closeOpening(opening);
    } catch {
      // Refused: the dialog stays open.
    }
  };
}
