import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../api/bridge";
import { enginePing, engineStatus } from "../api/commands";
import type { EngineStatus } from "../api/types";
import type { EngineConnection } from "./engine";

/**
 * Whether the engine answers, and which engines are available: asked once
 * at the start and again with each retry the user asks for.
 */
export function useEngineCheck() {
  const [engine, setEngine] = useState<EngineConnection>({ state: "loading" });
  const [availability, setAvailability] = useState<EngineStatus | null>(null);
  const latestCheck = useRef(0);

  const runEngineCheck = useCallback(() => {
    // Only the latest check's answer decides: a retry must not be overtaken
    // by the late failure of the check before it.
    const check = ++latestCheck.current;
    setEngine({ state: "loading" });
    enginePing().then(
      () => {
        if (check === latestCheck.current) setEngine({ state: "ok" });
      },
      (error: unknown) => {
        if (check === latestCheck.current) setEngine({ state: "error", text: errorText(error) });
      },
    );
    engineStatus().then(
      (status) => setAvailability(status),
      () => {
        // The previous availability stays.
      },
    );
  }, []);

  // The start's check; runEngineCheck is the same function for the life of the page.
  useEffect(() => {
    runEngineCheck();
  }, [runEngineCheck]);

  return { engine, availability, runEngineCheck };
}
