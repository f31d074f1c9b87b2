// Job records for the screens' tests.
import type { JobRecord, JobState, PageResult } from "../../api/types";

export function pageFixture(index: number, over: Partial<PageResult> = {}): PageResult {
  return { index, state: "done", text: `ཀ་ཁ་ག ${index}`, lines: null, error: null, dimensions: null, ...over };
}

export function jobFixture(over: Partial<JobRecord> & { pageStates?: JobState[] } = {}): JobRecord {
  const { pageStates, ...rest } = over;
  const pages = (pageStates ?? ["done", "done"]).map((state, i) =>
    pageFixture(i + 1, { state, text: state === "done" ? `ཀ་ཁ་ག ${i + 1}` : "" }),
  );
  return {
    id: "job_1",
    owner: "local",
    accountFingerprint: null,
    name: "dpe-cha.pdf",
    kind: "pdf",
    mode: "tibetan",
    state: "done",
    createdAt: "2026-12-13T10:00:00Z",
    updatedAt: "2026-12-13T10:00:00Z",
    totalPages: pages.length,
    donePages: pages.filter((p) => p.state === "done").length,
    pages,
    text: "",
    error: null,
    expiresAt: 0,
    ...rest,
  };
}

export const BLOCK_LINES = [
  { id: "t1", text: "ཆོས་", tag: "Heading", bbox: { x: 10, y: 10, w: 200, h: 40 } },
  { id: "p1", text: "  བཀྲ་ཤིས་  ", tag: "paragraph", bbox: { x: 10, y: 60, w: 400, h: 100 } },
  { id: "tb", text: '<table border="1"><tr><th>ཀ</th><td>a<br>b</td></tr></table>', tag: "table" },
  { id: "f1", text: "", tag: "picture" },
  { id: "e1", text: "   " },
  { junk: true },
];
