import { useCallback, useEffect, useRef, useState } from "react";

export const NOTICE_MS = 2600;

/** The toast: one text at a time, shown for its time; a new one replaces it and starts the time again. */
export function useNotice() {
  const [notice, setNotice] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const showNotice = useCallback((text: string, durationMs: number = NOTICE_MS) => {
    clearTimeout(timer.current);
    setNotice(text);
    timer.current = setTimeout(() => setNotice(""), durationMs);
  }, []);

  useEffect(() => () => clearTimeout(timer.current), []);

  return { notice, showNotice };
}
