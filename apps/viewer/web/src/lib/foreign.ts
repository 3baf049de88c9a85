// Text that came from a device or the store, made safe to show: bidi controls cannot reorder what
// is around them or inside, and a very long text is cut before it reaches the layout.

// Arabic letter mark, LRM, RLM, the embeddings and overrides (U+202A-U+202E) and the isolates
// (U+2066-U+2069).
const CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

export type Piece = { text: string; control: boolean };

// How a bidi control is written when it is shown: "\u202E".
export const controlName = (c: string) => `\\u${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}`;

// The text in pieces, each control apart and spelled out.
export function bidiPieces(text: string): Piece[] {
  const out: Piece[] = [];
  let at = 0;
  for (const m of text.matchAll(CONTROLS)) {
    const i = m.index ?? 0;
    if (i > at) out.push({ text: text.slice(at, i), control: false });
    out.push({ text: controlName(m[0]), control: true });
    at = i + m[0].length;
  }
  if (at < text.length) out.push({ text: text.slice(at), control: false });
  return out;
}

// The whole text with its controls spelled out, for a tooltip or an accessible name.
export const showControls = (text: string) => text.replace(CONTROLS, controlName);

// At most `max` characters (code units; a surrogate pair is not split) followed by "…".
export function cutText(text: string, max: number): string {
  if (text.length <= max) return text;
  let end = max;
  const c = text.charCodeAt(end - 1);
  if (c >= 0xd800 && c <= 0xdbff) end--;
  return text.slice(0, end) + '…';
}
