import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { errorText } from "../../api/bridge";
import {
  archiveBook,
  attachJobs,
  bookCover,
  clearBookCover,
  createBook,
  deleteBook,
  detachBookJob,
  exportBook,
  listBooks,
  listJobs,
  previewBook,
  renameBook,
  reorderBook,
  reviewBook,
  saveBookToc,
  setBookCover,
  updateBookCatalog,
} from "../../api/commands";
import { openDialog, saveDialog } from "../../api/shell";
import type { BookPreview, BookReview, JobSummary, OcrMode, PublicBook } from "../../api/types";
import type { EbookStudioProps } from "../../shell/screenProps";
import { PercentBar } from "../ebook/PercentBar";
import {
  BOOK_FORMATS,
  COVER_FILTERS,
  EMPTY_TOC_ENTRY,
  LANGUAGE_CHOICES,
  REFRESH_PERIOD_MS,
  anyActive,
  attachableJobs,
  bookStatusLabel,
  bookRecordKey,
  catalogArgs,
  catalogFields,
  exportAllowed,
  exportDialogOptions,
  fileStatusLabel,
  inUseCount,
  modeLabel,
  movedJobIds,
  pageRangeText,
  partialSent,
  reviewKindLabel,
  shownBooks,
  tocNodes,
  tocRows,
  type BookFormatId,
  type CatalogFields,
  type LanguageChoice,
  type TocEntry,
  type TocRow,
} from "./booksLogic";
import { TocEditor } from "./TocEditor";
import "./books.css";
import { useMountedRef } from "../../components/screenHooks";


/**
 * The books library: jobs gathered into books, catalogued and exported. It
 * holds nothing beyond one visit of its tab; everything lives in the program.
 */
