import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../../api/fakeBridge";
import type { JobRecord } from "../../api/types";
import { BLOCK_LINES, jobFixture, pageFixture } from "../proofing/testJobs";
import { BLOCK_DISCARD_CONFIRM, BlockEditor } from "./BlockEditor";
import { ExportBar } from "./ExportBar";
import { StructuredView } from "./StructuredView";
import { blockList } from "./blocks";

function job(): JobRecord {
  return jobFixture({ mode: "books", pages: [pageFixture(3, { lines: BLOCK_LINES })] });
}

function Harness({ onReplace, onToast, onEditing }: { onReplace(r: JobRecord): void; onToast(t: string): void; onEditing(e: boolean): void }) {
  const [active, setActive] = useState<string | null>(null);
  const record = job();
  return (
    <>
      <output data-testid="active">{active ?? ""}</output>
      <BlockEditor
        job={record}
        page={record.pages[0]}
        onReplace={onReplace}
        onToast={onToast}
        activeBlock={active}
        onActiveBlock={setActive}
        onEditingChange={onEditing}
      />
    </>
  );
}

function renderEditor() {
  const calls = { replace: vi.fn(), toast: vi.fn(), editing: vi.fn() };
  const view = render(<Harness onReplace={calls.replace} onToast={calls.toast} onEditing={calls.editing} />);
  return { ...calls, view };
}

const blockButton = (container: HTMLElement, id: string) =>
  container.querySelector<HTMLElement>(`[data-block="${id}"]`)!;

