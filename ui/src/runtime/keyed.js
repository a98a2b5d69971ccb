// A value that belongs to what it was loaded or set for (its key): read
// under any other key it is `initial`, so a reply or a choice never shows
// beside anything but its own. `set` files the value under the key of the
// latest drawing; `put` under the key it is given.
import { useCallback, useRef, useState } from 'react';

export function useKeyed(key, initial) {
  const [held, setHeld] = useState({ key: null, value: initial });
  const keyNow = useRef(key);
  keyNow.current = key;
  const set = useCallback((value) => setHeld({ key: keyNow.current, value }), []);
  const put = useCallback((forKey, value) => setHeld({ key: forKey, value }), []);
  return [held.key === key ? held.value : initial, set, put];
}
