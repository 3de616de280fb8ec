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
