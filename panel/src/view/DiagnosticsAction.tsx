// The footer's "copy diagnostics" button: copies the report for the DJ to send, then says whether
// the copy worked for a few seconds.
import type { Panel } from '../logic/panel';

const LABELS = { idle: 'copy_diagnostics', busy: 'copy_diagnostics', copied: 'diagnostics_copied', failed: 'diagnostics_failed' };

export function DiagnosticsAction({ panel }: { panel: Panel }) {
  const feedback = panel.diagnostics_feedback.value;
  return (
    <button
      class={`btn-diagnostics${feedback === 'failed' ? ' failed' : ''}`}
      disabled={feedback === 'busy'}
      onClick={() => void panel.copy_diagnostics()}
    >
      {panel.text(LABELS[feedback])}
    </button>
  );
}
