import { describe, expect, it } from "vitest";
import * as commands from "./commands";
import { CommandError } from "./bridge";
import { installFakeBridge } from "./fakeBridge";
import { openDialog, saveDialog, subscribe } from "./shell";

type Case = [call: () => Promise<unknown>, name: string, args: Record<string, unknown>];

// Each command the page calls, with the exact argument object it must send.
const contract: Case[] = [
  [() => commands.appInfo(), "app_info", {}],
  [() => commands.setLocale("bo"), "set_locale", { locale: "bo" }],
  [() => commands.setMaxPages(40), "set_max_pages", { maxPages: 40 }],
  [() => commands.setMaxPages(null), "set_max_pages", { maxPages: null }],
  [() => commands.setEngineMode("local"), "set_engine_mode", { mode: "local" }],
  [() => commands.setDataDir("/srv/ocr"), "set_data_dir", { path: "/srv/ocr" }],
  [() => commands.resetDataDir(), "reset_data_dir", {}],
  [() => commands.getViewState(), "get_view_state", {}],
  [() => commands.setViewState({ splits: { row: 0.4, column: null }, sidebarFolded: true }), "set_view_state", { state: { splits: { row: 0.4, column: null }, sidebarFolded: true } }],
  [() => commands.enginePing(), "engine_ping", {}],
  [() => commands.engineStatus(), "engine_status", {}],
  [() => commands.submitJob("/a/b.pdf", "books"), "submit_job", { args: { path: "/a/b.pdf", name: null, mode: "books" } }],
  [() => commands.submitJob("/a/c.png"), "submit_job", { args: { path: "/a/c.png", name: null, mode: "tibetan" } }],
  [() => commands.listJobs(), "list_jobs", {}],
  [() => commands.getJob("job_1"), "get_job", { id: "job_1" }],
  [() => commands.pollJob("job_1", null), "poll_job", { id: "job_1", version: null }],
  [() => commands.pollJob("job_1", 7), "poll_job", { id: "job_1", version: 7 }],
  [() => commands.cancelJob("job_1"), "cancel_job", { id: "job_1" }],
  [() => commands.retryJob("job_1"), "retry_job", { id: "job_1" }],
  [() => commands.retryPage("job_1", 3), "retry_page", { id: "job_1", index: 3 }],
  [() => commands.deleteJob("job_1"), "delete_job", { id: "job_1" }],
  [() => commands.savePageText("job_1", 2, "ཀ་ཁ"), "save_page_text", { id: "job_1", page: 2, text: "ཀ་ཁ" }],
  [() => commands.saveBlock("job_1", 2, "b7", "ག"), "save_block", { id: "job_1", page: 2, block: "b7", text: "ག" }],
  [() => commands.pageImage("job_1", 4), "page_image", { id: "job_1", index: 4 }],
  [() => commands.exportJob("job_1", "docx", "/x/a.docx"), "export_job", { args: { id: "job_1", format: "docx", path: "/x/a.docx" } }],
  [() => commands.exportJobEbook("job_1", "epub", "/x/a.epub"), "export_job_ebook", { args: { id: "job_1", format: "epub", path: "/x/a.epub", title: null } }],
  [() => commands.exportJobEbook("job_1", "pdf-reflow", "/x/a.pdf", "དཔེ"), "export_job_ebook", { args: { id: "job_1", format: "pdf-reflow", path: "/x/a.pdf", title: "དཔེ" } }],
  [() => commands.listBooks(), "list_books", { includeArchived: false }],
  [() => commands.listBooks(true), "list_books", { includeArchived: true }],
  [() => commands.createBook("书", "books"), "create_book", { title: "书", mode: "books" }],
  [() => commands.renameBook("book_1", "新"), "rename_book", { id: "book_1", title: "新" }],
  [() => commands.updateBookCatalog("book_1", { author: "A", publisher: "", publishedAt: "1990" }), "update_book_catalog", { args: { id: "book_1", author: "A", publisher: "", publishedAt: "1990" } }],
  [() => commands.updateBookCatalog("book_1", { author: "A", language: "bo" }), "update_book_catalog", { args: { id: "book_1", author: "A", language: "bo" } }],
  [() => commands.saveBookToc("book_1", [{ title: "一", level: 1, pageNumber: 3 }]), "save_book_toc", { id: "book_1", toc: [{ title: "一", level: 1, pageNumber: 3 }] }],
  [() => commands.saveBookToc("book_1", null), "save_book_toc", { id: "book_1", toc: null }],
  [() => commands.setBookCover("book_1", "/c.png"), "set_book_cover", { id: "book_1", path: "/c.png" }],
  [() => commands.clearBookCover("book_1"), "clear_book_cover", { id: "book_1" }],
  [() => commands.bookCover("book_1"), "book_cover", { id: "book_1" }],
  [() => commands.archiveBook("book_1", true), "archive_book", { id: "book_1", archived: true }],
  [() => commands.deleteBook("book_1"), "delete_book", { id: "book_1" }],
  [() => commands.attachJobs("book_1", ["job_1"]), "attach_jobs", { id: "book_1", jobIds: ["job_1"] }],
  [() => commands.detachBookJob("book_1", "job_1"), "detach_book_job", { id: "book_1", jobId: "job_1" }],
  [() => commands.reorderBook("book_1", ["job_2", "job_1"]), "reorder_book", { id: "book_1", jobIds: ["job_2", "job_1"] }],
  [() => commands.previewBook("book_1"), "preview_book", { id: "book_1" }],
  [() => commands.reviewBook("book_1"), "review_book", { id: "book_1" }],
  [() => commands.exportBook("book_1", "epub", "/x/b.epub"), "export_book", { args: { id: "book_1", format: "epub", path: "/x/b.epub", partial: false } }],
  [() => commands.exportBook("book_1", "md", "/x/b.md", true), "export_book", { args: { id: "book_1", format: "md", path: "/x/b.md", partial: true } }],
  [() => commands.accountStatus(), "account_status", {}],
  [() => commands.saveDesktopKey("kelsa_dk_abc"), "save_desktop_key", { key: "kelsa_dk_abc", apiUrl: null }],
  [() => commands.loginDesktopAccount("a@b.c", " pw "), "login_desktop_account", { email: "a@b.c", password: " pw ", apiUrl: null }],
  [() => commands.clearDesktopKey(), "clear_desktop_key", {}],
  [() => commands.beginWebPairing(), "begin_web_pairing", {}],
  [() => commands.checkUpdate(), "check_update", {}],
  [() => commands.installUpdate(), "install_update", {}],
  [() => commands.cancelUpdate(), "cancel_update", {}],
  [() => commands.pechaFont(), "pecha_font", {}],
  [() => commands.saveAndOpenHtml("/x/p.html", "<html></html>"), "save_and_open_html", { path: "/x/p.html", html: "<html></html>" }],
];

