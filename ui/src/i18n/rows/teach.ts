import type { Row } from "../table";

// Teach page.
export const TEACH_ROWS: readonly Row[] = [
  ["Getting ready to record…", "기록을 준비하는 중…", "記録の準備をしています…", "Préparation de l’enregistrement…", "Aufzeichnung wird vorbereitet…", "Подготовка к записи…"],
  ["Recording finished", "기록 완료", "記録が終わりました", "Enregistrement terminé", "Aufzeichnung beendet", "Запись завершена"],
  ["Paused · {n} steps", "일시 정지 · {n}단계", "一時停止中 · {n} ステップ", "En pause · {n} étapes", "Pausiert · {n} Schritte", "Пауза · шагов: {n}"],
  ["Learning by watching · {n} steps · {time}", "보면서 배우는 중 · {n}단계 · {time}", "見て学んでいます · {n} ステップ · {time}", "Apprentissage par observation · {n} étapes · {time}", "Lernt durch Zuschauen · {n} Schritte · {time}", "Учусь, наблюдая · шагов: {n} · {time}"],
];
