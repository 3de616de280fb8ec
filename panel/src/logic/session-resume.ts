// A session runs in the program, not in the page: when the page is loaded again (its process ended
// and the window reloaded it), the session is still there. The room it plays in is kept while
// connected, so that the reloaded page can show the session again as it was.
import type { KeyValueStorage } from './ports';
import { INITIAL_STATS, type SessionStats } from './types';

export const STORAGE_SESSION = 'talvora_session';

export interface SessionRoom {
  room_code: string;
  relay_addr: string;
  room_id: number;
}

export function keep_session_room(storage: KeyValueStorage, room: SessionRoom): void {
  storage.set(STORAGE_SESSION, JSON.stringify(room));
}

export function forget_session_room(storage: KeyValueStorage): void {
  storage.remove(STORAGE_SESSION);
}

// The kept room, or null when none is kept or what is kept is not a room.
export function kept_session_room(storage: KeyValueStorage): SessionRoom | null {
  const text = storage.get(STORAGE_SESSION);
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== 'object' || value === null) return null;
    const { room_code, relay_addr, room_id } = value as Record<string, unknown>;
    if (typeof room_code !== 'string' || typeof relay_addr !== 'string') return null;
    if (typeof room_id !== 'number' || !Number.isSafeInteger(room_id)) return null;
    return { room_code, relay_addr, room_id };
  } catch {
    return null;
  }
}

// Every state but the one before any session (or after its stop) belongs to a running session,
// including a lost device: the connected view is where that is told.
export function session_is_running(stats: SessionStats): boolean {
  return stats.state !== INITIAL_STATS.state;
}
