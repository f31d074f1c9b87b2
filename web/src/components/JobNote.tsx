import { jobErrorTone } from "./jobState";

/** A job's `error` in the colour of what it is: information while the job is under way, else a failure. */
export function JobNote({ job, as: Tag = "p" }: { job: { state: string; error: string | null }; as?: "p" | "span" }) {
  if (!job.error) return null;
  return <Tag className={jobErrorTone(job.state) === "info" ? "info-text" : "fail-text"}>{job.error}</Tag>;
}
