// Frame counts are shown with the digit grouping of the user's locale.
export function grouped(count: number): string {
  return count.toLocaleString();
}

// The server name's suffix: its round-trip time, " (offline)" when it did not answer, " (...)" until
// the first probe round is done.
export function ping_suffix(ping_ms: Record<string, number | null>, id: string): string {
  if (!Object.hasOwn(ping_ms, id)) return ' (...)';
  const time = ping_ms[id];
  return time === null ? ' (offline)' : ` (${time}ms)`;
}

// Recording time as m:ss; the minutes go on past 59 rather than growing an hour field.
export function elapsed(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

// Bytes in the largest unit that keeps them at or above one, one decimal from kB on.
export function data_size(bytes: number): string {
  const units = ['B', 'kB', 'MB', 'GB'];
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(1)} ${units[unit]}`;
}