describe("BlockEditor", () => {
  it("lists the blocks with their tooltips, tables as cells and empty blocks as a prompt", () => {
    const { view } = renderEditor();
    const items = view.container.querySelectorAll("button[data-block]");
    expect([...items].map((b) => b.getAttribute("data-block"))).toEqual(["t1", "p1", "tb", "f1", "e1"]);
    expect(blockButton(view.container, "p1")).toHaveTextContent(/^བཀྲ་ཤིས་$/);
    expect(blockButton(view.container, "t1")).toHaveAttribute("title", "标题 · 点击修改");
    expect(blockButton(view.container, "tb")).toHaveAttribute("title", "表格 · 点击修改");
    expect(blockButton(view.container, "e1")).toHaveAttribute("title", "正文 · 点击修改");
    const cells = [...blockButton(view.container, "tb").querySelectorAll("td")].map((td) => td.textContent);
    expect(cells).toEqual(["ཀ", "a\nb"]);
    expect(blockButton(view.container, "tb").querySelector("th")).toBeNull();
    expect(blockButton(view.container, "f1")).toHaveTextContent("（空块，点击输入）");
  });

  it("opens one block at a time, reports editing and closes on Escape", async () => {
    const user = userEvent.setup();
    const { view, editing } = renderEditor();
    await user.hover(blockButton(view.container, "p1"));
    expect(screen.getByTestId("active")).toHaveTextContent("p1");
    await user.unhover(blockButton(view.container, "p1"));
    expect(screen.getByTestId("active")).toHaveTextContent("");

    await user.click(blockButton(view.container, "p1"));
    const area = screen.getByRole("textbox", { name: "第 3 页第 2 块" });
    expect(area).toHaveFocus();
    expect(area).toHaveValue("  བཀྲ་ཤིས་  ");
    expect(editing).toHaveBeenLastCalledWith(true);
    await user.click(blockButton(view.container, "t1"));
    expect(screen.getByRole("textbox", { name: "第 3 页第 1 块" })).toHaveValue("ཆོས་");
    expect(screen.queryByRole("textbox", { name: "第 3 页第 2 块" })).toBeNull();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("textbox")).toBeNull();
    // The focus goes back to the closed block, which shows as the focused one.
    expect(blockButton(view.container, "t1")).toHaveFocus();
    expect(screen.getByTestId("active")).toHaveTextContent("t1");
    expect(editing).toHaveBeenLastCalledWith(false);
    await user.tab();
    expect(blockButton(view.container, "p1")).toHaveFocus();
    expect(screen.getByTestId("active")).toHaveTextContent("p1");
  });

  it("saves a changed block with Ctrl+Enter, once, and replaces the job", async () => {
    const bridge = installFakeBridge();
    const pending = bridge.defer("save_block");
    const user = userEvent.setup();
    const { view, replace, toast } = renderEditor();
    await user.click(blockButton(view.container, "t1"));
    const area = screen.getByRole("textbox", { name: "第 3 页第 1 块" });
    await user.clear(area);
    await user.type(area, "ཆོས་སྐད");
    await user.keyboard("{Control>}{Enter}{/Control}");
    expect(screen.getByRole("button", { name: "保存中…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "取消" })).toBeDisabled();
    await user.keyboard("{Control>}{Enter}{/Control}");
    expect(bridge.callsOf("save_block")).toEqual([{ id: "job_1", page: 3, block: "t1", text: "ཆོས་སྐད" }]);
    const answer = jobFixture({ updatedAt: "later" });
    await act(async () => pending.resolve(answer));
    expect(replace).toHaveBeenCalledWith(answer);
    expect(toast).toHaveBeenLastCalledWith("已保存");
    expect(screen.queryByRole("textbox")).toBeNull();
  });

  it("closes an unchanged block without sending, and keeps a block open when its save fails", async () => {
    const bridge = installFakeBridge().fail("save_block", "任务正在运行，无法删除");
    const user = userEvent.setup();
    const { view, toast, replace } = renderEditor();
    await user.click(blockButton(view.container, "p1"));
    await user.click(screen.getByRole("button", { name: "保存" }));
    expect(bridge.count("save_block")).toBe(0);
    expect(screen.queryByRole("textbox")).toBeNull();

    await user.click(blockButton(view.container, "p1"));
    await user.type(screen.getByRole("textbox"), "ཀ");
    await user.click(screen.getByRole("button", { name: "保存" }));
    await waitFor(() => expect(toast).toHaveBeenLastCalledWith("保存失败：任务正在运行，无法删除"));
    expect(screen.getByRole("textbox")).toHaveValue("  བཀྲ་ཤིས་  ཀ");
    expect(screen.getByRole("button", { name: "保存" })).toBeEnabled();
    expect(replace).not.toHaveBeenCalled();
  });
});

describe("BlockEditor keeps typed corrections", () => {
  it("saves the open block before opening the one clicked, and stays when that save fails", async () => {
    const bridge = installFakeBridge().fail("save_block", "任务正在运行，无法删除");
    const user = userEvent.setup();
    const { view, replace, toast } = renderEditor();
    await user.click(blockButton(view.container, "p1"));
    await user.type(screen.getByRole("textbox", { name: "第 3 页第 2 块" }), "ཀ");
    await user.click(blockButton(view.container, "t1"));
    await waitFor(() => expect(toast).toHaveBeenLastCalledWith("保存失败：任务正在运行，无法删除"));
    expect(screen.getByRole("textbox", { name: "第 3 页第 2 块" })).toHaveValue("  བཀྲ་ཤིས་  ཀ");
    expect(screen.queryByRole("textbox", { name: "第 3 页第 1 块" })).toBeNull();

    const answer = jobFixture({ updatedAt: "later" });
    bridge.reply("save_block", answer);
    await user.click(blockButton(view.container, "t1"));
    await waitFor(() => expect(screen.getByRole("textbox", { name: "第 3 页第 1 块" })).toHaveValue("ཆོས་"));
    expect(bridge.callsOf("save_block")).toEqual([
      { id: "job_1", page: 3, block: "p1", text: "  བཀྲ་ཤིས་  ཀ" },
      { id: "job_1", page: 3, block: "p1", text: "  བཀྲ་ཤིས་  ཀ" },
    ]);
    expect(replace).toHaveBeenCalledWith(answer);
    expect(screen.queryByRole("textbox", { name: "第 3 页第 2 块" })).toBeNull();
  });

  it("asks before Escape drops a changed block; an unchanged one closes at once", async () => {
    const bridge = installFakeBridge();
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    const user = userEvent.setup();
    const { view, editing } = renderEditor();
    await user.click(blockButton(view.container, "t1"));
    await user.keyboard("{Escape}");
    expect(confirm).not.toHaveBeenCalled();
    expect(screen.queryByRole("textbox")).toBeNull();

    await user.click(blockButton(view.container, "t1"));
    await user.type(screen.getByRole("textbox"), "ཀ");
    await user.keyboard("{Escape}");
    expect(confirm).toHaveBeenCalledWith(BLOCK_DISCARD_CONFIRM);
    const area = await screen.findByRole("textbox", { name: "第 3 页第 1 块" });
    expect(area).toHaveValue("ཆོས་ཀ");
    expect(editing).toHaveBeenLastCalledWith(true);

    confirm.mockReturnValue(true);
    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByRole("textbox")).toBeNull());
    expect(editing).toHaveBeenLastCalledWith(false);
    expect(bridge.count("save_block")).toBe(0);
    confirm.mockRestore();
  });
});

