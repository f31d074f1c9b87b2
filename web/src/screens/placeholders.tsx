// Stand-ins for screens that are not built yet: a heading and one line, so
// the shell's navigation works end to end meanwhile.

function Placeholder({ title }: { title: string }) {
  return (
    <section className="screen-placeholder">
      <div className="page-head">
        <h1>{title}</h1>
      </div>
      <p className="muted">这一页正在建设中。</p>
    </section>
  );
}

export const WorkspacePlaceholder = ({ mode }: { mode: "tibetan" | "books" }) => (
  <Placeholder title={mode === "tibetan" ? "木刻版（经版）" : "藏文书籍（混合排版）"} />
);
