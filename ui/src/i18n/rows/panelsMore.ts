import type { Row } from "../table";

export const PANEL_MORE_ROWS: readonly Row[] = [
];
