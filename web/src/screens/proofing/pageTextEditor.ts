// The page-text editor's working text, its autosave and its saves.
//
// One save is in flight at a time. A save asked for meanwhile waits and is
// sent, with the latest text, once the answer arrives; an answer that a newer
// save has overtaken is not applied. Without this, two overlapping saves can
// land in the store and on the screen in either order, and an older text can
// replace a newer correction.

import { createStore } from "../../components/store";

export interface SaveRequest {
  jobId: string;
  page: number;
  text: string;
}

export interface PageTextState {
  working: string;
  dirty: boolean;
  saving: boolean;
}

export interface PageTextEditorDeps<R> {
  save(request: SaveRequest): Promise<R>;
  /** The answer of the latest save, to replace the job on screen. */
  onSaved(record: R, request: SaveRequest): void;
  onFailure(error: unknown): void;
}

export const AUTOSAVE_DELAY_MS = 800;

function sameRequest(a: SaveRequest, b: SaveRequest): boolean {
  return a.jobId === b.jobId && a.page === b.page && a.text === b.text;
}

export class PageTextEditor<R> {
  private readonly store = createStore<PageTextState>({ working: "", dirty: false, saving: false });
  private jobId: string | null = null;
  private page = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inFlight: SaveRequest | null = null;
  private waiting: SaveRequest | null = null;
  private disposed = false;

  constructor(
    private readonly deps: PageTextEditorDeps<R>,
    private readonly delayMs = AUTOSAVE_DELAY_MS,
  ) {}

  readonly getState = this.store.get;
  readonly subscribe = this.store.subscribe;

  private get state(): PageTextState {
    return this.store.get();
  }

  /**
   * The page on screen and its stored text. The working text follows the
   * stored one while it holds no unsaved change; another page or job starts
   * afresh (callers drop unsaved edits through the guard before they move).
   */
  show(jobId: string, page: number, text: string): void {
    if (jobId !== this.jobId || page !== this.page) {
      this.cancelTimer();
      this.waiting = null;
      this.jobId = jobId;
      this.page = page;
      this.set({ working: text, dirty: false });
    } else if (!this.state.dirty && this.state.working !== text) {
      this.set({ working: text });
    }
  }

  edit(text: string): void {
    this.set({ working: text, dirty: true });
    this.cancelTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.requestSave();
    }, this.delayMs);
  }

  blur(): void {
    this.cancelTimer();
    this.requestSave();
  }

  /** Drops the unsaved edits: the pending autosave and a save still waiting. */
  discard(stored: string): void {
    this.cancelTimer();
    this.waiting = null;
    this.set({ working: stored, dirty: false });
  }

  /** The proofing screen went away: the pending autosave is dropped without saving, and late answers are ignored. */
  dispose(): void {
    this.disposed = true;
    this.cancelTimer();
    this.waiting = null;
  }

  resume(): void {
    this.disposed = false;
  }

  private requestSave(): void {
    if (!this.state.dirty || this.jobId === null) return;
    const request: SaveRequest = { jobId: this.jobId, page: this.page, text: this.state.working };
    if (this.inFlight) {
      this.waiting = sameRequest(this.inFlight, request) ? null : request;
      return;
    }
    this.send(request);
  }

  private send(request: SaveRequest): void {
    this.inFlight = request;
    this.set({ saving: true });
    this.deps.save(request).then(
      (record) => this.settle(request, { record }),
      (error: unknown) => this.settle(request, { error }),
    );
  }

  private settle(request: SaveRequest, outcome: { record: R } | { error: unknown }): void {
    if (this.disposed) return;
    this.inFlight = null;
    const next = this.waiting;
    this.waiting = null;
    if (next) {
      // Overtaken: the newer text goes out now and only its answer counts.
      this.send(next);
      return;
    }
    if ("record" in outcome) {
      const unchanged =
        request.jobId === this.jobId && request.page === this.page && request.text === this.state.working;
      this.set({ saving: false, dirty: unchanged ? false : this.state.dirty });
      this.deps.onSaved(outcome.record, request);
    } else {
      this.set({ saving: false });
      this.deps.onFailure(outcome.error);
    }
  }

  private cancelTimer(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }

  private set(change: Partial<PageTextState>): void {
    const next = { ...this.state, ...change };
    if (next.working === this.state.working && next.dirty === this.state.dirty && next.saving === this.state.saving) return;
    this.store.set(next);
  }
}
