import { fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { makeGame, makeLibrary } from '../lib/fixtures.js';
import { renderWithApp } from '../test/fakeApp.jsx';
import { SettingsView } from './SettingsView.jsx';

const elden = makeGame({ name: 'Elden Ring' });
const hades = makeGame({ name: 'Hades' });
const library = makeLibrary({ games: [elden, hades], storagePath: '/srv/lib' });
const options = (select) => [...select.options].map((o) => [o.value, o.textContent]);

describe('settings sections', () => {
  it.each([
    ['General', ['Launch at startup', 'Keep running in the system tray', 'Snapshot notifications', 'Panic save notifications', 'Panic save target']],
    ['Storage', ['Storage directory', 'Compression level', 'Storage limit']],
    ['Snapshots', ['Default retention policy', 'Wait for writes to settle', 'Ignore temporary files']],
    ['Hotkeys', ['Create checkpoint', 'Panic save', 'Open Kestrove']],
    ['Advanced', ['Verify snapshot library', 'Database location', 'Export diagnostics', 'Logging']],
  ])('%s lists its rows in order', (section, titles) => {
    const { container } = renderWithApp(<SettingsView />, { library, settingsSection: section });
    expect(container.querySelector('.settings-panel h2').textContent).toBe(section);
    expect([...container.querySelectorAll('.settings-row strong')].map((el) => el.textContent)).toEqual(titles);
    expect(container.querySelector('.settings-nav .selected').textContent).toBe(section);
  });

  it('chooses a section', () => {
    const { app } = renderWithApp(<SettingsView />, { library });
    fireEvent.click(screen.getByRole('button', { name: 'Hotkeys' }));
    expect(app.setSettingsSection).toHaveBeenCalledWith('Hotkeys');
  });
});

describe('controls send one changed key with its type', () => {
  it.each([
    ['General', 'switch', 'Launch at startup', null, { launchAtStartup: true }],
    ['General', 'switch', 'Keep running in the system tray', null, { minimizeToTray: false }],
    ['General', 'switch', 'Snapshot notifications', null, { notifications: true }],
    ['General', 'switch', 'Panic save notifications', null, { panicNotifications: false }],
    ['General', 'combobox', 'Panic save target', 'HADES', { panicGameId: 'HADES' }],
    ['General', 'combobox', 'Panic save target', '', { panicGameId: null }],
    ['Storage', 'combobox', 'Compression level', '19', { compressionLevel: 19 }],
    ['Storage', 'combobox', 'Storage limit', '25', { storageLimitGb: 25 }],
    ['Snapshots', 'combobox', 'Default retention', 'smart', { defaultRetention: 'smart' }],
    ['Snapshots', 'combobox', 'Debounce interval', '500', { debounceMs: 500 }],
    ['Snapshots', 'switch', 'Ignore temporary files', null, { ignoreTemporary: false }],
  ])('%s: %s %s', (section, role, name, value, change) => {
    const settings = { ...library.settings, panicGameId: role === 'combobox' && value === '' ? hades.id : null };
    const { app } = renderWithApp(<SettingsView />, { library: { ...library, settings }, settingsSection: section });
    const control = screen.getByRole(role, { name });
    if (role === 'switch') fireEvent.click(control);
    else fireEvent.change(control, { target: { value: value === 'HADES' ? hades.id : value } });
    const expected = change.panicGameId === 'HADES' ? { panicGameId: hades.id } : change;
    expect(app.updateSettings).toHaveBeenCalledWith(expected);
  });

  it('writes the choices as the user reads them', () => {
    renderWithApp(<SettingsView />, { library, settingsSection: 'Storage' });
    expect(options(screen.getByRole('combobox', { name: 'Compression level' }))).toEqual([
      ['1', '1'], ['3', '3 · Recommended'], ['6', '6'], ['9', '9'], ['15', '15'], ['19', '19'],
    ]);
    expect(options(screen.getByRole('combobox', { name: 'Storage limit' }))).toEqual([
      ['0', 'Unlimited'], ['5', '5 GB'], ['10', '10 GB'], ['25', '25 GB'], ['50', '50 GB'], ['100', '100 GB'],
    ]);
    expect(screen.getByRole('combobox', { name: 'Compression level' }).value).toBe('3');
  });

  it('reads debounce choices in seconds and retention choices by name', () => {
    renderWithApp(<SettingsView />, { library, settingsSection: 'Snapshots' });
    expect(options(screen.getByRole('combobox', { name: 'Debounce interval' })).map((o) => o[1])).toEqual([
      '0.5 seconds', '1 seconds', '2 seconds', '5 seconds', '10 seconds', '30 seconds',
    ]);
    expect(options(screen.getByRole('combobox', { name: 'Default retention' })).map((o) => o[0])).toEqual([
      '100', '7d', '30d', 'smart', 'unlimited',
    ]);
  });

  it('offers the automatic panic target first, then the games', () => {
    renderWithApp(<SettingsView />, { library });
    const select = screen.getByRole('combobox', { name: 'Panic save target' });
    expect(options(select)).toEqual([['', 'Most recently active'], [elden.id, 'Elden Ring'], [hades.id, 'Hades']]);
    expect(select.value).toBe('');
  });
});

describe('display rows and maintenance', () => {
  it.each([
    ['Storage', '/srv/lib', 'Set KESTROVE_DATA_DIR before launch to use another location.'],
    ['Advanced', '/srv/lib/library.sqlite3', null],
  ])('%s shows the path %s', (settingsSection, path, note) => {
    renderWithApp(<SettingsView />, { library, settingsSection });
    expect(screen.getByText(path).className).toBe('mono');
    if (note) expect(screen.getByText(note)).toBeTruthy();
  });

  it('shows the fixed global shortcuts with Ctrl', () => {
    const { container } = renderWithApp(<SettingsView />, { library, settingsSection: 'Hotkeys', isMac: true });
    expect([...container.querySelectorAll('.hotkey')].map((el) => el.textContent)).toEqual(['CtrlShiftS', 'CtrlShiftF12', 'CtrlShiftSpace']);
  });

  it('disables only Verify now while busy', () => {
    const { app } = renderWithApp(<SettingsView />, { library, settingsSection: 'Advanced', busy: true });
    expect(screen.getByRole('button', { name: 'Verify now' }).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    expect(app.exportDiagnostics).toHaveBeenCalled();
  });

  it('links to the storage view', () => {
    const { app } = renderWithApp(<SettingsView />, { library, settingsSection: 'Storage' });
    fireEvent.click(screen.getByRole('button', { name: /View storage & integrity/ }));
    expect(app.navigate).toHaveBeenCalledWith('storage');
  });
});
