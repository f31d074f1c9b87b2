import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";
import { setBridge, windowBridge } from "../api/bridge";
import { setConfirmAsker } from "../components/confirm";
import { resetTypingPause } from "../components/typingPause";
import { resetViewState } from "../shell/viewState";

// The suites answer the page's questions through window.confirm, which they
// replace with their answers; the dialog itself is a browser check's.
setConfirmAsker((text) => Promise.resolve(window.confirm(text)));

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  localStorage.clear();
  sessionStorage.clear();
  setBridge(windowBridge);
  resetViewState();
  resetTypingPause();
  document.documentElement.lang = "zh-CN";
  delete document.documentElement.dataset.locale;
});
