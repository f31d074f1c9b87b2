interface ChoiceCardsProps<T extends string> {
  className: string;
  label: string;
  name: string;
  choices: readonly { value: T; label: string; hint: string }[];
  selected: T;
  onPick: (value: T) => void;
}

/** A radio group drawn as cards; the radio itself is hidden but keeps the keys. */
export function ChoiceCards<T extends string>({ className, label, name, choices, selected, onPick }: ChoiceCardsProps<T>) {
  return (
    <div className={className} role="radiogroup" aria-label={label}>
      {choices.map((choice) => (
        <label key={choice.value} className={choice.value === selected ? "ebook-choice is-on" : "ebook-choice"}>
          <input
            type="radio"
            name={name}
            className="sr-only"
            value={choice.value}
            checked={choice.value === selected}
            onChange={() => onPick(choice.value)}
          />
          <strong>{choice.label}</strong>
          <span className="muted">{choice.hint}</span>
        </label>
      ))}
    </div>
  );
}