describe("StructuredView", () => {
  it("renders blocks by kind and points at them", () => {
    const onActive = vi.fn();
    const { container } = render(<StructuredView blocks={blockList(BLOCK_LINES)} activeBlock="p1" onActiveBlock={onActive} />);
    const articles = [...container.querySelectorAll("article")];
    expect(articles.map((a) => a.className)).toEqual([
      "md-block md-title",
      "md-block md-text is-active",
      "md-block md-table",
      "md-block md-figure",
      "md-block md-text",
    ]);
    expect(articles[0].querySelector("h3")).toHaveTextContent("ཆོས་");
    expect(articles[2].querySelector("table.ocr-doc-table.tibetan")).not.toBeNull();
    expect(articles[3]).toHaveTextContent(/^图$/);
    expect(articles[4]).toHaveTextContent("（空段）");
    fireEvent.click(articles[0]);
    expect(onActive).toHaveBeenLastCalledWith("t1");
    fireEvent.mouseLeave(articles[0]);
    expect(onActive).toHaveBeenLastCalledWith(null);
  });

  it("shows a note for a page without blocks and never renders block text as markup", () => {
    const { container, rerender } = render(<StructuredView blocks={[]} activeBlock={null} onActiveBlock={() => {}} />);
    expect(container).toHaveTextContent("本页没有结构化块");
    const hostile = blockList([{ id: "x", text: '<img src=x onerror="alert(1)"><b>bold</b>' }]);
    rerender(<StructuredView blocks={hostile} activeBlock={null} onActiveBlock={() => {}} />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("b")).toBeNull();
    expect(container.querySelector("p")).toHaveTextContent('<img src=x onerror="alert(1)"><b>bold</b>');
  });
});

describe("ExportBar", () => {
  it("disables every format until the job is done", () => {
    installFakeBridge();
    render(<ExportBar jobId="job_1" jobName="a.pdf" onToast={() => {}} disabled />);
    const buttons = screen.getAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(["Word", "纯文本", "Markdown", "JSONL", "CSV", "可搜索 PDF"]);
    for (const button of buttons) {
      expect(button).toBeDisabled();
      expect(button).toHaveAttribute("title", "任务完成后才能导出");
    }
  });

  it("asks for a path, exports and reports the size; a cancelled dialog says nothing", async () => {
    const bridge = installFakeBridge();
    const dialog = bridge.defer("shell:dialog.save");
    bridge.reply("export_job", { path: "/out/scan.v2.md", filename: "scan.v2.md", bytes: 1536 });
    const toast = vi.fn();
    const user = userEvent.setup();
    render(<ExportBar jobId="job_1" jobName="scan.v2.pdf" onToast={toast} disabled={false} />);
    await user.click(screen.getByRole("button", { name: "Markdown" }));
    expect(screen.getByRole("button", { name: "导出中…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Word" })).toBeDisabled();
    expect(bridge.callsOf("shell:dialog.save")).toEqual([
      { defaultPath: "scan.v2.md", filters: [{ name: "Markdown", extensions: ["md"] }] },
    ]);
    await act(async () => dialog.resolve("/out/scan.v2.md"));
    expect(bridge.callsOf("export_job")).toEqual([{ args: { id: "job_1", format: "md", path: "/out/scan.v2.md" } }]);
    expect(toast).toHaveBeenLastCalledWith("已导出 scan.v2.md（2 KB）");

    await user.click(screen.getByRole("button", { name: "CSV" }));
    await act(async () => dialog.resolve(null));
    expect(toast).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("button", { name: "CSV" })).toBeEnabled();
  });

  it("shows the program's failure after the export prefix", async () => {
    installFakeBridge().reply("shell:dialog.save", "/out/a.docx");
    const toast = vi.fn();
    render(<ExportBar jobId="job_1" jobName="a.pdf" onToast={toast} disabled={false} />);
    fireEvent.click(screen.getByRole("button", { name: "Word" }));
    await waitFor(() => expect(toast).toHaveBeenCalledWith("导出失败：Command export_job not found"));
  });
});
