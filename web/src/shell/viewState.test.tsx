import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ViewState } from "../api/types";
import { Proofing } from "../screens/proofing/Proofing";
import { jobFixture } from "../screens/proofing/testJobs";
import { probeScreens, renderShell, settle, startBridge } from "../test/renderShell";

// The real proofing screen inside the real shell: what the last run left is applied at
// start, and what the user changes is saved.
function ProofingScreen() {
  return (
    <Proofing
      job={jobFixture()}
      pageIndex={1}
      onPageIndex={() => {}}
      onReplace={() => {}}
      onToast={() => {}}
      retryingPage={null}
      onDirtyChange={() => {}}
    />
  );
}

const stored: ViewState = { splits: { row: 0.3, column: 0.6 }, sidebarFolded: true };

function start() {
  const bridge = startBridge()
    .reply("get_view_state", stored)
    .on("page_image", () => "data:image/jpeg;base64,AA")
    .on("set_view_state", ({ state }) => state);
  renderShell(probeScreens({}, { tibetan: ProofingScreen }));
  return bridge;
}

const proofingBody = () => document.querySelector(".proofing-body") as HTMLElement;
const sidebar = () => document.querySelector(".sidebar") as HTMLElement;

describe("the layout kept across runs", () => {
  it("applies the loaded split and fold at start", async () => {
    const bridge = start();
    await settle();
    expect(bridge.callsOf("get_view_state")).toEqual([{}]);
    expect(sidebar()).toHaveClass("is-folded");
    expect(proofingBody().style.gridTemplateColumns).toBe("88px minmax(0, 300fr) 8px minmax(280px, 700fr)");
    expect(screen.getByRole("separator")).toHaveAttribute("aria-valuenow", "30");
    expect(bridge.count("set_view_state")).toBe(0);
  });

  it("saves a drag when it ends, arrow keys when let go, and a fold at once", async () => {
    const bridge = start();
    await settle();
    const separator = screen.getByRole("separator");
    // Thumbnails 88 px, separator 8 px: 1,000 px for image and text.
    proofingBody().getBoundingClientRect = () => ({ left: 0, top: 0, width: 1096, height: 600 }) as DOMRect;

    fireEvent.pointerDown(separator, { button: 0, pointerId: 1 });
    fireEvent.pointerMove(separator, { clientX: 92 + 450, pointerId: 1 });
    fireEvent.pointerMove(separator, { clientX: 92 + 400, pointerId: 1 });
    expect(bridge.count("set_view_state")).toBe(0);
    fireEvent.pointerUp(separator, { pointerId: 1 });
    await settle();
    expect(bridge.callsOf("set_view_state")).toEqual([{ state: { ...stored, splits: { row: 0.4, column: 0.6 } } }]);

    fireEvent.keyDown(separator, { key: "ArrowRight" });
    fireEvent.keyDown(separator, { key: "ArrowRight" });
    await settle();
    expect(bridge.count("set_view_state")).toBe(1);
    fireEvent.keyUp(separator, { key: "ArrowRight" });
    await settle();
    expect(bridge.callsOf("set_view_state")[1]).toEqual({ state: { ...stored, splits: { row: 0.5, column: 0.6 } } });

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "展开侧栏" })));
    await settle();
    expect(sidebar()).not.toHaveClass("is-folded");
    expect(bridge.callsOf("set_view_state")[2]).toEqual({
      state: { splits: { row: 0.5, column: 0.6 }, sidebarFolded: false },
    });
  });
});
