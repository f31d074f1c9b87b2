import { useEffect, useRef, useState, type RefObject } from "react";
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
