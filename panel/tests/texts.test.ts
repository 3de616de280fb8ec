import { describe, expect, it } from 'vitest';
import { text_for, TEXT_TABLES } from '../src/logic/texts';

describe('texts', () => {
  it('both tables hold the same 97 keys, none of them empty', () => {
    const spanish = Object.keys(TEXT_TABLES.es);
    expect(spanish).toHaveLength(97);
    expect(Object.keys(TEXT_TABLES.en)).toEqual(spanish);
    for (const table of Object.values(TEXT_TABLES)) {
      for (const text of Object.values(table)) expect(text).not.toBe('');
    }
  });

  it.each([
    ['en', 'room_full', 'Room full (2/2)'],
    ['es', 'share_code', 'Comparte este codigo con el otro DJ:'],
    // An unknown language, or none, falls back to Spanish.
    ['fr', 'join', 'Unirse'],
    ['', 'join', 'Unirse'],
    // Keys of Object's prototype are not texts.
    ['toString', 'join', 'Unirse'],
    ['en', 'constructor', 'constructor'],
    // A key neither table holds is shown as it is.
    ['en', 'no_such_key', 'no_such_key'],
  ])('text_for(%j, %j) is %j', (lang, key, text) => {
    expect(text_for(lang, key)).toBe(text);
  });

  it('falls back to Spanish for an empty entry', () => {
    const saved = TEXT_TABLES.en.copy;
    TEXT_TABLES.en.copy = '';
    try {
      expect(text_for('en', 'copy')).toBe('Copiar');
    } finally {
      TEXT_TABLES.en.copy = saved;
    }
  });
});
