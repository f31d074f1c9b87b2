import { useEffect, useState } from "react";
import { pageImage } from "../../api/commands";
import { useLatest } from "../../components/screenHooks";
import { IMAGE_RETRY_MS } from "./ebookLogic";

interface ShownImage {
  jobId: string;
  index: number;
  url: string;
}

/**
 * The image of the page shown, null until it is there. A page that is not
 * rendered yet has no image: while the job runs it is asked for again
 * shortly, and once more when the job has finished.
 */
export function usePageImage(jobId: string | null, index: number | null, active: boolean): string | null {
  const [image, setImage] = useState<ShownImage | null>(null);
  // Bumped to ask for a missing page image again.
  const [attempt, setAttempt] = useState(0);
  // A failed request of a running job asks again: whether it still runs is
  // known only when the answer comes.
  const activeNow = useLatest(active);

  useEffect(() => {
    if (!active) setAttempt((n) => n + 1);
  }, [active]);

  const shown = image && image.jobId === jobId && image.index === index ? image.url : null;
  const isShown = shown !== null;

  useEffect(() => {
    if (jobId === null || index === null) {
      setImage(null);
      return;
    }
    if (isShown) return;
    let dropped = false;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      pageImage(jobId, index).then(
        (url) => {
          if (!dropped) setImage({ jobId, index, url });
        },
        () => {
          if (dropped) return;
          setImage(null);
          if (activeNow.current) retry = setTimeout(ask, IMAGE_RETRY_MS);
        },
      );
    };
    ask();
    return () => {
      dropped = true;
      clearTimeout(retry);
    };
  }, [jobId, index, isShown, attempt, activeNow]);

  return shown;
}
