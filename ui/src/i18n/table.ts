// The translation table: one row per English text, in table order, with its
// Korean, Japanese, French, German and Russian entries. Order matters: when a
// back-end message matches two keys with placeholders, the earlier row wins.
import { BACKEND_ROWS } from "./rows/backend";
import { SHELL_ROWS } from "./rows/shell";
import { TEACH_ROWS } from "./rows/teach";
import { EVENT_ROWS } from "./rows/events";
import { PANEL_ROWS } from "./rows/panels";
import { PANEL_MORE_ROWS } from "./rows/panelsMore";
import { MAIN_ROWS } from "./rows/main";

/** English, Korean, Japanese, French, German, Russian. */
export type Row = readonly [string, string, string, string, string, string];

export const TABLE_ROWS: readonly Row[] = [
  ...BACKEND_ROWS,
  ...SHELL_ROWS,
  ...TEACH_ROWS,
  ...EVENT_ROWS,
  ...PANEL_ROWS,
  ...PANEL_MORE_ROWS,
  ...MAIN_ROWS,
];
