import { progressBar } from "./proofingLogic";

/** The shared progress bar: a track whose fill never drops below a sliver. */
export function ProgressBar({ progress }: { progress: number }) {
  const { value, width } = progressBar(progress);
  return (
    <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={value}>
      <span style={{ width: `${width}%` }} />
    </div>
  );
}
