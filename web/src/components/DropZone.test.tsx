import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../api/fakeBridge";
import { settle } from "../test/renderShell";
import { DropZone } from "./DropZone";

const documents = [{ name: "文档与图片", extensions: ["pdf", "jpg", "jpeg", "png", "tif", "tiff", "webp", "bmp"] }];
const pdfOnly = [{ name: "PDF", extensions: ["pdf"] }];

function zone() {
  return document.querySelector(".dropzone") as HTMLElement;
}

function placeZone() {
  // jsdom lays nothing out: give the zone a box at (100,100)-(300,280).
  vi.spyOn(zone(), "getBoundingClientRect").mockReturnValue({
    left: 100,
    top: 100,
    right: 300,
    bottom: 280,
    width: 200,
    height: 180,
    x: 100,
    y: 100,
    toJSON: () => ({}),
  });
}

describe("drop zone", () => {
  it("opens the dialog with the zone's options and passes the chosen paths", async () => {
    const bridge = installFakeBridge();
    bridge.reply("shell:dialog.open", ["/scans/a.pdf", "/scans/b.png"]);
    const onFiles = vi.fn();
    render(
      <DropZone onFiles={onFiles} filters={documents} multiple>
        <p>拖入文件</p>
      </DropZone>,
    );
    expect(zone().firstElementChild).toHaveTextContent("拖入文件");
    fireEvent.click(screen.getByRole("button", { name: "选择文件" }));
    await settle();
    expect(bridge.callsOf("shell:dialog.open")).toEqual([{ multiple: true, directory: false, filters: documents }]);
    expect(onFiles).toHaveBeenCalledWith(["/scans/a.pdf", "/scans/b.png"]);
  });

  it.each([
    ["cancelled", (b: ReturnType<typeof installFakeBridge>) => b.reply("shell:dialog.open", null)],
    ["failing", (b: ReturnType<typeof installFakeBridge>) => b.fail("shell:dialog.open", "no dialog")],
  ])("does nothing when the dialog is %s", async (_name, arrange) => {
    const bridge = installFakeBridge();
    arrange(bridge);
    const onFiles = vi.fn();
    render(<DropZone onFiles={onFiles} filters={pdfOnly} />);
    fireEvent.click(screen.getByRole("button", { name: "选择文件" }));
    await settle();
    expect(bridge.callsOf("shell:dialog.open")).toEqual([{ multiple: false, directory: false, filters: pdfOnly }]);
    expect(onFiles).not.toHaveBeenCalled();
  });

  it("takes the window's dropped paths over the zone, unfiltered and all of them", async () => {
    const bridge = installFakeBridge();
    const onFiles = vi.fn();
    render(<DropZone onFiles={onFiles} filters={pdfOnly} />);
    placeZone();
    const paths = ["/a/one.pdf", "/a/two.docx", "/a/three.png"];

    act(() => bridge.emit("shell:drag-drop", { type: "enter", paths, position: { x: 150, y: 150 } }));
    expect(zone()).toHaveClass("over");
    act(() => bridge.emit("shell:drag-drop", { type: "over", paths: [], position: { x: 20, y: 150 } }));
    expect(zone()).not.toHaveClass("over");
    act(() => bridge.emit("shell:drag-drop", { type: "over", paths: [], position: { x: 299, y: 279 } }));
    expect(zone()).toHaveClass("over");

    act(() => bridge.emit("shell:drag-drop", { type: "drop", paths, position: { x: 200, y: 200 } }));
    expect(zone()).not.toHaveClass("over");
    expect(onFiles).toHaveBeenCalledTimes(1);
    expect(onFiles).toHaveBeenCalledWith(paths);

    // Outside the zone, or leaving, passes nothing.
    act(() => bridge.emit("shell:drag-drop", { type: "drop", paths, position: { x: 10, y: 10 } }));
    act(() => bridge.emit("shell:drag-drop", { type: "leave", paths: [] }));
    expect(onFiles).toHaveBeenCalledTimes(1);
  });

  it("ignores drops and the button while disabled, and stops listening when gone", async () => {
    const bridge = installFakeBridge();
    const onFiles = vi.fn();
    const { unmount } = render(<DropZone onFiles={onFiles} filters={pdfOnly} disabled />);
    placeZone();
    expect(screen.getByRole("button", { name: "选择文件" })).toBeDisabled();
    act(() => bridge.emit("shell:drag-drop", { type: "drop", paths: ["/a.pdf"], position: { x: 150, y: 150 } }));
    expect(onFiles).not.toHaveBeenCalled();
    expect(bridge.count("shell:dialog.open")).toBe(0);
    expect(bridge.listenerCount("shell:drag-drop")).toBe(1);
    unmount();
    expect(bridge.listenerCount("shell:drag-drop")).toBe(0);
  });

  it("takes the paths of a page drop where the web view gives them, skipping files without one", () => {
    installFakeBridge();
    const onFiles = vi.fn();
    render(<DropZone onFiles={onFiles} filters={pdfOnly} />);
    const withPath = Object.assign(new File(["x"], "a.pdf"), { path: "/home/u/a.pdf" });
    const without = new File(["y"], "b.pdf");
    fireEvent.dragEnter(zone());
    expect(zone()).toHaveClass("over");
    fireEvent.drop(zone(), { dataTransfer: { files: [withPath, without] } });
    expect(zone()).not.toHaveClass("over");
    expect(onFiles).toHaveBeenCalledWith(["/home/u/a.pdf"]);

    fireEvent.drop(zone(), { dataTransfer: { files: [without] } });
    expect(onFiles).toHaveBeenCalledTimes(1);
  });
});
