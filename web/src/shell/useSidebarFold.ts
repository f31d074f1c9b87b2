import { useState } from "react";

/**
 * Whether the sidebar is folded to its icons. Folding gives its width to the
 * screen (the page image above all); kept for as long as the page lives,
 * whatever screen is shown.
 */
export function useSidebarFold() {
  const [folded, setFolded] = useState(false);
  return { folded, toggleFold: () => setFolded(!folded) };
}
