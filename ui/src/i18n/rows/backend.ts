import type { Row } from "../table";

export const BACKEND_ROWS: readonly Row[] = [
];
