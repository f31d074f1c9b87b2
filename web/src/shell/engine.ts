import type { EngineStatus } from "../api/types";

export type EngineConnection = { state: "loading" } | { state: "ok" } | { state: "error"; text: string };

export interface UnavailableEngine {
  name: string;
  reason: string | null;
}

/**
 * The engines the banner lists, in the answer's order: every one but the
 * offline engine "local" whose `available` is not true.
 */
export function unavailableEngines(status: EngineStatus | null): UnavailableEngine[] {
  if (!status || typeof status !== "object") return [];
  const out: UnavailableEngine[] = [];
  for (const [name, entry] of Object.entries(status)) {
    if (name === "local") continue;
    if (entry && typeof entry === "object" && entry.available === true) continue;
    const reason = entry && typeof entry === "object" && typeof entry.reason === "string" && entry.reason !== "" ? entry.reason : null;
    out.push({ name, reason });
  }
  return out;
}

/**
 * What the offline engine tells of the models it could not load (it reads
 * without them, and worse): shown with the start's notices.
 */
export function engineNotices(status: EngineStatus | null): string[] {
  const notices = status?.local?.notices;
  if (!Array.isArray(notices)) return [];
  return notices.filter((text): text is string => typeof text === "string" && text !== "");
}
