import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { setBridge, windowBridge } from "../api/bridge";

afterEach(() => {
  cleanup();
  setBridge(windowBridge);
  document.documentElement.lang = "zh-CN";
  delete document.documentElement.dataset.locale;
});
