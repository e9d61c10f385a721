// The page's own question dialog, in place of the browser's confirm: one
// at a time, drawn above everything by the host the frame holds.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { Dialog } from "./widgets";

export interface Question {
  title: string;
  body?: ComponentChildren;
  confirmLabel: string;
  danger?: boolean;
}

type Asked = Question & { answer: (yes: boolean) => void };
let asked: Asked | null = null;
let show: ((q: Asked | null) => void) | null = null;

// Resolves true when the user confirms, false when they cancel (or when a
// newer question replaces this one).
export function ask(question: Question): Promise<boolean> {
  return new Promise((resolve) => {
    asked?.answer(false);
    asked = { ...question, answer: resolve };
    show?.(asked);
  });
}

function settle(yes: boolean) {
  const q = asked;
  asked = null;
  show?.(null);
  q?.answer(yes);
}

export function QuestionHost() {
  const [q, setQ] = useState<Asked | null>(asked);
  useEffect(() => {
    show = setQ;
    return () => {
      show = null;
    };
  }, []);
  if (!q) return null;
  return (
    <Dialog
      title={q.title}
      confirmLabel={q.confirmLabel}
      danger={q.danger}
      onConfirm={() => settle(true)}
      onCancel={() => settle(false)}
    >
      {q.body}
    </Dialog>
  );
}
