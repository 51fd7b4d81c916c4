import { initLocale, t } from "../i18n/locale";
import { mount } from "./mount";

initLocale();

mount(<div className="teach-bar">{t("Getting ready to record…")}</div>);
