import type { Row } from "../table";

export const SHELL_ROWS: readonly Row[] = [
];
