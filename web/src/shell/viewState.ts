// How the page was last laid out (the image's share of the proofing screen in each
// arrangement, the folded sidebar), remembered by the program in view.json
// across runs: the window's web view keeps no storage of its own. The shell
// loads it once at start; each change is saved whole, one save out at a time
// and the latest state last, so that a slow save never lands after a later one.

import { errorText } from "../api/bridge";
import { getViewState, setViewState } from "../api/commands";
import type { ViewState } from "../api/types";
import { createStore } from "../components/store";

export const DEFAULT_VIEW_STATE: ViewState = { splits: { row: null, column: null }, sidebarFolded: false };

const store = createStore(DEFAULT_VIEW_STATE);
// Changes so far: a load that answers after the user changed something keeps the change.
let changes = 0;
let saving = false;
let saveAgain = false;

export const viewState = store.get;
export const subscribeViewState = store.subscribe;

/** Reads the stored layout; a failure leaves the defaults and is logged, never shown. */
export async function loadViewState(): Promise<void> {
  const before = changes;
  try {
    const stored = await getViewState();
    if (changes === before) store.set(stored);
  } catch (error) {
    console.warn("view_state_load", errorText(error));
  }
}

/** Changes the layout and saves it; a failure to save is logged, never shown. */
export function changeViewState(change: (now: ViewState) => ViewState): void {
  changes += 1;
  store.set(change(store.get()));
  save();
}

function save(): void {
  if (saving) {
    saveAgain = true;
    return;
  }
  saving = true;
  setViewState(store.get())
    .catch((error: unknown) => console.warn("view_state_save", errorText(error)))
    .finally(() => {
      saving = false;
      if (saveAgain) {
        saveAgain = false;
        save();
      }
    });
}

/** Back to the defaults, nothing saved (for the suites). */
export function resetViewState(): void {
  changes = 0;
  saveAgain = false;
  store.set(DEFAULT_VIEW_STATE);
}
