// Choices stored under the product's former key names are moved to the current names once per load.
import type { KeyValueStorage } from './ports';

const SUFFIXES = ['lang', 'server', 'rb_version'];

export function migrate_legacy_keys(storage: KeyValueStorage): void {
  for (const suffix of SUFFIXES) {
    const legacy_key = `merovix_${suffix}`;
    const current_key = `talvora_${suffix}`;
    const legacy = storage.get(legacy_key);
    const current = storage.get(current_key);
    if (legacy && !current) {
      storage.set(current_key, legacy);
      storage.remove(legacy_key);
    }
  }
}
