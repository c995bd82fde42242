import { useEffect, useMemo, useState } from "react";
import { toast } from "sonner";
import { error_text } from "../../services/errors";
import type { ShellInfo } from "../../services/host";
import { useServices } from "../../services/services";
import { PageHeader } from "../../ui/components/PageHeader";
import { usePolling } from "../../ui/usePolling";
import { settingsApi } from "./api";
import { ConnectionSection } from "./ConnectionSection";
import { GeneralSection } from "./GeneralSection";
import type { SettingsPatch } from "./records";
import { toShellInfo } from "./texts";
import { UpdatesSection } from "./UpdatesSection";

export const SETTINGS_POLL_MS = 10_000;

// The host's own settings, read once.
function useShellInfo(): [ShellInfo | null, (info: ShellInfo) => void] {
  const { host } = useServices();
  const [info, setInfo] = useState<ShellInfo | null>(null);
  useEffect(() => {
    let live = true;
    host
      .info()
      .then((answer) => {
        if (live) setInfo(toShellInfo(answer));
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [host]);
  return [info, setInfo];
}

// The core's settings, polled; a change shows at once while it is saved and
// goes back to the setting read when the save fails.
function useCoreSettings() {
  const { core } = useServices();
  const api = useMemo(() => settingsApi(core), [core]);
  const { data: settings, refresh } = usePolling(() => api.settings(), SETTINGS_POLL_MS);
  const [pending, setPending] = useState<SettingsPatch>({});

  async function save(patch: SettingsPatch) {
    setPending((p) => ({ ...p, ...patch }));
    try {
      const { restart_required } = await api.updateSettings(patch);
      await refresh();
      if (restart_required) toast.info("已保存，重启桌面端后生效");
      else toast.success("已保存");
    } catch (err) {
      toast.error(error_text(err, "没能保存设置"));
    } finally {
      setPending((p) => {
        const rest = { ...p };
        for (const key of Object.keys(patch) as Array<keyof SettingsPatch>) delete rest[key];
        return rest;
      });
    }
  }

  const shown = settings && { ...settings, ...pending };
  const saving = new Set(Object.keys(pending) as Array<keyof SettingsPatch>);
  return { settings, shown, saving, save };
}

export function SettingsPage() {
  const [info, setInfo] = useShellInfo();
  const { settings, shown, saving, save } = useCoreSettings();

  return (
    <div className="mx-auto max-w-[760px]">
      <PageHeader title="设置" />
      <div className="grid gap-4">
        <GeneralSection
          info={info}
          onInfo={setInfo}
          settings={settings}
          shown={shown}
          saving={saving}
          save={(patch) => void save(patch)}
        />
        <UpdatesSection info={info} onInfo={setInfo} />
        <ConnectionSection />
      </div>
    </div>
  );
}
