import { render, screen } from "@testing-library/react";
import { expect, it } from "vitest";
import { installFakeBridge } from "../../api/fakeBridge";
import { Guide } from "./Guide";

it("shows the four steps and the data card, and sends no command", () => {
  const bridge = installFakeBridge();
  render(<Guide />);
  expect(screen.getByRole("heading", { name: "使用指南" })).toBeInTheDocument();
  expect(screen.getByText("识别在本机完成。网站只负责密钥，任务不会上传到云端历史。")).toBeInTheDocument();
  const steps = screen.getAllByRole("listitem").map((item) => item.querySelector("strong")?.textContent);
  expect(steps).toEqual(["1. 上传", "2. 对照校对", "3. 编辑", "4. 导出"]);
  expect(screen.getByText(/任务可手动删除。 隐私和支持以网站 OCR 页为准。/)).toBeInTheDocument();
  expect(bridge.calls).toEqual([]);
});
