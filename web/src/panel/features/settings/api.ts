import type { CoreClient } from "../../services/core";
import { obj } from "../../services/json";
import { toSelfTest, toSettingsBody, toSettingsView, type SelfTest, type SettingsPatch, type SettingsView } from "./records";

export const settingsApi = (core: CoreClient) => ({
  async settings(): Promise<SettingsView> {
    return toSettingsView(await core.call("GET", "/v1/settings"));
  },

  async updateSettings(patch: SettingsPatch): Promise<{ restart_required: boolean }> {
    const answer = await core.call("PUT", "/v1/settings", toSettingsBody(patch));
    return { restart_required: obj(answer)?.restart_required === true };
  },

  async selfTest(): Promise<SelfTest> {
    return toSelfTest(await core.call("POST", "/v1/self-test"));
  },

  // Disconnects this computer from the console.
  unpair(remove: boolean): Promise<unknown> {
    return core.call("POST", "/v1/unpair", { remove_local_logins: remove });
  },
});
