import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../api/fakeBridge";
import { FACES_PER_DRAWING } from "./FaceList";
import { faceCaption, PechaView, startFolioFrom } from "./PechaView";

const FONT = "AAEAAAALAIAAAwAwT1MvMg==";
// 13 paragraphs of one short line each, separated by lone carriage returns
// (line feeds would be joined into one run by the text preparation).
const THIRTEEN = Array.from({ length: 13 }, (_, i) => `ཀ་ཁ་${i}`).join("\r");

function setup(text = THIRTEEN, title = "scan.pdf") {
  const bridge = installFakeBridge();
  bridge.reply("pecha_font", FONT);
  const onToast = vi.fn();
  const view = render(<PechaView text={text} title={title} onToast={onToast} />);
  return { bridge, onToast, view };
}

const exportButton = () => screen.getByRole("button", { name: /导出印刷版|生成中…/ });
const faceSvgs = (container: HTMLElement) => [...container.querySelectorAll("figure svg")];
const faceLines = (container: HTMLElement) => [...container.querySelectorAll<HTMLElement>("figure .pecha-face-lines")];

async function fontLoaded() {
  await screen.findByText(/叶面 · Unicode 藏文排版/);
}

describe("PechaView", () => {
  it("shows no faces for empty text and keeps the export disabled", async () => {
    const { view } = setup(" \n \r\n ");
    expect(screen.getByText("正在加载藏文字体…")).toBeInTheDocument();
    await screen.findByText("0 叶面 · Unicode 藏文排版");
    expect(screen.getByText("识别完成后，在这里预览并排版经页")).toHaveClass("empty-state");
    expect(exportButton()).toBeDisabled();
    expect(faceSvgs(view.container)).toHaveLength(0);
  });

  it("draws faces with captions and labels that follow the options", async () => {
    const { view } = setup();
    await screen.findByText("3 叶面 · Unicode 藏文排版");
    let svgs = faceSvgs(view.container);
    expect(svgs.map((s) => s.getAttribute("aria-label"))).toEqual(["Pecha ༡", "Pecha ༢", "Pecha ༣"]);
    expect(svgs[2].getAttribute("viewBox")).toBe("0 0 1200 344");
    expect([...view.container.querySelectorAll("figcaption")].map((c) => c.textContent)).toEqual([
      "第 1 叶 · 正面",
      "第 1 叶 · 反面",
      "第 2 叶 · 正面",
    ]);

    fireEvent.change(screen.getByRole("spinbutton"), { target: { value: "3" } });
    fireEvent.change(screen.getByPlaceholderText("不填仅数字"), { target: { value: "ཀa" } });
    fireEvent.click(screen.getByRole("checkbox"));
    svgs = faceSvgs(view.container);
    expect(svgs[1].getAttribute("aria-label")).toBe("Pecha ཀ༤");
    expect(svgs[1].children[1].getAttribute("transform")).toBe("translate(1200 0) scale(-1 1)");
    // The lines, set over the frame, are mirrored with it.
    expect(faceLines(view.container)[1].style.transform).toMatch(/translate\(1200px, 0\) scale\(-1, 1\)$/);
    expect(view.container.querySelectorAll("figcaption")[1].textContent).toBe("第 3 叶 · 反面");

    // A person's next change comes in a task of its own.
    await act(async () => {});
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "4" } });
    expect(screen.getByText("4 叶面 · Unicode 藏文排版")).toBeInTheDocument();
    svgs = faceSvgs(view.container);
    expect(svgs[0].getAttribute("viewBox")).toBe("0 0 1200 260");
    expect([...faceLines(view.container)[0].children].map((line) => line.textContent)).toEqual(
      ["ཀ་ཁ་0", "ཀ་ཁ་1", "ཀ་ཁ་2", "ཀ་ཁ་3"],
    );
  });

  it.each([
    ["", 1],
    ["0", 1],
    ["-4", 1],
    ["12000", 9999],
    ["37", 37],
  ])("start folio field %j stores %d", (entered, stored) => {
    expect(startFolioFrom(entered)).toBe(stored);
  });

  it("shows an emptied start folio field as 1 at once", async () => {
    setup();
    await fontLoaded();
    const field = screen.getByRole("spinbutton");
    fireEvent.change(field, { target: { value: "" } });
    expect(field).toHaveValue(1);
  });

  it.each([
    [0, 1, "第 1 叶 · 正面"],
    [3, 1, "第 2 叶 · 反面"],
    [1, 3, "第 3 叶 · 反面"],
  ])("face %i with start folio %i is captioned %s", (i, start, caption) => {
    expect(faceCaption(i, start)).toBe(caption);
  });

  it("renders markup in the job's text as text", async () => {
    const evil = `</text></svg><script>alert("x")</script><img src=x onerror=alert(1)>'`;
    const { view } = setup(evil, `</title><script>alert(1)</script>`);
    await fontLoaded();
    expect(view.container.querySelectorAll("script, img, foreignObject")).toHaveLength(0);
    expect(faceLines(view.container)[0].textContent).toBe(evil);
  });

  it("saves the document where the user chose and opens it", async () => {
    const { bridge, onToast } = setup();
    bridge.reply("shell:dialog.save", "/home/u/out/scan-pecha.html");
    bridge.reply("save_and_open_html", "/home/u/out/scan-pecha.html");
    bridge.reply("shell:opener.openPath", null);
    await fontLoaded();
    fireEvent.click(exportButton());
    await waitFor(() => expect(onToast).toHaveBeenCalledWith("已生成印刷文件，可在浏览器中打印或保存 PDF"));
    expect(bridge.callsOf("shell:dialog.save")).toEqual([
      { defaultPath: "scan-pecha.html", filters: [{ name: "打印文件", extensions: ["html"] }] },
    ]);
    const [save] = bridge.callsOf("save_and_open_html");
    expect(save.path).toBe("/home/u/out/scan-pecha.html");
    expect(save.html).toContain(`base64,${FONT}`);
    expect(save.html).toContain("<title>scan.pdf · Pecha</title>");
    expect((save.html as string).match(/<section class="leaf">/g)).toHaveLength(3);
    await waitFor(() => expect(bridge.callsOf("shell:opener.openPath")).toEqual([{ path: "/home/u/out/scan-pecha.html" }]));
    expect(bridge.count("pecha_font")).toBe(1);
    expect(exportButton()).toBeEnabled();
  });

  it("ignores a browser that cannot be opened", async () => {
    const { bridge, onToast } = setup();
    bridge.reply("shell:dialog.save", "/tmp/a.html").reply("save_and_open_html", "/tmp/a.html");
    bridge.fail("shell:opener.openPath", "no browser");
    await fontLoaded();
    fireEvent.click(exportButton());
    await waitFor(() => expect(bridge.count("shell:opener.openPath")).toBe(1));
    await act(async () => {});
    expect(onToast.mock.calls).toEqual([["已生成印刷文件，可在浏览器中打印或保存 PDF"]]);
  });

  it("stops quietly when the save dialog is cancelled", async () => {
    const { bridge, onToast } = setup();
    bridge.reply("shell:dialog.save", null);
    await fontLoaded();
    fireEvent.click(exportButton());
    await waitFor(() => expect(bridge.count("shell:dialog.save")).toBe(1));
    await waitFor(() => expect(exportButton()).toHaveTextContent("导出印刷版"));
    expect(exportButton()).toBeEnabled();
    expect(onToast).not.toHaveBeenCalled();
    expect(bridge.count("save_and_open_html")).toBe(0);
  });

  it("runs one export at a time", async () => {
    const { bridge } = setup();
    const dialog = bridge.defer("shell:dialog.save");
    await fontLoaded();
    const button = exportButton();
    fireEvent.click(button);
    fireEvent.click(button);
    await waitFor(() => expect(dialog.pending).toBe(1));
    expect(button).toHaveTextContent("生成中…");
    expect(button).toBeDisabled();
    await act(async () => dialog.resolve(null));
    expect(bridge.count("shell:dialog.save")).toBe(1);
    expect(button).toHaveTextContent("导出印刷版");
  });

  it.each([
    ["save_and_open_html", "打印文件超出大小限制"],
    ["shell:dialog.save", "dialog broke"],
  ])("reports a failure of %s after the prefix", async (command, text) => {
    const { bridge, onToast } = setup();
    bridge.reply("shell:dialog.save", "/tmp/a.html").reply("save_and_open_html", "/tmp/a.html");
    bridge.fail(command, text);
    await fontLoaded();
    fireEvent.click(exportButton());
    await waitFor(() => expect(onToast).toHaveBeenCalledWith(`生成印刷文件失败：${text}`));
    expect(exportButton()).toBeEnabled();
    expect(bridge.count("shell:opener.openPath")).toBe(0);
  });

  it("without the font still previews, and an export asks for it again", async () => {
    const bridge = installFakeBridge();
    bridge.fail("pecha_font", "无法读取藏文字体：No such file or directory (os error 2)");
    const onToast = vi.fn();
    const view = render(<PechaView text={THIRTEEN} title="a.b.c" onToast={onToast} />);
    await screen.findByText("藏文字体加载失败：无法读取藏文字体：No such file or directory (os error 2)");
    // The font's answer and the layout's slices come in tasks of their own, in
    // either order: the faces are waited for, not looked for after the error.
    await waitFor(() => expect(faceSvgs(view.container)).toHaveLength(3));
    expect(exportButton()).toBeEnabled();

    fireEvent.click(exportButton());
    await waitFor(() =>
      expect(onToast).toHaveBeenCalledWith("生成印刷文件失败：无法读取藏文字体：No such file or directory (os error 2)"),
    );
    expect(bridge.count("pecha_font")).toBe(2);
    expect(bridge.count("shell:dialog.save")).toBe(0);

    // the font is back: the export takes the fresh answer
    bridge.reply("pecha_font", FONT).reply("shell:dialog.save", "/tmp/x.html").reply("save_and_open_html", "/tmp/x.html");
    bridge.reply("shell:opener.openPath", null);
    fireEvent.click(exportButton());
    await waitFor(() => expect(bridge.count("save_and_open_html")).toBe(1));
    expect(bridge.callsOf("shell:dialog.save")[0].defaultPath).toBe("a.b-pecha.html");
    expect(bridge.callsOf("save_and_open_html")[0].html).toContain(`base64,${FONT}`);
  });

  it("drops a font answer that arrives after the view closed", async () => {
    const bridge = installFakeBridge();
    const font = bridge.defer("pecha_font");
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const view = render(<PechaView text={THIRTEEN} title="t" onToast={() => {}} />);
    view.unmount();
    await act(async () => font.resolve(FONT));
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
  });

  it("lays the faces out again when the job's text grows", async () => {
    const bridge = installFakeBridge();
    bridge.reply("pecha_font", FONT);
    const view = render(<PechaView text="ཀ་" title="t" onToast={() => {}} />);
    await screen.findByText("1 叶面 · Unicode 藏文排版");
    view.rerender(<PechaView text={THIRTEEN} title="t" onToast={() => {}} />);
    await screen.findByText("3 叶面 · Unicode 藏文排版");
    expect(bridge.count("pecha_font")).toBe(1);
  });

  it("sets the text of a few faces per drawing; the others follow in the next tasks", async () => {
    const { view } = setup(Array.from({ length: 48 }, (_, i) => `ཀ་ཁ་${i}`).join("\r"));
    await fontLoaded();
    const drawn = () => faceLines(view.container).filter((lines) => lines.childElementCount > 0).length;
    const inReach = faceLines(view.container).length;
    expect(inReach).toBeGreaterThan(FACES_PER_DRAWING);
    await waitFor(() => expect(drawn()).toBe(inReach));
    fireEvent.change(screen.getByRole("combobox"), { target: { value: "4" } });
    expect(drawn()).toBe(FACES_PER_DRAWING);
    await waitFor(() => expect(drawn()).toBe(faceLines(view.container).length));
  });

  it("lays a long job out in slices and draws only the faces near the view", { timeout: 60_000 }, async () => {
    const phrase = "བཅོམ་ལྡན་འདས་དེ་བཞིན་གཤེགས་པ་དགྲ་བཅོམ་པ་ཡང་དག་པར་རྫོགས་པའི་སངས་རྒྱས་ལ་ཕྱག་འཚལ་ལོ། །";
    const pages = Array.from({ length: 1000 }, (_, p) => Array.from({ length: 8 }, (_, l) => `${phrase}${p}${l}`).join("\n"));
    const { view } = setup(pages.join("\n\n"));
    // The first slice draws the first faces; the rest follows between turns of the event loop.
    await screen.findByText(/^正在排版… 已排 \d+ 叶面$/);
    expect(faceSvgs(view.container)[0].getAttribute("aria-label")).toBe("Pecha ༡");
    const status = await screen.findByText(/^\d+ 叶面 · Unicode 藏文排版$/, undefined, { timeout: 30_000 });
    expect(Number(status.textContent!.split(" ")[0])).toBeGreaterThan(1000);
    expect(faceSvgs(view.container).length).toBeLessThan(40);

    // Scrolled far down, the faces there are drawn instead, each at its own place in the column.
    const column = view.container.querySelector(".pecha-faces") as HTMLElement;
    column.getBoundingClientRect = () => ({ top: -50_000 }) as DOMRect;
    fireEvent.scroll(document);
    const figures = [...view.container.querySelectorAll<HTMLElement>("figure.pecha-face")];
    expect(figures.length).toBeLessThan(40);
    for (const figure of figures) expect(parseFloat(figure.style.top)).toBeGreaterThan(45_000);
  });
});
