import { describe, expect, it } from 'vitest';
import { check_deployment } from '../deploy/load';

const HOSTS = {
  fra: 'http://127.0.0.1:8787',
  ams: 'ams.rooms.example.com',
  lon: 'lon.rooms.example.com:8443',
  nyc: 'https://[::1]:9000',
  scl: 'https://scl.rooms.example.com',
};

describe('deployment file', () => {
  it('accepts host names and whole origins for the five servers', () => {
    expect(check_deployment({ room_servers: HOSTS })).toEqual(HOSTS);
  });

  it.each([
    { case: 'no server table', file: {}, message: '"room_servers" object missing' },
    { case: 'a missing server', file: { room_servers: { ...HOSTS, scl: undefined } }, message: 'no host for room server "scl"' },
    { case: 'a path after the host', file: { room_servers: { ...HOSTS, ams: 'ams.example.com/rooms' } }, message: 'neither' },
    { case: 'another scheme', file: { room_servers: { ...HOSTS, fra: 'ftp://127.0.0.1' } }, message: 'neither' },
    { case: 'a host that is not text', file: { room_servers: { ...HOSTS, lon: 7 } }, message: 'no host for room server "lon"' },
  ])('refuses $case', ({ file, message }) => {
    expect(() => check_deployment(file)).toThrow(message);
  });
});
