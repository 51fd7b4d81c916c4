// Legacy commands that only pass a request on to one native or shell command.
import { legacyRequest, asObject, type Json, type LegacyHandler } from "./types";

export const MSG_PERMISSION_SETTINGS =
  "Allow Tavlinor's permissions (Accessibility, Input Monitoring, Screen Recording and so on) yourself in System Settings → Privacy & Security.";

const REVEAL = "plugin:opener|reveal_item_in_dir";

type Raw = (command: string, args?: Json) => Promise<unknown>;

const str = (v: unknown) => (typeof v === "string" ? v : "");

export function passThroughHandlers(deps: { openHttpUrl: (invoke: Raw, url: unknown) => Promise<null> }): Record<string, LegacyHandler> {
  const reveal: LegacyHandler = async (args, invoke) => {
    await invoke(REVEAL, { paths: [legacyRequest(args).path] });
    return null;
  };
  const petState = (res: unknown) => ({ enabled: asObject(res).enabled === true, x: null, y: null });
  return {
    system_run_execute: (args, invoke) => invoke("native_system_run_execute", { request: legacyRequest(args) }),
    system_run_list: (_args, invoke) => invoke("native_system_run_list"),
    system_which: (args, invoke) => invoke("native_system_which", { request: { command: String(legacyRequest(args).command ?? "") } }),
    system_notify: (args, invoke) => {
      const r = legacyRequest(args);
      return invoke("native_system_notify", {
        request: { title: str(r.title), body: str(r.body), subtitle: typeof r.subtitle === "string" ? r.subtitle : null },
      });
    },
    system_process_list: (_args, invoke) => invoke("native_system_process_list"),
    read_local_image_preview_command: (args, invoke) => invoke("native_local_image_preview", { request: { path: legacyRequest(args).path } }),
    reveal_local_path_command: reveal,
    // Opening a local path shows it in its folder; nothing is launched from the chat.
    open_local_path_command: reveal,
    open_external_url_command: (args, invoke) => deps.openHttpUrl(invoke, legacyRequest(args).url),
    open_permission_settings_command: async () => {
      throw new Error(MSG_PERMISSION_SETTINGS);
    },
    device_location_authorization_status_command: (_args, invoke) => invoke("native_device_location_status"),
    request_device_location_command: (_args, invoke) => invoke("native_device_location_request"),
    load_floating_pet_state_command: async (_args, invoke) => petState(await invoke("native_pet_status")),
    set_floating_pet_enabled_command: async (args, invoke) =>
      petState(await invoke("native_pet_enable", { request: { enabled: legacyRequest(args).enabled === true } })),
    save_floating_pet_position_command: async (args, invoke) => {
      const r = legacyRequest(args);
      const x = Number(r.x);
      const y = Number(r.y);
      await invoke("native_pet_position", { request: { x, y } });
      return { enabled: true, x, y };
    },
    reveal_main_window_command: async (_args, invoke) => {
      await invoke("native_pet_open_main");
      return null;
    },
    record_app_user_activity: async () => null,
  };
}