export function BooksLibrary({ onToast, onOpen }: EbookStudioProps) {
  const [books, setBooks] = useState<PublicBook[]>([]);
  const [jobs, setJobs] = useState<JobSummary[]>([]);
  const [query, setQuery] = useState("");
  const [showArchived, setShowArchived] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [newTitle, setNewTitle] = useState("");
  const [newMode, setNewMode] = useState<OcrMode>("tibetan");
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [format, setFormat] = useState<BookFormatId>("epub");
  const [fields, setFields] = useState<CatalogFields>(catalogFields(null));
  const [cover, setCover] = useState<string | null>(null);
  const [preview, setPreview] = useState<BookPreview | null>(null);
  const [review, setReview] = useState<BookReview | null>(null);
  const [rows, setRows] = useState<TocRow[] | null>(null);
  const [tocEntry, setTocEntry] = useState<TocEntry>(EMPTY_TOC_ENTRY);
  const [partial, setPartial] = useState(false);
  const [attachChoice, setAttachChoice] = useState("");

  const mounted = useMountedRef();

  // Loads overlap (the first one, the 2 s refresh, the one after an action):
  // only the answer of the latest may land, or an older list could take back
  // a book just created or a job just added.
  const latestLoad = useRef(0);
  const load = useCallback(async () => {
    const ticket = ++latestLoad.current;
    const isLatest = () => mounted.current && ticket === latestLoad.current;
    try {
      const [bookList, jobList] = await Promise.all([listBooks(true), listJobs()]);
      if (!isLatest()) return;
      setBooks(bookList);
      setJobs(jobList);
      setLoadError(null);
    } catch (error) {
      if (isLatest()) setLoadError(errorText(error));
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const active = anyActive(books);
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => void load(), REFRESH_PERIOD_MS);
    return () => clearInterval(timer);
  }, [active, load]);

  const selected = books.find((book) => book.id === selectedId) ?? null;
  const shown = shownBooks(books, query, showArchived);
  const attachable = attachableJobs(jobs, books, selected);

  // The detail follows the selected book's record: a new selection or a change
  // of the record (not the progress of its jobs) fills the catalogue again and
  // fetches the cover and the review; answers for an earlier key are dropped.
  const key = bookRecordKey(selected);
  const currentKey = useRef<string | null>(null);
  const shownId = useRef<string | null>(null);
  useEffect(() => {
    currentKey.current = key;
    const book = selected;
    if (book?.id !== shownId.current) {
      // Another book: nothing of the previous one may stay where it could be saved.
      setCover(null);
      setReview(null);
      setRows(null);
    }
    shownId.current = book?.id ?? null;
    setFields(catalogFields(book));
    setPreview(null);
    if (!book) return;
    bookCover(book.id).then(
      (url) => {
        if (currentKey.current === key) setCover(url);
      },
      () => {
        if (currentKey.current === key) setCover(null);
      },
    );
    reviewBook(book.id).then(
      (answer) => {
        if (currentKey.current !== key) return;
        setReview(answer);
        setRows(tocRows(answer.toc));
      },
      () => {
        if (currentKey.current !== key) return;
        setReview(null);
        setRows(null);
      },
    );
    // Only the key decides; the book object changes with every load.
  }, [key]);

  const fileCount = selected?.files.length ?? 0;
  useEffect(() => setAttachChoice(""), [selected?.id, fileCount]);

  /** Runs one action: its notice on success, then a fresh load; its failure text otherwise. */
  const run = async (steps: () => Promise<string | null>) => {
    setBusy(true);
    try {
      const notice = await steps();
      if (notice !== null) onToast(notice);
      await load();
    } catch (error) {
      onToast(errorText(error));
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const create = (event: FormEvent) => {
    event.preventDefault();
    const title = newTitle.trim();
    if (title === "" || busy) return;
    void run(async () => {
      const book = await createBook(title, newMode);
      setNewTitle("");
      setSelectedId(book.id);
      return "已创建";
    });
  };

  const rename = (book: PublicBook, typed: string) => {
    const title = typed.trim();
    if (title === "" || title === book.title) return;
    void run(async () => {
      await renameBook(book.id, title);
      return "已改名";
    });
  };

  const chooseCover = async (book: PublicBook) => {
    let paths: string[] | null;
    try {
      paths = await openDialog({ multiple: false, filters: [...COVER_FILTERS] });
    } catch (error) {
      onToast(errorText(error));
      return;
    }
    if (paths === null || paths.length !== 1) return;
    const path = paths[0];
    void run(async () => {
      await setBookCover(book.id, path);
      return "封面已更新";
    });
  };

  const exportWhole = async (book: PublicBook) => {
    let path: string | null;
    try {
      path = await saveDialog(exportDialogOptions(book.title, format));
    } catch (error) {
      onToast(errorText(error));
      return;
    }
    if (path === null) return;
    const chosenPath = path;
    void run(async () => {
      const result = await exportBook(book.id, format, chosenPath, partialSent(book, partial));
      return `已导出 ${result.filename}`;
    });
  };

  const sample = (book: PublicBook) =>
    void run(async () => {
      const answer = await previewBook(book.id);
      if (shownId.current === book.id) setPreview(answer);
      return null;
    });

  const move = (book: PublicBook, index: number, delta: -1 | 1) => {
    const ids = movedJobIds(book.files, index, delta);
    if (ids === null) return;
    void run(async () => {
      await reorderBook(book.id, ids);
      return null;
    });
  };

  const remove = (book: PublicBook) => {
    if (!window.confirm(`删除书「${book.title}」？识别任务会保留。`)) return;
    void run(async () => {
      await deleteBook(book.id);
      setSelectedId(null);
      return "已删除书";
    });
  };

  const statusBadgeClass = (book: PublicBook) =>
    book.status === "completed" ? "badge done" : book.status === "failed" ? "badge failed" : "badge";

  return (
    <div className="history-page books-page">
      <div className="page-head">
        <h1>书库</h1>
        <span className="muted">{inUseCount(books)} 本</span>
        <input
          id="book-search"
          className="btn ml-auto book-search"
          placeholder="搜索书名"
          aria-label="搜索书名"
          value={query}
          onChange={(event) => setQuery(event.target.value)}
        />
        <button type="button" className="tab" aria-selected={showArchived} onClick={() => setShowArchived((s) => !s)}>
          {showArchived ? "查看在架" : "查看归档"}
        </button>
      </div>

      <form className="card book-create" onSubmit={create}>
        <input
          className="btn book-create-title"
          placeholder="新书名"
          aria-label="新书名"
          value={newTitle}
          onChange={(event) => setNewTitle(event.target.value)}
        />
        <select className="btn" aria-label="识别入口" value={newMode} onChange={(event) => setNewMode(event.target.value as OcrMode)}>
          <option value="tibetan">木刻版</option>
          <option value="books">藏文书籍</option>
        </select>
        <button type="submit" className="btn btn-primary" disabled={busy || newTitle.trim() === ""}>
          新建
        </button>
      </form>

      {loadError !== null && (
        <div className="empty-state">
          <p>
            无法读取书库：<span className="fail-text">{loadError}</span>
          </p>
          <button type="button" className="btn btn-primary" onClick={() => void load()}>
            重试
          </button>
        </div>
      )}

      {loadError === null && shown.length === 0 && (
        <div className="empty-state">
          <p>{showArchived ? "没有归档的书" : "还没有书"}</p>
          <p className="muted">建一本书，把同一部经或同一册的识别任务按顺序挂上去，再著录、预览、导出 EPUB。</p>
        </div>
      )}

      {(shown.length > 0 || selected) && (
        <div className="books-layout">
          {shown.length > 0 && (
            <div className="book-list">
              {shown.map((book) => (
                <button
                  key={book.id}
                  type="button"
                  className={book.id === selectedId ? "book-item is-current" : "book-item"}
                  onClick={() => setSelectedId(book.id)}
                >
                  <strong>{book.title}</strong>
                  <span className="muted">
                    {modeLabel(book.mode)} · {bookStatusLabel(book.status)} · {book.fileCount} 个文件
                  </span>
                </button>
              ))}
            </div>
          )}

          {selected && (
            <div className="card book-detail">
              <div className="page-head">
                <input
                  key={key ?? ""}
                  className="btn book-title-field"
                  aria-label="书名"
                  defaultValue={selected.title}
                  onBlur={(event) => rename(selected, event.target.value)}
                />
                <span className={statusBadgeClass(selected)}>{bookStatusLabel(selected.status)}</span>
              </div>
              <p className="muted">
                {modeLabel(selected.mode)} · {selected.donePages}/{selected.pageCount} 页 · {selected.progress}%
              </p>
              <PercentBar percent={selected.progress} />

              <div className="book-studio">
                <div className="book-cover">
                  {cover ? <img src={cover} alt={`${selected.title}封面`} /> : <span className="muted">封面</span>}
                  <div className="ebook-actions">
                    <button type="button" className="btn" disabled={busy} onClick={() => void chooseCover(selected)}>
                      上传封面
                    </button>
                    <button
                      type="button"
                      className="btn"
                      disabled={busy || !cover}
                      onClick={() =>
                        void run(async () => {
                          await clearBookCover(selected.id);
                          return "已移除封面";
                        })
                      }
                    >
                      移除
                    </button>
                  </div>
                </div>
                <div className="book-catalog">
                  <label>
                    <span>作者</span>
                    <input className="btn" value={fields.author} onChange={(e) => setFields({ ...fields, author: e.target.value })} />
                  </label>
                  <label>
                    <span>出版社</span>
                    <input className="btn" value={fields.publisher} onChange={(e) => setFields({ ...fields, publisher: e.target.value })} />
                  </label>
                  <label>
                    <span>出版信息</span>
                    <input className="btn" value={fields.published} onChange={(e) => setFields({ ...fields, published: e.target.value })} />
                  </label>
                  <label>
                    <span>文种</span>
                    <select
                      className="btn"
                      value={fields.language}
                      onChange={(e) => setFields({ ...fields, language: e.target.value as LanguageChoice })}
                    >
                      {LANGUAGE_CHOICES.map((choice) => (
                        <option key={choice.value} value={choice.value}>
                          {choice.label}
                        </option>
                      ))}
                    </select>
                  </label>
                  <div>
                    <button
                      type="button"
                      className="btn btn-primary"
                      disabled={busy}
                      onClick={() =>
                        void run(async () => {
                          await updateBookCatalog(selected.id, catalogArgs(fields));
                          return "著录已保存";
                        })
                      }
                    >
                      保存著录
                    </button>
                  </div>
                </div>
              </div>

              <div className="book-export-bar">
                <select
                  className="btn"
                  aria-label="导出格式"
                  disabled={busy}
                  value={format}
                  onChange={(event) => setFormat(event.target.value as BookFormatId)}
                >
                  {BOOK_FORMATS.map((entry) => (
                    <option key={entry.format} value={entry.format}>
                      {entry.label}
                    </option>
                  ))}
                </select>
                <button type="button" className="btn" disabled={busy || selected.fileCount === 0} onClick={() => sample(selected)}>
                  抽 3 页预览
                </button>
                <button
                  type="button"
                  className="btn btn-primary"
                  disabled={busy || !exportAllowed(selected, partial)}
                  onClick={() => void exportWhole(selected)}
                >
                  导出整书
                </button>
              </div>
              {selected.status !== "completed" && selected.fileCount > 0 && (
                <label className="muted book-partial">
                  <input
                    type="checkbox"
                    checked={partial}
                    disabled={busy || selected.donePages <= 0}
                    onChange={(event) => setPartial(event.target.checked)}
                  />
                  含缺页导出已完成部分（{selected.donePages} 页）
                </label>
              )}
              <p className="muted">
                先抽头中尾三页看阅读顺序，再打全本。EPUB 带封面、目录和著录。全书完成可直接导出；未完成时可勾选部分导出。
              </p>

              {preview && (
                <section className="book-preview">
                  <p className="muted">
                    抽了已完成页的头、中、尾共 {preview.sampled} 页（{preview.completedPages}/{preview.totalPages}）。
                  </p>
                  {preview.pages.map((page) => (
                    <article key={page.pageNumber} className="book-preview-page">
                      <header>
                        <strong>第 {page.pageNumber} 页</strong>
                        <span className="muted">{page.fileName}</span>
                        <button type="button" className="btn" onClick={() => onOpen(page.jobId, selected.mode, page.pageIndex)}>
                          去这一页
                        </button>
                      </header>
                      <div className="ebook-text" lang="bo">
                        {page.text.trim() || "这一页没有进入正文的文字。"}
                      </div>
                    </article>
                  ))}
                </section>
              )}

              {review && (
                <section className="book-review">
                  <h2>导出前校对</h2>
                  <p className="muted">
                    空页 {review.review.emptyPages.length} · 目录 {review.tocSource === "edited" ? "手工" : "自动"}
                  </p>
                  {review.review.items.length === 0 ? (
                    <p className="muted">没有需要优先核对的页。</p>
                  ) : (
                    <ol className="book-review-list">
                      {review.review.items.map((item) => (
                        <li key={`${item.kind}-${item.pageNumber}`}>
                          <span className="badge">{reviewKindLabel(item.kind)}</span>
                          <span>
                            第 {item.pageNumber} 页 · {item.fileName}
                          </span>
                          <button type="button" className="btn" onClick={() => onOpen(item.jobId, selected.mode, item.pageIndex)}>
                            去这一页
                          </button>
                        </li>
                      ))}
                    </ol>
                  )}
                </section>
              )}

              {rows && (
                <TocEditor
                  rows={rows}
                  onRows={setRows}
                  candidates={review?.candidates ?? []}
                  edited={review?.tocSource === "edited"}
                  entry={tocEntry}
                  onEntry={setTocEntry}
                  busy={busy}
                  onSave={() =>
                    void run(async () => {
                      await saveBookToc(selected.id, tocNodes(rows));
                      return "目录已保存";
                    })
                  }
                  onRestoreAuto={() =>
                    void run(async () => {
                      await saveBookToc(selected.id, null);
                      return "已恢复自动目录";
                    })
                  }
                />
              )}

              {selected.files.length === 0 ? (
                <div className="empty-state">
                  <p>这本书还没有文件</p>
                  <p className="muted">从下方选择已识别的任务挂上去。入口必须与书一致。</p>
                </div>
              ) : (
                <ol className="book-files">
                  {selected.files.map((file, i) => (
                    <li key={file.jobId}>
                      <span className="book-file-name">
                        {file.order}. {file.fileName}
                      </span>
                      <span className="muted">
                        {pageRangeText(file)}
                        {fileStatusLabel(file.status)}
                      </span>
                      <span className="book-file-actions">
                        <button type="button" className="btn" disabled={i === 0} onClick={() => move(selected, i, -1)}>
                          上移
                        </button>
                        <button
                          type="button"
                          className="btn"
                          disabled={i === selected.files.length - 1}
                          onClick={() => move(selected, i, 1)}
                        >
                          下移
                        </button>
                        {file.status !== "missing" && (
                          <button type="button" className="btn" onClick={() => onOpen(file.jobId, selected.mode)}>
                            去校对
                          </button>
                        )}
                        <button
                          type="button"
                          className="btn"
                          onClick={() =>
                            void run(async () => {
                              await detachBookJob(selected.id, file.jobId);
                              return "已移出";
                            })
                          }
                        >
                          移出
                        </button>
                      </span>
                    </li>
                  ))}
                </ol>
              )}

              {attachable.length > 0 && (
                <label className="book-attach">
                  <span className="muted">加入文件</span>
                  <select
                    className="btn"
                    value={attachChoice}
                    onChange={(event) => {
                      const jobId = event.target.value;
                      setAttachChoice(jobId);
                      if (jobId === "") return;
                      void run(async () => {
                        await attachJobs(selected.id, [jobId]);
                        return "已加入";
                      });
                    }}
                  >
                    <option value="">选择已有任务…</option>
                    {attachable.map((job) => (
                      <option key={job.id} value={job.id}>
                        {job.name}
                      </option>
                    ))}
                  </select>
                </label>
              )}

              <div className="bench-actions">
                <button
                  type="button"
                  className="btn"
                  onClick={() =>
                    void run(async () => {
                      const archiving = !selected.archivedAt;
                      await archiveBook(selected.id, archiving);
                      return archiving ? "已归档" : "已恢复";
                    })
                  }
                >
                  {selected.archivedAt ? "取消归档" : "归档"}
                </button>
                <button type="button" className="btn btn-danger" onClick={() => remove(selected)}>
                  删除书
                </button>
              </div>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
