import { describe, expect, it } from "vitest";
import { historyCommandOf } from "./historyKeys";

const key = (over: Partial<KeyboardEventInit> & { key: string }) => new KeyboardEvent("keydown", { code: "", ...over });

describe("historyCommandOf", () => {
  it.each([
    ["Ctrl+Z", key({ key: "z", ctrlKey: true }), "undo"],
    ["Cmd+Z", key({ key: "z", metaKey: true }), "undo"],
    ["Ctrl+Shift+Z", key({ key: "Z", ctrlKey: true, shiftKey: true }), "redo"],
    ["Ctrl+Y", key({ key: "y", ctrlKey: true }), "redo"],
    ["Ctrl+Z under a Tibetan layout", key({ key: "ཟ", code: "KeyZ", ctrlKey: true }), "undo"],
    ["Ctrl+Z under a layout with Z elsewhere", key({ key: "z", code: "KeyY", ctrlKey: true }), "undo"],
    ["Z alone", key({ key: "z" }), null],
    ["Ctrl+Alt+Z", key({ key: "z", ctrlKey: true, altKey: true }), null],
    ["Ctrl+Shift+Y", key({ key: "Y", ctrlKey: true, shiftKey: true }), null],
    ["Ctrl+Enter", key({ key: "Enter", code: "Enter", ctrlKey: true }), null],
    ["Ctrl+Z while composing", key({ key: "z", ctrlKey: true, isComposing: true }), null],
  ])("%s", (_, event, expected) => {
    expect(historyCommandOf(event)).toBe(expected);
  });
});
