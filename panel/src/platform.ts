// The browser's services behind the panel's ports.
import type { Clipboard, Clock, HttpFetch, KeyValueStorage, Log, Timers } from './logic/ports';

// Local storage can be missing or refuse writes; the panel then behaves as if nothing were stored.
export function browser_storage(): KeyValueStorage {
  return {
    get(key) {
      try {
        return window.localStorage.getItem(key);
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        window.localStorage.setItem(key, value);
      } catch {
        // not kept
      }
    },
    remove(key) {
      try {
        window.localStorage.removeItem(key);
      } catch {
        // not removed
      }
    },
  };
}

export const browser_clipboard: Clipboard = {
  write_text: (text) => navigator.clipboard.writeText(text),
};

export const browser_clock: Clock = {
  now: () => Date.now(),
  precise: () => performance.now(),
};

export const browser_timers: Timers = {
  every(period_ms, tick) {
    const id = window.setInterval(tick, period_ms);
    return () => window.clearInterval(id);
  },
  after(delay_ms, fire) {
    const id = window.setTimeout(fire, delay_ms);
    return () => window.clearTimeout(id);
  },
};

export const browser_log: Log = {
  info: (...parts) => console.log(...parts),
  error: (...parts) => console.error(...parts),
};

// Plain requests: no body, no added headers, no credentials.
export const browser_fetch: HttpFetch = (url, init) =>
  window.fetch(url, { method: init.method, signal: init.signal, credentials: 'omit' });
