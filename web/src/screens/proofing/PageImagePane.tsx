import type { RefObject } from "react";
import type { OcrMode, PageDimensions, PageResult } from "../../api/types";
import { useTranslate } from "../../i18n/I18nProvider";
import { blockTooltip, type Block } from "../blocks/blocks";
import { useProofingImage } from "./useProofingImage";

export interface PageImagePaneProps {
  jobId: string;
  /** The job's mode, which names its blocks (a woodblock page's are its lines). */
  mode: OcrMode;
  page: PageResult;
  /** The job is queued or running: a missing image is still being rendered. */
  active: boolean;
  zoom: number | null;
  /** The blocks to outline (none while the scroll synchronisation is off). */
  blocks: readonly Block[];
  dimensions: PageDimensions | null;
  activeBlock: string | null;
  onActiveBlock(id: string | null): void;
  imageRef: RefObject<HTMLImageElement | null>;
  /** A new page's image starts loading: the panes go back to the top. */
  onPageShown(): void;
  /** The job's file cannot be read: there is no image to load again, only another file to choose. */
  unreadable?: boolean;
  onNewFile?: () => void;
}

/** The current page's image with the outlines of its blocks. */
export function PageImagePane(props: PageImagePaneProps) {
  const { page, active } = props;
  const { image, failed, reload, broken } = useProofingImage(props);

  if (props.unreadable && image === null) {
    return (
      <div className="empty-state">
        <p>这个文件无法识别，请换一个 PDF 或图片文件</p>
        {props.onNewFile && (
          <button type="button" className="btn btn-primary" onClick={props.onNewFile}>
            识别新文件
          </button>
        )}
      </div>
    );
  }
  if (failed) {
    return (
      <div className="empty-state">
        <p>无法加载页面图片</p>
        <button type="button" className="btn btn-primary" onClick={reload}>
          重试加载
        </button>
      </div>
    );
  }
  if (image === null) return <p className="muted proofing-image-wait">{active ? "正在转图…" : "正在加载原图…"}</p>;

  const { dimensions } = props;
  const width = props.zoom === null ? 100 : Math.round(props.zoom * 100);
  return (
    <div className="proofing-image-wrap" style={{ width: `${width}%` }}>
      <img ref={props.imageRef} src={image} alt={`第 ${page.index} 页原图`} onError={broken} />
      {dimensions && <BlockOutlines {...props} dimensions={dimensions} />}
    </div>
  );
}

type BlockOutlinesProps = Pick<PageImagePaneProps, "mode" | "blocks" | "activeBlock" | "onActiveBlock"> & {
  dimensions: PageDimensions;
};

/** The blocks' boxes over the image, in hundredths of the page's size. */
function BlockOutlines({ mode, blocks, activeBlock, onActiveBlock, dimensions }: BlockOutlinesProps) {
  const t = useTranslate();
  return (
    <div className="proofing-overlay" aria-hidden="true">
      {blocks.map((block) =>
        block.box ? (
          <div
            key={`${block.order}:${block.id}`}
            data-block={block.id}
            className={`proofing-outline${block.id === activeBlock ? " is-active" : ""}`}
            title={blockTooltip(block, mode, t)}
            style={{
              left: `${(block.box.x / dimensions.width) * 100}%`,
              top: `${(block.box.y / dimensions.height) * 100}%`,
              width: `${(block.box.w / dimensions.width) * 100}%`,
              height: `${(block.box.h / dimensions.height) * 100}%`,
            }}
            onMouseEnter={() => onActiveBlock(block.id)}
            onMouseLeave={() => onActiveBlock(null)}
            onClick={() => onActiveBlock(block.id)}
          />
        ) : null,
      )}
    </div>
  );
}
