// The proofing screen's page image: loaded when another page is shown, asked
// for again while the job still renders it, and loaded again on request.

import { useEffect, useRef, useState } from "react";
import { pageImage } from "../../api/commands";
import { useLatest } from "../../components/screenHooks";
import type { PageResult } from "../../api/types";

export const IMAGE_RETRY_MS = 800;

/** Asks for a page's image; an answer that comes once `mine` says no is dropped. */
function fetchImage(
  jobId: string,
  index: number,
  mine: () => boolean,
  loaded: (url: string) => void,
  failed: () => void,
) {
  pageImage(jobId, index).then(
    (url) => {
      if (mine()) loaded(url);
    },
    () => {
      if (mine()) failed();
    },
  );
}

export interface ProofingImageInput {
  jobId: string;
  page: PageResult;
  /** The job is queued or running: a missing image is still being rendered. */
  active: boolean;
  /** A new page's image starts loading. */
  onPageShown(): void;
}

export function useProofingImage({ jobId, page, active, onPageShown }: ProofingImageInput) {
  const [image, setImage] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const loadedKey = useRef("");
  // Every load and every "重试加载" takes a new number; a late answer of an older one is dropped.
  const generation = useRef(0);
  const pageShown = useLatest(onPageShown);

  useEffect(() => {
    const key = `${jobId}:${page.index}`;
    if (key === loadedKey.current) return;
    const mine = ++generation.current;
    setImage(null);
    setFailed(false);
    pageShown.current();
    let retry: ReturnType<typeof setTimeout> | undefined;
    const load = () =>
      fetchImage(
        jobId,
        page.index,
        () => generation.current === mine,
        (url) => {
          loadedKey.current = key;
          setImage(url);
          setFailed(false);
        },
        () => {
          setImage(null);
          if (active) retry = setTimeout(load, IMAGE_RETRY_MS);
          else setFailed(true);
        },
      );
    load();
    return () => {
      generation.current += 1;
      clearTimeout(retry);
    };
  }, [jobId, page.index, active, page.state, pageShown]);

  const reload = () => {
    const key = `${jobId}:${page.index}`;
    const mine = ++generation.current;
    loadedKey.current = "";
    setFailed(false);
    setImage(null);
    const loaded = (url: string) => {
      loadedKey.current = key;
      setImage(url);
    };
    fetchImage(jobId, page.index, () => generation.current === mine, loaded, () => setFailed(true));
  };

  /** The image element could not show what it was given. */
  const broken = () => {
    loadedKey.current = "";
    setFailed(true);
  };

  return { image, failed, reload, broken };
}
