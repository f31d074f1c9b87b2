// Small answers of the program's commands for tests.
import type { AccountStatus, AppInfo, UpdateStatus } from "../api/types";

export function appInfoFixture(over: Partial<AppInfo> = {}): AppInfo {
  return {
    version: "0.1.9",
    engineDir: "/opt/kelsa/engine",
    jobsDir: "/data/jobs",
    booksDir: "/data/books",
    dataDir: "/data",
    defaultDataDir: "/data",
    settingsPath: "/data/settings.json",
    usingCustomDataDir: false,
    maxPages: null,
    locale: "zh",
    accountFingerprint: null,
    python: "/usr/bin/python3",
    modelsDir: null,
    engineMode: "auto",
    startNotices: [],
    ...over,
  };
}

export function accountFixture(fingerprint: string | null): AccountStatus {
  return fingerprint
    ? {
        connected: true,
        prefix: "kelsa_dk_0123456789abcd",
        apiUrl: "https://account.example",
        accountFingerprint: fingerprint,
      }
    : { connected: false, prefix: null, apiUrl: "https://account.example", accountFingerprint: null };
}

export function updateFixture(over: Partial<UpdateStatus> = {}): UpdateStatus {
  return { current: "0.1.9", latest: "0.2.0", available: true, notes: "", ...over };
}
