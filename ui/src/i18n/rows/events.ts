import type { Row } from "../table";

export const EVENT_ROWS: readonly Row[] = [
];
