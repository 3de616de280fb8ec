import { describe, expect, it } from 'vitest';
import { migrate_legacy_keys } from '../src/logic/legacy-keys';
import { memory_storage } from './fakes';

describe('migrate_legacy_keys', () => {
  it.each<{ case: string; before: Record<string, string>; after: Record<string, string> }>([
    {
      case: 'moves every former key whose new key is empty or missing',
      before: { merovix_lang: 'es', merovix_server: 'a.example.test', merovix_rb_version: '5', talvora_server: '' },
      after: { talvora_lang: 'es', talvora_server: 'a.example.test', talvora_rb_version: '5' },
    },
    {
      case: 'leaves a former key in place when the new key holds a text',
      before: { merovix_lang: 'es', talvora_lang: 'en' },
      after: { merovix_lang: 'es', talvora_lang: 'en' },
    },
    {
      case: 'ignores an empty former key',
      before: { merovix_rb_version: '' },
      after: { merovix_rb_version: '' },
    },
    { case: 'does nothing without former keys', before: { talvora_lang: 'en' }, after: { talvora_lang: 'en' } },
  ])('$case', ({ before, after }) => {
    const storage = memory_storage(before);
    migrate_legacy_keys(storage);
    expect(Object.fromEntries(storage.data)).toEqual(after);
  });
});
