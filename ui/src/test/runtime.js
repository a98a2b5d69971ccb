// Helpers for tests of the App runtime under fake timers.
import { act, renderHook } from '@testing-library/react';
import { vi } from 'vitest';
import { useAppRuntime } from '../useAppRuntime.js';

// Lets pending promises and zero-delay work run, and optionally the clock.
export async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export async function mountRuntime() {
  const hook = renderHook(() => useAppRuntime());
  await settle();
  return hook;
}

// Calls an operation inside act and returns its outcome as { reply } or
// { failure }.
export async function call(fn) {
  let outcome;
  await act(async () => {
    try {
      outcome = { reply: await fn() };
    } catch (failure) {
      outcome = { failure };
    }
  });
  return outcome;
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function press(init) {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  act(() => {
    window.dispatchEvent(event);
  });
  return event;
}
