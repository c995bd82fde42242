import { useState } from "react";
import { toast } from "sonner";
import { error_text } from "../../services/errors";
import type { ShellInfo } from "../../services/host";
import { useServices } from "../../services/services";
import { RadioGroup, RadioItem } from "../../ui/components/RadioGroup";
import { SectionCard } from "../../ui/components/SectionCard";
import { Select } from "../../ui/components/Select";
import { Switch } from "../../ui/components/Switch";
import type { Browser, SettingsPatch, SettingsView } from "./records";
import { SettingRow, SettingRows } from "./SettingRow";
import { BROWSER_LABELS, browserChoices, browserHint, cacheHint } from "./texts";

const CONCURRENCY = [1, 2, 3];
const CACHE_LIMITS_GB = [2, 5, 10, 20];

// A choice of a fixed list; a value outside it shows the placeholder.
const choiceValue = (value: number | null | undefined, choices: number[]) =>
  value != null && choices.includes(value) ? String(value) : "";

function AutostartRow({ info, onInfo }: { info: ShellInfo | null; onInfo: (info: ShellInfo) => void }) {
  const { host } = useServices();
  const [busy, setBusy] = useState(false);

  async function change(enabled: boolean) {
    if (!info) return;
    setBusy(true);
    try {
      const now = await host.setAutostart(enabled);
      onInfo({ ...info, autostart: now === true });
    } catch (err) {
      toast.error(error_text(err, "没能修改开机启动设置"));
    } finally {
      setBusy(false);
    }
  }

  return (
    <SettingRow label="开机时自动启动" hint="启动后在后台运行，只在任务需要你操作时提醒。">
      <Switch
        aria-label="开机时自动启动"
        checked={info?.autostart ?? false}
        disabled={!info || busy}
        onCheckedChange={(v) => void change(v)}
      />
    </SettingRow>
  );
}

export function GeneralSection({
  info,
  onInfo,
  settings,
  shown,
  saving,
  save,
}: {
  info: ShellInfo | null;
  onInfo: (info: ShellInfo) => void;
  // As last read from the core.
  settings: SettingsView | undefined;
  // As read, with the changes being saved.
  shown: SettingsView | undefined;
  saving: ReadonlySet<keyof SettingsPatch>;
  save: (patch: SettingsPatch) => void;
}) {
  return (
    <SectionCard title="常规">
      <SettingRows>
        <AutostartRow info={info} onInfo={onInfo} />
        <SettingRow label="同时处理的任务数" hint="抖音固定一次一个">
          <Select
            label="同时处理的任务数"
            value={choiceValue(shown?.concurrency, CONCURRENCY)}
            onValueChange={(v) => save({ concurrency: Number(v) })}
            choices={CONCURRENCY.map((n) => ({ value: String(n), label: `${n} 个` }))}
            placeholder="—"
            disabled={!settings || saving.has("concurrency")}
          />
        </SettingRow>
        <SettingRow label="用哪个浏览器" hint={browserHint(settings)} align="top">
          <RadioGroup
            aria-label="用哪个浏览器"
            value={settings ? shown?.browser : ""}
            onValueChange={(v) => save({ browser: v as Browser })}
            disabled={!settings || saving.has("browser")}
            className="min-w-[172px]"
          >
            {browserChoices(settings?.browser).map((b) => (
              <RadioItem key={b} value={b}>
                {BROWSER_LABELS[b]}
              </RadioItem>
            ))}
          </RadioGroup>
        </SettingRow>
        <SettingRow label="素材缓存上限" hint={cacheHint(settings?.cache_used_bytes)}>
          <Select
            label="素材缓存上限"
            value={choiceValue(shown?.cache_limit_gb, CACHE_LIMITS_GB)}
            onValueChange={(v) => save({ cache_limit_gb: Number(v) })}
            choices={CACHE_LIMITS_GB.map((n) => ({ value: String(n), label: `${n} GB` }))}
            placeholder="—"
            disabled={!settings || saving.has("cache_limit_gb")}
          />
        </SettingRow>
      </SettingRows>
    </SectionCard>
  );
}
