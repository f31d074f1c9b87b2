import { memo, useEffect, useState, type Ref } from "react";
import { pageImage } from "../../api/commands";
import type { JobRecord, PageResult } from "../../api/types";
import { isActiveState, jobStateLabel } from "../../components/jobState";
import { neverRecognised } from "./proofingLogic";
import { IMAGE_RETRY_MS } from "./useProofingImage";

interface ThumbProps {
  jobId: string;
  jobState: string;
  page: PageResult;
  current: boolean;
  near: boolean;
  onSelect(index: number): void;
}

// A poll replaces every page object of the job; a thumbnail is drawn again
// only when what it shows changed (a long job has a thousand of them).
const sameThumb = (a: ThumbProps, b: ThumbProps) =>
  a.jobId === b.jobId &&
  isActiveState(a.jobState) === isActiveState(b.jobState) &&
  a.page.index === b.page.index &&
  a.page.state === b.page.state &&
  a.page.error === b.page.error &&
  neverRecognised(a.jobState, a.page) === neverRecognised(b.jobState, b.page) &&
  a.current === b.current &&
  a.near === b.near &&
  a.onSelect === b.onSelect;

const Thumb = memo(function Thumb({ jobId, jobState, page, current, near, onSelect }: ThumbProps) {
  const [image, setImage] = useState<string | null>(null);
  const active = isActiveState(jobState);

  // Only the current page and its neighbours hold an image, fetched when they
  // come into that window or another job is shown. While the job runs, a page
  // may not be rendered yet: it is asked again, as the page image is, until
  // it is there.
  useEffect(() => {
    setImage(null);
    if (!near) return;
    let cancelled = false;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const load = () => {
      pageImage(jobId, page.index).then(
        (url) => {
          if (!cancelled) setImage(url);
        },
        () => {
          if (!cancelled && active) retry = setTimeout(load, IMAGE_RETRY_MS);
        },
      );
    };
    load();
    return () => {
      cancelled = true;
      clearTimeout(retry);
    };
  }, [jobId, page.index, near, active]);

  const unrecognised = neverRecognised(jobState, page);
  return (
    <button
      type="button"
      className={`proofing-thumb ${unrecognised ? "unrecognised" : page.state}${current ? " is-current" : ""}`}
      title={page.error || (unrecognised ? "未识别" : jobStateLabel(page.state))}
      aria-current={current ? "page" : undefined}
      onClick={() => onSelect(page.index)}
    >
      {image ? <img src={image} alt="" /> : <span>{page.index}</span>}
      {page.state === "failed" && <i />}
    </button>
  );
}, sameThumb);

export function Thumbnails({ job, currentIndex, onSelect, ref }: {
  job: JobRecord;
  currentIndex: number;
  onSelect(index: number): void;
  ref?: Ref<HTMLElement>;
}) {
  return (
    <nav className="proofing-thumbs" aria-label="页面" ref={ref}>
      {job.pages.map((page) => (
        <Thumb
          key={page.index}
          jobId={job.id}
          jobState={job.state}
          page={page}
          current={page.index === currentIndex}
          near={Math.abs(page.index - currentIndex) <= 1}
          onSelect={onSelect}
        />
      ))}
    </nav>
  );
}
