// The pecha view's status line: how far the font and the layout have come.

export interface PechaProgress {
  /** The lent font as Base64, once it is there. */
  font: string | null;
  fontError: string | null;
  /** All of the text is laid out. */
  complete: boolean;
  /** Faces laid out so far. */
  count: number;
}

export function pechaStatus({ font, fontError, complete, count }: PechaProgress): string {
  if (fontError !== null) return `藏文字体加载失败：${fontError}`;
  if (font !== null && complete) return `${count} 叶面 · Unicode 藏文排版`;
  if (font !== null) return count > 0 ? `正在排版… 已排 ${count} 叶面` : "正在排版…";
  return "正在加载藏文字体…";
}
