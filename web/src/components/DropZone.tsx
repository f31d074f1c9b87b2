import { useEffect, useRef, useState, type DragEvent, type ReactNode, type RefObject } from "react";
import { openDialog, subscribe } from "../api/shell";
import type { DragDropEvent, FileFilter } from "../api/types";
import { useLatest } from "./screenHooks";

export interface DropZoneProps {
  /** Receives a non-empty list of full file paths. */
  onFiles: (paths: string[]) => void;
  /** File-type filters of the open dialog (drops are not filtered). */
  filters: readonly FileFilter[];
  multiple?: boolean;
  disabled?: boolean;
  children?: ReactNode;
}

function inside(element: Element, x: number, y: number): boolean {
  const box = element.getBoundingClientRect();
  return x >= box.left && x <= box.right && y >= box.top && y <= box.bottom;
}

/** A dropped file's full path, when the web view gives one. */
function pathOf(file: File): string | null {
  const path = (file as File & { path?: unknown }).path;
  return typeof path === "string" && path !== "" ? path : null;
}

interface DropLatest {
  onFiles: (paths: string[]) => void;
  disabled: boolean;
  over: boolean;
}

/**
 * Follows the window's own drag-and-drop events, which carry the full paths,
 * for the zone: a drag over it marks it, a drop on it hands over the paths.
 */
function useWindowDrop(zone: RefObject<HTMLDivElement | null>, latest: RefObject<DropLatest>,
  setOver: (over: boolean) => void) {
  useEffect(() => {
    return subscribe<DragDropEvent>("shell:drag-drop", (event) => {
      const element = zone.current;
      if (!element || !event) return;
      const hit = event.position ? inside(element, event.position.x, event.position.y) : latest.current.over;
      switch (event.type) {
        case "enter":
        case "over":
          setOver(hit);
          return;
        case "leave":
          setOver(false);
          return;
        case "drop": {
          setOver(false);
          if (!hit || latest.current.disabled) return;
          const paths = (event.paths ?? []).filter((path) => typeof path === "string" && path !== "");
          if (paths.length > 0) latest.current.onFiles(paths);
          return;
        }
      }
    });
  }, [zone, latest, setOver]);
}

export function DropZone({ onFiles, filters, multiple = false, disabled = false, children }: DropZoneProps) {
  const [over, setOver] = useState(false);
  const zone = useRef<HTMLDivElement>(null);
  // The window's drop handlers read the latest props through this ref, so
  // that their subscription stays put.
  const latest = useLatest({ onFiles, disabled, over });

  useWindowDrop(zone, latest, setOver);

  async function choose() {
    if (disabled) return;
    try {
      const paths = await openDialog({ multiple, directory: false, filters: [...filters] });
      if (paths && paths.length > 0) onFiles(paths);
    } catch {
      // A dialog that fails is not reported.
    }
  }

  function onDragEnter(event: DragEvent) {
    event.preventDefault();
    setOver(true);
  }
  function onDragOver(event: DragEvent) {
    event.preventDefault();
  }
  function onDragLeave(event: DragEvent) {
    // Moving between the zone's own children is not leaving it.
    const next = event.relatedTarget as Node | null;
    if (next && zone.current?.contains(next)) return;
    setOver(false);
  }
  function onDrop(event: DragEvent) {
    event.preventDefault();
    setOver(false);
    if (disabled) return;
    const paths = Array.from(event.dataTransfer?.files ?? [])
      .map(pathOf)
      .filter((path): path is string => path !== null);
    if (paths.length > 0) onFiles(paths);
  }

  return (
    <div
      ref={zone}
      className={over ? "dropzone over" : "dropzone"}
      onDragEnter={onDragEnter}
      onDragOver={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDrop}
    >
      {children}
      <button type="button" className="btn btn-primary" disabled={disabled} onClick={choose}>
        选择文件
      </button>
    </div>
  );
}
