import { useEffect, useState, type Ref } from "react";
import { pageImage } from "../../api/commands";
import type { JobRecord, PageResult } from "../../api/types";
import { jobStateLabel } from "../../components/jobState";

function Thumb({ jobId, page, current, near, onSelect }: {
  jobId: string;
  page: PageResult;
  current: boolean;
  near: boolean;
  onSelect(index: number): void;
}) {
  const [image, setImage] = useState<string | null>(null);

  // Only the current page and its neighbours hold an image, fetched once when
  // they come into that window or another job is shown.
  useEffect(() => {
    setImage(null);
    if (!near) return;
    let cancelled = false;
    pageImage(jobId, page.index).then(
      (url) => {
        if (!cancelled) setImage(url);
      },
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, [jobId, page.index, near]);

  return (
    <button
      type="button"
      className={`bench-thumb ${page.state}${current ? " is-current" : ""}`}
      title={page.error || jobStateLabel(page.state)}
      aria-current={current ? "page" : undefined}
      onClick={() => onSelect(page.index)}
    >
      {image ? <img src={image} alt="" /> : <span>{page.index}</span>}
      {page.state === "failed" && <i />}
    </button>
  );
}

export function Thumbnails({ job, currentIndex, onSelect, ref }: {
  job: JobRecord;
  currentIndex: number;
  onSelect(index: number): void;
  ref?: Ref<HTMLElement>;
}) {
  return (
    <nav className="bench-thumbs" aria-label="页面" ref={ref}>
      {job.pages.map((page) => (
        <Thumb
          key={page.index}
          jobId={job.id}
          page={page}
          current={page.index === currentIndex}
          near={Math.abs(page.index - currentIndex) <= 1}
          onSelect={onSelect}
        />
      ))}
    </nav>
  );
}
