import type { Row } from "../table";

export const TEACH_ROWS: readonly Row[] = [
];
