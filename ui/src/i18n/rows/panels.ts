import type { Row } from "../table";

export const PANEL_ROWS: readonly Row[] = [
];
