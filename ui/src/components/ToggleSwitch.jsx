// A switch that only reports the wanted value: it shows `on` as given, so it
// changes once the caller's change has come back in the library.
export function ToggleSwitch({ on, onChange, label }) {
  return (
    <button
      type="button"
      className={on ? 'toggle on' : 'toggle'}
      role="switch"
      aria-checked={on ? 'true' : 'false'}
      aria-label={label}
      onClick={() => onChange(!on)}
    >
      <span />
    </button>
  );
}
