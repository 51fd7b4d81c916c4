import type { Row } from "../table";

export const MAIN_ROWS: readonly Row[] = [
];
