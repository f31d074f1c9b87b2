import { unsuccessfulPages } from "./proofingLogic";
import type { ProofingProps } from "./proofingProps";
import { ProofingProgress } from "./ProofingProgress";
import { ProofingSplitter } from "./ProofingSplitter";
import { ProofingToolbar } from "./ProofingToolbar";
import { PageImagePane } from "./PageImagePane";
import { PageResultPane } from "./PageResultPane";
import { Thumbnails } from "./Thumbnails";
import { useProofing, type ProofingState } from "./useProofing";
import "./proofing.css";

export type { ProofingView } from "./proofingLogic";
export type { ProofingProps } from "./proofingProps";

/**
 * The proofing screen of one job: its toolbar and progress, the thumbnails,
 * the page image and the page's text side by side (or stacked), split as
 * the user drags. The workspace owns the job; the proofing screen shows and edits it.
 */
export function Proofing(props: ProofingProps) {
  const proofing = useProofing(props);
  const { job } = props;
  const { page, split, panes } = proofing;
  return (
    <section className="proofing">
      <ToolbarOf props={props} proofing={proofing} />

      <ProofingProgress
        job={job}
        active={proofing.active}
        unsuccessful={unsuccessfulPages(job.pages)}
        onGoTo={proofing.goTo}
      />

      <div className={split.bodyClassName} ref={split.body} style={split.bodyStyle}>
        <Thumbnails ref={panes.thumbs} job={job} currentIndex={page.index} onSelect={proofing.pager.selectPage} />
        <ImageSide props={props} proofing={proofing} />
        <ProofingSplitter
          axis={split.axis}
          share={split.share}
          body={split.body}
          imagePane={panes.imagePane}
          onShare={split.setShare}
        />
        <PageResultPane
          job={job}
          page={page}
          blocks={proofing.blocks}
          view={proofing.shownView}
          textState={proofing.textState}
          editor={proofing.editor}
          activeBlock={proofing.activeBlock}
          onActiveBlock={proofing.setActiveBlock}
          onBlockEditing={proofing.setBlockEditing}
          onReplace={props.onReplace}
          onToast={props.onToast}
          paneRef={panes.resultPane}
          onScroll={panes.onResultScroll}
        />
      </div>
    </section>
  );
}

interface PartProps {
  props: ProofingProps;
  proofing: ProofingState;
}

function ToolbarOf({ props, proofing }: PartProps) {
  return (
    <ProofingToolbar
      job={props.job}
      page={proofing.page}
      pager={proofing.pager}
      onGoTo={proofing.goTo}
      active={proofing.active}
      unreadable={proofing.unreadable}
      canCopy={proofing.textState.working !== "" || proofing.blocks.length > 0}
      onCopy={proofing.copyPage}
      onCancel={props.onCancel}
      onRetry={props.onRetry}
      onRetryPage={props.onRetryPage}
      retryingPage={props.retryingPage}
      onNewFile={proofing.newFile}
      bookSlot={props.bookSlot}
      zoom={proofing.zoom}
      onZoom={proofing.setZoom}
      onFitWidth={proofing.fitWidth}
      views={proofing.views}
      view={proofing.shownView}
      onView={proofing.setView}
      onToast={props.onToast}
    />
  );
}

/** The page image in its scrolling pane. */
function ImageSide({ props, proofing }: PartProps) {
  const { sync, panes } = proofing;
  return (
    <div className="proofing-image" ref={panes.imagePane} onScroll={panes.onImageScroll}>
      <PageImagePane
        jobId={props.job.id}
        mode={props.job.mode}
        page={proofing.page}
        active={proofing.active}
        zoom={proofing.zoom}
        blocks={sync ? proofing.blocks : []}
        dimensions={sync ? proofing.dimensions : null}
        activeBlock={proofing.activeBlock}
        onActiveBlock={proofing.setActiveBlock}
        imageRef={panes.image}
        onPageShown={panes.onPageShown}
        unreadable={proofing.unreadable}
        onNewFile={proofing.newFile}
      />
    </div>
  );
}
