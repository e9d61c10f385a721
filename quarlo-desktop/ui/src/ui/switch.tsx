// An on/off switch (a checkbox with the switch role). It shows the
// caller's state, not the click: a change that is refused leaves it as it
// was, and one that is done moves it when the caller's state follows.
import type { ComponentChildren } from "preact";

export function Switch(props: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  note?: ComponentChildren;
  onChange: (on: boolean) => void;
}) {
  return (
    <label class={props.disabled ? "switch switch-disabled" : "switch"}>
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => {
          const box = e.target as HTMLInputElement;
          const wanted = box.checked;
          box.checked = props.checked;
          props.onChange(wanted);
        }}
      />
      <span class="switch-track" aria-hidden="true" />
      <span class="switch-label">{props.label}</span>
      {props.note ? <span class="switch-note">{props.note}</span> : null}
    </label>
  );
}
