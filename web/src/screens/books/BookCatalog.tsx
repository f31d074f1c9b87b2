import { LANGUAGE_CHOICES, type CatalogFields, type LanguageChoice } from "./booksLogic";

/** The catalogue form: kept in the screen until "保存著录". */
export function BookCatalog(props: {
  fields: CatalogFields;
  onFields: (fields: CatalogFields) => void;
  busy: boolean;
  onSave: () => void;
}) {
  const { fields, onFields, busy, onSave } = props;
  return (
    <div className="book-catalog">
      <label>
        <span>作者</span>
        <input className="btn" value={fields.author} onChange={(e) => onFields({ ...fields, author: e.target.value })} />
      </label>
      <label>
        <span>出版社</span>
        <input className="btn" value={fields.publisher} onChange={(e) => onFields({ ...fields, publisher: e.target.value })} />
      </label>
      <label>
        <span>出版信息</span>
        <input className="btn" value={fields.published} onChange={(e) => onFields({ ...fields, published: e.target.value })} />
      </label>
      <label>
        <span>文种</span>
        <select
          className="btn"
          value={fields.language}
          onChange={(e) => onFields({ ...fields, language: e.target.value as LanguageChoice })}
        >
          {LANGUAGE_CHOICES.map((choice) => (
            <option key={choice.value} value={choice.value}>
              {choice.label}
            </option>
          ))}
        </select>
      </label>
      <div>
        <button type="button" className="btn btn-primary" disabled={busy} onClick={onSave}>
          保存著录
        </button>
      </div>
    </div>
  );
}
