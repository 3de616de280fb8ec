import { describe, expect, it, vi } from 'vitest';
import { create_native_bridge, NO_TRANSPORT_TEXT, type BridgeTransport } from '../src/native-bridge';

describe('native bridge', () => {
  it('sends each call by its command name with its named arguments', async () => {
    const invoke = vi.fn<BridgeTransport['invoke']>(async () => null);
    const bridge = create_native_bridge({ invoke });
    await bridge.check_status();
    await bridge.get_wasapi_mode('5');
    await bridge.set_wasapi_mode(true, '6');
    await bridge.start_b2b('203.0.113.5:40000', 4294967295, 'Speakers');
    await bridge.start_b2b('203.0.113.5:40000', 1, 'Speakers', { room_key: 'ab'.repeat(32), force_relay: true });
    await bridge.start_b2b('203.0.113.5:40000', 1, 'Speakers', { room_key: '', force_relay: false });
    await bridge.update_check();
    await bridge.update_install('en');
    await bridge.app_restart('es');
    await bridge.start_recording('ABCD1234');
    await bridge.stop_recording();
    await bridge.recording_status();
    await bridge.set_partner_level(0.5, true);
    const stream = { url: 'http://radio.example.test:8000', mount: '/live', user: 'source', password: 'pw', remember_password: false, name: 'B2B' };
    await bridge.start_broadcast({ ...stream, format: 'opus', bitrate: 128, room_code: 'ABCD1234' });
    await bridge.start_broadcast({ ...stream, format: 'mp3', bitrate: 320 });
    await bridge.stop_broadcast();
    await bridge.broadcast_status();
    const server = { url: stream.url, mount: stream.mount, user: stream.user };
    await bridge.broadcast_status(server);
    await bridge.forget_broadcast_password(server);
    expect(invoke.mock.calls).toEqual([
      ['check_status', {}],
      ['get_wasapi_mode', { version: '5' }],
      ['set_wasapi_mode', { shared: true, version: '6' }],
      ['start_b2b', { relay: '203.0.113.5:40000', room: 4294967295, device: 'Speakers' }],
      ['start_b2b', { relay: '203.0.113.5:40000', room: 1, device: 'Speakers', room_key: 'ab'.repeat(32), force_relay: true }],
      // No key (an older room service): the core then keeps to the relay.
      ['start_b2b', { relay: '203.0.113.5:40000', room: 1, device: 'Speakers', force_relay: false }],
      ['update_check', {}],
      ['update_install', { lang: 'en' }],
      ['app_restart', { lang: 'es' }],
      ['start_recording', { room_code: 'ABCD1234' }],
      ['stop_recording', {}],
      ['recording_status', {}],
      ['set_partner_level', { level: 0.5, muted: true }],
      ['start_broadcast', { ...stream, format: 'opus', bitrate: 128, room_code: 'ABCD1234' }],
      ['start_broadcast', { ...stream, format: 'mp3', bitrate: 320 }],
      ['stop_broadcast', {}],
      ['broadcast_status', {}],
      ['broadcast_status', server],
      ['forget_broadcast_password', server],
    ]);
  });

  it.each([
    { case: 'an error text', reason: 'Ya hay una sesión activa', text: 'Ya hay una sesión activa' },
    { case: 'an Error', reason: new Error('channel closed'), text: 'channel closed' },
    { case: 'a JSON value', reason: { message: 'x' }, text: '{"message":"x"}' },
  ])('rejects with a plain text when the transport rejects with $case', async ({ reason, text }) => {
    const bridge = create_native_bridge({ invoke: () => Promise.reject(reason) });
    await expect(bridge.stop()).rejects.toBe(text);
  });

  it('rejects every call when the window gave no transport, or the transport throws', async () => {
    await expect(create_native_bridge(undefined).get_stats()).rejects.toBe(NO_TRANSPORT_TEXT);
    const throwing = create_native_bridge({
      invoke: () => {
        throw new Error('not ready');
      },
    });
    await expect(throwing.get_devices()).rejects.toBe('not ready');
  });
});
