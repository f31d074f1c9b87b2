// The pecha faces' Tibetan font, lent by the program: registered with the
// page for the preview while the view is shown, and kept as Base64 for the
// printable document, which embeds it.

import { useEffect, useState } from "react";
import { errorText } from "../api/bridge";
import { pechaFont } from "../api/commands";

/** The family the faces name the lent font by. */
export const FONT_FAMILY = "PechaTibetan";

export interface PechaFont {
  /** The font file as Base64, once the program has lent it. */
  font: string | null;
  /** Why the program could not lend it. */
  fontError: string | null;
}

export function usePechaFont(): PechaFont {
  const [font, setFont] = useState<string | null>(null);
  const [fontError, setFontError] = useState<string | null>(null);

  useEffect(() => {
    let shown = true;
    let registered: FontFace | null = null;
    pechaFont().then(
      async (base64) => {
        if (!shown) return;
        try {
          const face = new FontFace(FONT_FAMILY, `url(data:font/ttf;base64,${base64})`);
          await face.load();
          if (shown) {
            document.fonts.add(face);
            registered = face;
          }
        } catch {
          // The preview keeps the serif fallback; the export embeds the file anyway.
        }
        if (shown) setFont(base64);
      },
      (error: unknown) => {
        if (shown) setFontError(errorText(error));
      },
    );
    return () => {
      shown = false;
      // Each showing registers the font afresh; drop this one's copy.
      if (registered) document.fonts.delete(registered);
    };
  }, []);

  return { font, fontError };
}
