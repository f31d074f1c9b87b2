import { useSyncExternalStore } from "react";
import { changeViewState, subscribeViewState, viewState } from "./viewState";

/**
 * Whether the sidebar is folded to its icons. Folding gives its width to the
 * screen (the page image above all); remembered across runs with the rest of
 * the page's layout, whatever screen is shown, and saved at once.
 */
export function useSidebarFold() {
  const folded = useSyncExternalStore(subscribeViewState, () => viewState().sidebarFolded);
  return {
    folded,
    toggleFold: () => changeViewState((now) => ({ ...now, sidebarFolded: !now.sidebarFolded })),
  };
}