describe("command client", () => {
  it.each(contract)("%#: sends %s with its exact argument object", async (call, name, args) => {
    const bridge = installFakeBridge();
    bridge.reply(name, "answer");
    await expect(call()).resolves.toBe("answer");
    expect(bridge.calls).toEqual([{ name, args }]);
  });

  it("covers the 49 commands the page calls, one function each", () => {
    const names = new Set(contract.map(([, name]) => name));
    expect(names.size).toBe(49);
    expect(Object.keys(commands)).toHaveLength(49);
    for (const never of ["engine_call", "page_path", "save_job_text", "get_book"]) {
      expect(names.has(never)).toBe(false);
    }
  });

  it("fails with the program's text unchanged, as a CommandError", async () => {
    const bridge = installFakeBridge();
    bridge.fail("get_job", "任务不存在");
    const failure = commands.getJob("job_x").catch((error: unknown) => error);
    await expect(failure).resolves.toBeInstanceOf(CommandError);
    await expect(failure).resolves.toHaveProperty("message", "任务不存在");
    await expect(commands.listJobs()).rejects.toThrow("Command list_jobs not found");
  });
});

describe("shell operations", () => {
  it("send only the dialog options that were given and normalise the answers", async () => {
    const bridge = installFakeBridge();
    bridge.reply("shell:dialog.open", "/one.pdf");
    await expect(openDialog({ multiple: false, directory: false, filters: undefined })).resolves.toEqual(["/one.pdf"]);
    expect(bridge.callsOf("shell:dialog.open")).toEqual([{ multiple: false, directory: false }]);

    bridge.reply("shell:dialog.open", null);
    await expect(openDialog({ multiple: true })).resolves.toBeNull();
    bridge.reply("shell:dialog.open", []);
    await expect(openDialog({ multiple: true })).resolves.toBeNull();

    bridge.reply("shell:dialog.save", null);
    await expect(saveDialog({ defaultPath: "a.txt", filters: [{ name: "TXT", extensions: ["txt"] }] })).resolves.toBeNull();
    expect(bridge.callsOf("shell:dialog.save")).toEqual([
      { defaultPath: "a.txt", filters: [{ name: "TXT", extensions: ["txt"] }] },
    ]);
  });

  it("subscribe answers a no-op when the window refuses the event", () => {
    const bridge = installFakeBridge();
    bridge.refuseListen("update-progress");
    const stop = subscribe("update-progress", () => {});
    expect(() => stop()).not.toThrow();
  });
});
