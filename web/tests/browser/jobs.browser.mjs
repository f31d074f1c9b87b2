// Opens the built page (web/dist) in Chromium with a fake bridge holding a
// job the program put back in the queue at start and a job none of whose
// pages could be read, and checks what only a browser shows of them: the
// resumed job listed on its workspace's home with its note, and the failed
// job's long page errors wrapped inside the text pane, its badge and its
// export buttons. Saves screenshots under web/test-results/.
//
//   npm run build && node tests/browser/jobs.browser.mjs

import assert from "node:assert/strict";
import { join } from "node:path";
import { BRIDGE_FROM_ANSWERS, check, finish, JOB_SUMMARY, requireDist, results, START_ANSWERS, startApp } from "./harness.mjs";

requireDist();

const fakeBridge = `(() => {
  const folder = "/media/tenzin/ScanArchive2026/Kangyur_Derge_Edition_Volume_Ka_to_Nga/kelsa_data/jobs/" +
    "job_7f3c2a91d4e84b0f9a6c5e1d2b7f8a3c";
  const missing = (index) => ({ index, state: "failed", text: "", lines: null, dimensions: null, errorKind: "damaged",
    error: "文件不存在 " + folder + "/pages/page-00" + index + ".jpg" });
  const jobs = {
    job_r: { id: "job_r", owner: "local", accountFingerprint: null, name: "deb-ther-resumed.pdf", kind: "pdf", mode: "books",
      state: "queued", createdAt: "2026-12-13T11:00:00Z", updatedAt: "2026-12-13T11:00:00Z", totalPages: 4, donePages: 1,
      pages: [], text: "", error: "上次运行被中断，已重新排队", expiresAt: 0 },
    job_f: { id: "job_f", owner: "local", accountFingerprint: null, name: "dpe-cha-unreadable.pdf", kind: "pdf", mode: "tibetan",
      state: "failed", createdAt: "2026-12-13T10:00:00Z", updatedAt: "2026-12-13T10:00:00Z", totalPages: 3, donePages: 0,
      pages: [missing(1), missing(2), missing(3)], text: "", error: "原文件无法读取", errorKind: "damaged", expiresAt: 0 },
  };
${JOB_SUMMARY}
  const answers = {
${START_ANSWERS}
    list_jobs: () => Object.values(jobs).map(summary),
    list_books: () => [],
    get_job: ({ id }) => { if (!jobs[id]) throw "任务不存在"; return jobs[id]; },
    page_image: () => { throw "页面图片不存在"; },
  };
${BRIDGE_FROM_ANSWERS}
})();`;

const app = await startApp();

try {
  const { context, page, errors } = await app.open({ bridge: fakeBridge, viewport: { width: 1200, height: 800 }, scheme: "light" });

  await check("a job put back in the queue at start is on its workspace's home, its note as information", async () => {
    await page.getByRole("button", { name: "藏文书籍（混合排版）" }).click();
    const card = page.getByRole("region", { name: "进行中的任务" });
    await card.getByText("deb-ther-resumed.pdf").waitFor();
    const note = card.getByText("上次运行被中断，已重新排队");
    assert.equal(await note.getAttribute("class"), "info-text");
    await page.screenshot({ path: join(results, "home-resumed-job.png") });
  });

  await check("a job none of whose pages was read: no finished badge, no export, its page errors wrapped in the pane", async () => {
    await page.getByRole("button", { name: "木刻版（经版）" }).click();
    await page.getByRole("button", { name: "打开最近一次" }).click();
    await page.locator(".proofing-result .fail-text").first().waitFor();
    assert.equal(await page.locator(".proofing .badge.done").count(), 0);
    const exports = page.getByRole("group", { name: "导出" }).getByRole("button");
    for (const button of await exports.all()) assert.ok(await button.isDisabled(), await button.textContent());
    const seen = await page.evaluate(() => {
      const pane = document.querySelector(".proofing-result");
      const error = pane.querySelector(".fail-text");
      return {
        paneRight: pane.getBoundingClientRect().right,
        errorRight: error.getBoundingClientRect().right,
        sideways: pane.scrollWidth - pane.clientWidth,
      };
    });
    assert.ok(seen.errorRight <= seen.paneRight + 1, `error ends at ${seen.errorRight}, pane at ${seen.paneRight}`);
    assert.equal(seen.sideways, 0);
    await page.screenshot({ path: join(results, "proofing-nothing-read.png") });
  });

  await check("no page errors", async () => assert.deepEqual(errors, []));
  await context.close();
} finally {
  await app.close();
}

finish();
