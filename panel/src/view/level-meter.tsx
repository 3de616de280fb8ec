// One level in dBFS as a bar with its reading.

export interface MeterReading {
  // Per cent of the bar that is filled.
  width: number;
  word: 'CLIP' | 'OK' | 'low' | 'sil';
  colour: string;
}

// -60 dBFS and below is an empty bar, 0 dBFS and above a full one. The thresholds are strict: a level
// exactly on one belongs to the quieter band.
export function meter_reading(level: number): MeterReading {
  const width = Math.max(0, Math.min(100, ((level + 60) / 60) * 100));
  if (level > -6) return { width, word: 'CLIP', colour: '#f44' };
  if (level > -20) return { width, word: 'OK', colour: '#4f4' };
  if (level > -50) return { width, word: 'low', colour: '#ff4' };
  return { width, word: 'sil', colour: '#555' };
}

export function LevelMeter({ label, level }: { label: string; level: number }) {
  const reading = meter_reading(level);
  return (
    <div class="meter">
      <span class="meter-label">{label}</span>
      <div class="meter-bar">
        {/* Scaled rather than resized: a new level repaints the bar only, with no layout. Not
            animated: an eased bar at every 500 ms poll kept a software-rendered page busy. */}
        <div
          class="meter-fill"
          style={{ transform: `scaleX(${reading.width / 100})`, backgroundColor: reading.colour }}
        />
      </div>
      <span class="meter-db">{`${level.toFixed(1)} dBFS [${reading.word}]`}</span>
    </div>
  );
}
