import { act } from '@testing-library/react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { installFakeBridge } from './test/fakeBridge.js';
import { call, mountRuntime, settle } from './test/runtime.js';

vi.hoisted(() => {
  globalThis.isDesktopShell = true;
  Object.defineProperty(globalThis.navigator, 'userAgent', {
    value: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15',
    configurable: true,
  });
});

let bridge;
beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge();
  bridge.commands.home_dir = () => '/Users/ann';
});
afterEach(() => vi.useRealTimers());

const openDialogs = () => bridge.invoke.mock.calls.filter(([c]) => c === 'open_dialog').map(([, a]) => a);

test('on a Mac the folder dialogs start in ~/Library unless an inspection says otherwise', async () => {
  bridge.commands.open_dialog = ({ directory }) => (directory ? '/Users/ann/Games/X' : '/a.kestrove');
  bridge.actions.inspectFolder = ({ path }) => ({ path, fileCount: 1, totalBytes: 1, files: [] });
  bridge.actions.import = () => 'ok';
  const { result } = await mountRuntime();
  expect(result.current.isMac).toBe(true);
  act(() => result.current.openAddDialog());
  await call(() => result.current.chooseSaveFolder());
  await settle(250);
  await call(() => result.current.chooseSaveFolder());
  await call(() => result.current.chooseSaveFolder(true));
  await call(() => result.current.importFromArchive());
  expect(bridge.invoke).toHaveBeenCalledWith('join_path', { parts: ['/Users/ann', 'Library'] });
  expect(openDialogs().map((a) => a.defaultPath)).toEqual([
    '/Users/ann/Library',
    '/Users/ann/Games/X',
    '/Users/ann/Library',
    undefined,
    '/Users/ann/Library',
  ]);
});
