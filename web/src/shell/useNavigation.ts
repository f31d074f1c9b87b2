// The shell's moves between screens and what the screen shown holds unsaved:
// leaving it, opening a job on another screen and closing the window all ask
// first when an edit would be lost.

import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { subscribe } from "../api/shell";
import type { OcrMode } from "../api/types";
import { whenConfirmed } from "../components/confirm";
import { confirmLeaving, type UnsavedEdits } from "../components/unsavedGuard";
import { answerCloseRequest } from "./closeGuard";
import type { ViewId } from "./screenProps";
import type { OpenRequest } from "./useJobHandover";

/** The view shown; `viewRef` knows it before the next drawing. */
export function useShownView() {
  const [view, setViewState] = useState<ViewId>("tibetan");
  const viewRef = useRef<ViewId>("tibetan");
  const showView = useCallback((next: ViewId) => {
    viewRef.current = next;
    setViewState(next);
  }, []);
  return { view, viewRef, showView };
}

/** The window's close asks first, as leaving a screen does. */
export function useCloseGuard(unsaved: RefObject<UnsavedEdits | null>) {
  useEffect(
    () =>
      subscribe("shell:close-requested", () => {
        answerCloseRequest(unsaved.current).catch(() => {
          // The window closes by itself when no answer comes.
        });
      }),
    [unsaved],
  );
}

/** What the screens report unsaved, for the proofing screens and the library. */
export function useUnsavedReports(unsaved: RefObject<UnsavedEdits | null>, recheckDeclined: () => void) {
  const reportUnsaved = useCallback(
    (edits: UnsavedEdits | null) => {
      unsaved.current = edits;
      // A declined account change applies once the edits are saved.
      if (edits === null) recheckDeclined();
    },
    [recheckDeclined, unsaved],
  );
  const setDirty = useCallback((dirty: boolean) => reportUnsaved(dirty ? "proofreading" : null), [reportUnsaved]);
  const setLibraryDirty = useCallback((dirty: boolean) => reportUnsaved(dirty ? "library" : null), [reportUnsaved]);
  return { setDirty, setLibraryDirty };
}

export interface NavigationInput {
  unsaved: RefObject<UnsavedEdits | null>;
  viewRef: RefObject<ViewId>;
  showView: (view: ViewId) => void;
  setOpenRequest: (request: OpenRequest | null) => void;
  recheckDeclined: () => void;
}

/** Going to another screen, and opening a job on a workspace. */
export function useNavigation({ unsaved, viewRef, showView, setOpenRequest, recheckDeclined }: NavigationInput) {
  const navigate = useCallback(
    (target: ViewId) => {
      const from = viewRef.current;
      if (target === from) return;
      const go = () => {
        unsaved.current = null;
        setOpenRequest(null);
        showView(target);
        recheckDeclined();
      };
      // Only the screen shown reports, and leaving it clears the report: any
      // screen with a form to save asks, not only the workspaces.
      whenConfirmed(confirmLeaving(unsaved.current), go);
    },
    [recheckDeclined, setOpenRequest, showView, unsaved, viewRef],
  );

  const openJob = useCallback(
    (jobId: string, target: OcrMode, page?: number | null) => {
      whenConfirmed(confirmLeaving(unsaved.current), () => {
        unsaved.current = null;
        setOpenRequest({ jobId, page: page ?? null });
        showView(target);
      });
    },
    [setOpenRequest, showView, unsaved],
  );
  return { navigate, openJob };
}
