// What the settings page decides without drawing: the page-limit rule, the
// engine facts it shows and the lines of the update card.

import type { AppInfo, EngineAvailability, EngineStatus, UpdateStatus } from "../../api/types";
import type { Translate } from "../../i18n/translate";

export const PAGE_LIMIT_INVALID = "请输入正整数页数，或留空表示不限页数";

// The largest whole number a JSON number carries exactly (2^53 - 1).
const MAX_LIMIT_DIGITS = String(Number.MAX_SAFE_INTEGER);

export type PageLimit = { kind: "limit"; value: number | null } | { kind: "invalid" };

/**
 * The page limit a field text stands for: blank is no limit; otherwise only
 * decimal digits (leading zeros allowed) worth 1 to 2^53 - 1, compared on the
 * digits so that a larger number never rounds into range.
 */
export function parsePageLimit(text: string): PageLimit {
  const trimmed = text.trim();
  if (trimmed === "") return { kind: "limit", value: null };
  if (!/^[0-9]+$/.test(trimmed)) return { kind: "invalid" };
  const digits = trimmed.replace(/^0+/, "");
  if (digits === "") return { kind: "invalid" };
  if (digits.length > MAX_LIMIT_DIGITS.length) return { kind: "invalid" };
  if (digits.length === MAX_LIMIT_DIGITS.length && digits > MAX_LIMIT_DIGITS) return { kind: "invalid" };
  return { kind: "limit", value: Number(digits) };
}

/** The field's text for a saved limit. */
export function pageLimitText(info: AppInfo): string {
  return info.maxPages === null || info.maxPages === undefined ? "" : String(info.maxPages);
}

/** The "local" member of an engine status answer, when it is an object. */
export function localEngine(status: EngineStatus | null): EngineAvailability | null {
  const local: unknown = status?.local;
  return local !== null && typeof local === "object" ? (local as EngineAvailability) : null;
}

export function localReady(status: EngineStatus | null): boolean {
  return localEngine(status)?.available === true;
}

/**
 * The line under the models folder: ready with its model, else the engine's
 * reason, else still checking. This build recognises with Tesseract only, so
 * an answer without a model names that engine.
 */
export function engineStatusLine(status: EngineStatus | null, t: Translate): string {
  const local = localEngine(status);
  if (local?.available === true) {
    const model = typeof local.model === "string" && local.model !== "" ? local.model : "tesseract";
    return `${t("settings.offlineReady", "已就绪")} · ${model}`;
  }
  if (typeof local?.reason === "string" && local.reason !== "") return local.reason;
  return t("settings.offlineChecking", "正在检测本地引擎…");
}

export function versionLine(update: UpdateStatus | null, info: AppInfo | null): string {
  return `当前版本 ${update?.current ?? info?.version ?? "正在读取…"}`;
}

/** The update card's news, or null before the first check answered. */
export function updateLine(update: UpdateStatus | null): string | null {
  if (update === null) return null;
  if (!update.available) return "已是最新版本。";
  return `发现新版本 ${update.latest}。${update.notes ? update.notes : "下载完成后替换当前应用并重新打开。"}`;
}

export const DATA_DIR_CONFIRM =
  "切换数据目录后应用会重启。已有任务和书库不会自动搬过去，需要的话请先自行复制 jobs 和 books 文件夹。";
export const RESTORE_CONFIRM = "恢复默认目录后应用会重启。自定义目录里的文件不会自动搬回。";
