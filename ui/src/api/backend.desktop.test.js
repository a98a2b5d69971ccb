import { beforeEach, describe, expect, test, vi } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge.js';

vi.hoisted(() => {
  globalThis.isDesktopShell = true;
});

const backend = await import('./backend.js');
const mode = await import('./mode.js');

let bridge;
beforeEach(() => {
  bridge = installFakeBridge();
});

describe('desktop mode', () => {
  test('the flags are read once: desktop, and not a Mac on this user agent', () => {
    expect(mode.isDesktop).toBe(true);
    expect(mode.isMac).toBe(false);
  });

  test.each([
    ['an object', { id: 's1', kind: 'panic' }],
    ['a list', [{ path: 'a', status: 'added' }]],
    ['null', null],
    ['a number', 3],
    ['a text', 'imported'],
  ])('sendRequest resolves with the reply unchanged: %s', async (_name, reply) => {
    bridge.actions.capture = () => reply;
    await expect(backend.sendRequest('capture', { gameId: null, kind: 'panic', label: '' })).resolves.toEqual(reply);
    const [command, args] = bridge.invoke.mock.calls.at(-1);
    expect(command).toBe('dispatch');
    expect(Object.keys(args)).toEqual(['request']);
    expect(Object.keys(args.request)).toEqual(['action', 'gameId', 'kind', 'label']);
    expect(args.request).toEqual({ action: 'capture', gameId: null, kind: 'panic', label: '' });
  });

  test('fields default to none: the request holds only the action', async () => {
    await backend.sendRequest('library');
    expect(bridge.invoke).toHaveBeenCalledWith('dispatch', { request: { action: 'library' } });
  });

  test.each([
    ['a backend refusal', () => { throw 'Game not found'; }, 'Game not found'],
    [
      'an error with causes',
      () => { throw 'Restore failed and was rolled back: disk full'; },
      'Restore failed and was rolled back: disk full',
    ],
  ])('a rejected call shows the plain backend text: %s', async (_name, handler, text) => {
    bridge.actions.restore = handler;
    const failure = await backend.sendRequest('restore', { id: 'x' }).then(
      () => null,
      (err) => err,
    );
    expect(failure).toBe(text);
    expect(backend.errorText(failure)).toBe(text);
  });

  test('a bridge that throws at once still gives a rejected promise', async () => {
    bridge.invoke.mockImplementationOnce(() => {
      throw 'invoke broke';
    });
    await expect(backend.sendRequest('library')).rejects.toBe('invoke broke');
  });

  test('without the bridge object every call rejects with a text', async () => {
    delete globalThis.kestroveBridge;
    await expect(backend.sendRequest('library')).rejects.toBeTypeOf('string');
  });

  test.each([
    [
      'folder dialog with title and start',
      () => backend.openDialog({ directory: true, title: 'T', defaultPath: '/home/ann/Library' }),
      ['open_dialog', { directory: true, multiple: false, title: 'T', defaultPath: '/home/ann/Library' }],
    ],
    [
      'file dialog with filters, no title or start',
      () => backend.openDialog({ filters: [{ name: 'Kestrove archive', extensions: ['kestrove'] }] }),
      ['open_dialog', { directory: false, multiple: false, filters: [{ name: 'Kestrove archive', extensions: ['kestrove'] }] }],
    ],
    [
      'save dialog with a suggested name',
      () => backend.saveDialog({ defaultPath: 'kestrove-diagnostics.json' }),
      ['save_dialog', { defaultPath: 'kestrove-diagnostics.json' }],
    ],
    ['home folder', () => backend.homeDir(), ['home_dir', {}]],
    ['join paths', () => backend.joinPath('/home/ann', 'Library'), ['join_path', { parts: ['/home/ann', 'Library'] }]],
  ])('shell commands carry the contract arguments: %s', async (_name, call, expected) => {
    await call();
    expect(bridge.invoke.mock.calls.at(-1)).toEqual(expected);
  });

  test('a cancelled dialog gives null, a chosen one its path', async () => {
    expect(await backend.openDialog({ directory: true })).toBeNull();
    bridge.commands.save_dialog = () => '/tmp/out.kestrove';
    expect(await backend.saveDialog({})).toBe('/tmp/out.kestrove');
  });

  test('listen subscribes, delivers the event record, and its remover unsubscribes', async () => {
    const seen = [];
    const remove = await backend.listen('engine-error', (event) => seen.push(event.payload));
    bridge.emit('engine-error', 'Cannot monitor /x');
    bridge.emit('library-changed', null);
    expect(seen).toEqual(['Cannot monitor /x']);
    await remove();
    expect(bridge.unlisten).toHaveBeenCalledWith('engine-error', 1);
    bridge.emit('engine-error', 'later');
    expect(seen).toEqual(['Cannot monitor /x']);
  });
});
