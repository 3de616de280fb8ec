import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { STORAGE_SESSION } from '../src/logic/session-resume';
import { INITIAL_STATS, type SessionStats } from '../src/logic/types';
import { deferred, GRANT, make_panel, recording, settle, stats, type Harness } from './fakes';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

// The page as the window loads it again: a new panel over the storage the last one left.
async function reloaded(previous: Harness, session_state: string): Promise<Harness> {
  const h = make_panel(Object.fromEntries(previous.storage.data));
  h.bridge.get_stats.mockResolvedValue(stats({ state: session_state, tx_frames: 900 }));
  await h.panel.start();
  await settle();
  return h;
}

async function connected(): Promise<Harness> {
  const h = make_panel();
  await h.panel.refresh_status();
  await h.panel.create_room();
  await h.panel.connect();
  expect(h.panel.state.view.value).toBe('connected');
  return h;
}

describe('a page loaded again while its session runs', () => {
  it.each(['connected', 'connecting', 'tx_error: no audio from rekordbox'])(
    'shows the running session (%s) in its room, and polls it',
    async (session_state) => {
      const h = await reloaded(await connected(), session_state);
      const state = h.panel.state;
      expect(state.view.value).toBe('connected');
      expect([state.room_code.value, state.relay_addr.value, state.room_id.value]).toEqual([
        GRANT.code,
        GRANT.relay_addr,
        GRANT.room_id,
      ]);
      expect(state.stats.value.tx_frames).toBe(900);
      expect(state.recording.value).toEqual(recording({ recording: true }));
      expect(h.bridge.start_b2b).not.toHaveBeenCalled();

      const polls = h.bridge.get_stats.mock.calls.length;
      await vi.advanceTimersByTimeAsync(3000);
      expect(h.bridge.get_stats.mock.calls.length).toBeGreaterThan(polls);
      expect(h.rooms.get_room_status).toHaveBeenCalledWith(expect.any(String), GRANT.code);

      // Ending it from the reloaded page stops it and forgets the room.
      await h.panel.end_session();
      expect(h.bridge.stop).toHaveBeenCalled();
      expect(h.storage.get(STORAGE_SESSION)).toBeNull();
    },
  );

  it('stays idle and forgets a kept room when no session runs', async () => {
    const h = await reloaded(await connected(), INITIAL_STATS.state);
    expect(h.panel.state.view.value).toBe('idle');
    expect(h.panel.state.room_code.value).toBe('');
    expect(h.storage.get(STORAGE_SESSION)).toBeNull();
  });

  it('keeps nothing once the session was ended', async () => {
    const h = await connected();
    await h.panel.end_session();
    const again = await reloaded(h, INITIAL_STATS.state);
    expect(again.panel.state.view.value).toBe('idle');
  });

  it.each([
    { case: 'no kept room', kept: undefined },
    { case: 'a damaged record', kept: '{"room_code": 5' },
    { case: 'a record of the wrong shape', kept: '{"room_code": "X", "relay_addr": 1, "room_id": 2}' },
  ])('shows a running session without its room when there is $case', async ({ kept }) => {
    const h = make_panel(kept === undefined ? {} : { [STORAGE_SESSION]: kept });
    await h.panel.start();
    await settle();
    expect(h.panel.state.view.value).toBe('connected');
    expect(h.panel.state.room_code.value).toBe('');
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.rooms.get_room_status).not.toHaveBeenCalled();
  });

  it('changes nothing when the stats cannot be read, or the DJ acted first', async () => {
    const failing = make_panel();
    failing.bridge.get_stats.mockRejectedValue('boom');
    await failing.panel.start();
    await settle();
    expect(failing.panel.state.view.value).toBe('idle');

    const h = make_panel();
    const answer = deferred<SessionStats>();
    h.bridge.get_stats.mockReturnValueOnce(answer.promise);
    await h.panel.refresh_status();
    await h.panel.start();
    await h.panel.create_room();
    answer.resolve(stats({}));
    await settle();
    expect(h.panel.state.view.value).toBe('created');
  });
});
