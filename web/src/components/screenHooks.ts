import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { errorText } from "../api/bridge";

/**
 * Whether the screen is still shown. Answers that arrive after it is left
 * must not set its state.
 */
export function useMountedRef(): RefObject<boolean> {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

/**
 * The latest value, for listeners, timers and answers that outlive the
 * drawing they were made in (the callbacks a parent hands down change with
 * each of its drawings). Taken once a drawing is committed, before any of
 * its effects runs, and never during a drawing: one that React drops leaves
 * it as it was.
 */
export function useLatest<T>(value: T): RefObject<T> {
  const latest = useRef(value);
  useLayoutEffect(() => {
    latest.current = value;
  });
  return latest;
}

/**
 * A screen's one-action-at-a-time flag. `busyRef` is set before the next
 * drawing, so a second action cannot start meanwhile; `busy` is what the
 * drawing shows. `run` holds the flag around one action and hands its
 * failure, as text, to `setError` (which it clears first unless asked not to).
 */
export function useBusyAction(setError: (text: string | null) => void) {
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const setBusy = (value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  };
  const run = async (action: () => Promise<void>, { clearError = true } = {}) => {
    setBusy(true);
    if (clearError) setError(null);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  return { busy, busyRef, run };
}
