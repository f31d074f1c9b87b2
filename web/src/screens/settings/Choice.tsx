import type { ReactNode } from "react";

/** The lucide icons' size and weight on the settings page. */
export const ICON = { size: 16, strokeWidth: 1.8, "aria-hidden": true } as const;

/** One choice of a radio group drawn as buttons (the language, the engine). */
export function Choice({
  checked,
  disabled,
  onPick,
  children,
}: {
  checked: boolean;
  disabled: boolean;
  onPick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={checked}
      className={checked ? "language-option selected" : "language-option"}
      disabled={disabled}
      onClick={onPick}
    >
      {children}
    </button>
  );
}
