import { describe, expect, it } from 'vitest';
import { NOTES_MAX_CHARS, notes_of } from '../src/logic/update-notes';

describe('release notes', () => {
  it.each([
    ['not a text', 42, ''],
    ['missing', undefined, ''],
    ['plain', 'Fixes the meter', 'Fixes the meter'],
    ['Windows line breaks, blank runs and padding', '\r\n A\r\nB\n\n\n\n\nC \n', 'A\nB\n\nC'],
    ['control characters', 'a\u0007b\u001b[31mc\td', 'a b [31mc d'],
    ['markup kept as typed', '<b>bold</b> &amp;', '<b>bold</b> &amp;'],
  ])('%s', (_what, body, expected) => {
    expect(notes_of(body)).toBe(expected);
  });

  it('cuts long notes at the limit by character, never inside one', () => {
    const long = '😀'.repeat(NOTES_MAX_CHARS + 10);
    const shown = notes_of(long);
    expect(Array.from(shown)).toHaveLength(NOTES_MAX_CHARS);
    expect(shown.endsWith('😀…')).toBe(true);
    expect(notes_of('x'.repeat(NOTES_MAX_CHARS))).toBe('x'.repeat(NOTES_MAX_CHARS));
  });
});
