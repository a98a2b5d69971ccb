// The global settings. Every control saves at once through updateSettings
// and shows the value of the last library reply.
import { ArrowDownToLine, ArrowRight, ChevronRight, Info, Terminal } from 'lucide-react';
import { useApp } from '../appContext.js';
import { ToggleSwitch } from '../components/ToggleSwitch.jsx';
import { retentionChoices } from '../lib/games.js';

export const SECTIONS = ['General', 'Storage', 'Snapshots', 'Hotkeys', 'Advanced'];

const COMPRESSION_LEVELS = [1, 3, 6, 9, 15, 19];
const STORAGE_LIMITS = [0, 5, 10, 25, 50, 100];
const DEBOUNCE_MS = [500, 1000, 2000, 5000, 10000, 30000];

const HOTKEYS = [
  ['Create checkpoint', 'S'],
  ['Panic save', 'F12'],
  ['Open Kestrove', 'Space'],
];

function Row({ title, mono, description, children }) {
  return (
    <div className="settings-row">
      <div>
        <strong>{title}</strong>
        {mono !== undefined && <span className="mono">{mono}</span>}
        {description !== undefined && <span>{description}</span>}
      </div>
      {children}
    </div>
  );
}

function ToggleRow({ title, description, settingKey }) {
  const app = useApp();
  const on = Boolean(app.library.settings[settingKey]);
  return (
    <Row title={title} description={description}>
      <ToggleSwitch on={on} label={title} onChange={(value) => app.updateSettings({ [settingKey]: value })} />
    </Row>
  );
}

// A select whose options carry numbers; the chosen value is sent as one.
function NumberSelect({ label, settingKey, options, text }) {
  const app = useApp();
  return (
    <select
      aria-label={label}
      value={String(app.library.settings[settingKey])}
      onChange={(event) => app.updateSettings({ [settingKey]: Number(event.target.value) })}
    >
      {options.map((value) => (
        <option key={value} value={String(value)}>
          {text(value)}
        </option>
      ))}
    </select>
  );
}

function General() {
  const app = useApp();
  const { settings, games } = app.library;
  return (
    <>
      <ToggleRow title="Launch at startup" description="A little protection, every time you log in." settingKey="launchAtStartup" />
      <ToggleRow title="Keep running in the system tray" description="Closing the window keeps your saves protected." settingKey="minimizeToTray" />
      <ToggleRow title="Snapshot notifications" description="A quiet heads-up when a checkpoint is created." settingKey="notifications" />
      <ToggleRow title="Panic save notifications" description="Know your emergency checkpoint made it safely." settingKey="panicNotifications" />
      <Row title="Panic save target" description="Choose a game, or follow your most recent activity.">
        <select
          aria-label="Panic save target"
          value={settings.panicGameId ?? ''}
          onChange={(event) => app.updateSettings({ panicGameId: event.target.value || null })}
        >
          <option value="">Most recently active</option>
          {games.map((game) => (
            <option key={game.id} value={game.id}>
              {game.name}
            </option>
          ))}
        </select>
      </Row>
    </>
  );
}

function Storage() {
  const app = useApp();
  return (
    <>
      <Row
        title="Storage directory"
        mono={app.library.storagePath}
        description="Set KESTROVE_DATA_DIR before launch to use another location."
      />
      <Row title="Compression level" description="Higher compression uses more CPU during capture.">
        <NumberSelect
          label="Compression level"
          settingKey="compressionLevel"
          options={COMPRESSION_LEVELS}
          text={(level) => (level === 3 ? '3 · Recommended' : String(level))}
        />
      </Row>
      <Row title="Storage limit" description="Stops new snapshots when the limit is reached.">
        <NumberSelect
          label="Storage limit"
          settingKey="storageLimitGb"
          options={STORAGE_LIMITS}
          text={(limit) => (limit === 0 ? 'Unlimited' : `${limit} GB`)}
        />
      </Row>
      <button type="button" className="text-button" onClick={() => app.navigate('storage')}>
        {'View storage & integrity '}
        <ArrowRight size={14} aria-hidden="true" />
      </button>
    </>
  );
}

function Snapshots() {
  const app = useApp();
  return (
    <>
      <Row title="Default retention policy" description="Applies to newly added games. Labeled checkpoints are kept.">
        <select
          aria-label="Default retention"
          value={app.library.settings.defaultRetention}
          onChange={(event) => app.updateSettings({ defaultRetention: event.target.value })}
        >
          {retentionChoices.map((choice) => (
            <option key={choice.value} value={choice.value}>
              {choice.label}
            </option>
          ))}
        </select>
      </Row>
      <Row title="Wait for writes to settle" description="Group a burst of save changes into one snapshot.">
        <NumberSelect
          label="Debounce interval"
          settingKey="debounceMs"
          options={DEBOUNCE_MS}
          text={(ms) => `${ms / 1000} seconds`}
        />
      </Row>
      <ToggleRow
        title="Ignore temporary files"
        description="Skip .tmp, .temp, .swp, .lock, .part and editor backups."
        settingKey="ignoreTemporary"
      />
      <div className="notice">
        <Info size={16} aria-hidden="true" />
        <span>
          Smart retention keeps every snapshot for 24 hours, hourly snapshots for 7 days, and daily snapshots for 30
          days. Manual and protected checkpoints stay.
        </span>
      </div>
    </>
  );
}

function Hotkeys() {
  return (
    <>
      {HOTKEYS.map(([title, key]) => (
        <Row key={title} title={title} description="Available globally while the desktop app is running.">
          <span className="hotkey">
            <kbd>Ctrl</kbd>
            <kbd>Shift</kbd>
            <kbd>{key}</kbd>
          </span>
        </Row>
      ))}
      <p className="small-print">These shortcuts are fixed in this version. Your operating system may reserve some combinations.</p>
    </>
  );
}

function Advanced() {
  const app = useApp();
  return (
    <>
      <Row title="Verify snapshot library" description="Check stored blob hashes against snapshot metadata.">
        <button type="button" className="button small" disabled={app.busy} onClick={app.runVerification}>
          Verify now
        </button>
      </Row>
      <Row title="Database location" mono={`${app.library.storagePath}/library.sqlite3`} />
      <Row title="Export diagnostics" description="Version, platform, storage totals and integrity results. No save contents.">
        <button type="button" className="button small" onClick={app.exportDiagnostics}>
          <ArrowDownToLine size={14} aria-hidden="true" />
          Export
        </button>
      </Row>
      <Row title="Logging" description="Filesystem and notification failures are reported to stderr and in the app.">
        <Terminal size={18} aria-hidden="true" />
      </Row>
    </>
  );
}

const PANELS = { General, Storage, Snapshots, Hotkeys, Advanced };

export function SettingsView() {
  const app = useApp();
  const section = SECTIONS.includes(app.settingsSection) ? app.settingsSection : 'General';
  const Panel = PANELS[section];
  return (
    <div className="settings-layout">
      <nav className="settings-nav" aria-label="Settings sections">
        {SECTIONS.map((name) => (
          <button
            key={name}
            type="button"
            className={name === section ? 'selected' : undefined}
            onClick={() => app.setSettingsSection(name)}
          >
            {name}
            <ChevronRight size={14} aria-hidden="true" />
          </button>
        ))}
      </nav>
      <section className="panel settings-panel">
        <h2>{section}</h2>
        <Panel />
      </section>
    </div>
  );
}
