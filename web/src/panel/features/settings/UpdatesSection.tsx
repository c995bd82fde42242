import { CircleCheck, CircleX } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import { cn } from "../../../shared/cn";
import { error_text } from "../../services/errors";
import type { ShellInfo } from "../../services/host";
import { useServices } from "../../services/services";
import { Button } from "../../ui/components/Button";
import { SectionCard } from "../../ui/components/SectionCard";
import { Switch } from "../../ui/components/Switch";
import { settingsApi } from "./api";
import type { SelfTest } from "./records";
import { SettingRow, SettingRows } from "./SettingRow";
import { selfTestHint, toUpdate, updateHint, type UpdateCheck } from "./texts";

function SelfTestRow() {
  const { core } = useServices();
  const api = useMemo(() => settingsApi(core), [core]);
  const [result, setResult] = useState<SelfTest | null>(null);
  const [running, setRunning] = useState(false);

  async function run() {
    setRunning(true);
    try {
      setResult(await api.selfTest());
    } catch (err) {
      toast.error(error_text(err, "没能完成检查"));
    } finally {
      setRunning(false);
    }
  }

  const checks = result?.checks ?? [];
  return (
    <SettingRow
      label="检查这台电脑"
      hint={selfTestHint(result)}
      below={
        checks.length > 0 && (
          <ul className="mt-3 grid gap-1.5 rounded-lg bg-muted/60 px-3 py-2.5" aria-label="检查结果">
            {checks.map((c, i) => (
              <li key={i} className={cn("flex items-start gap-2 text-[12.5px] leading-5", !c.ok && "text-red-700 dark:text-red-300")}>
                {c.ok ? (
                  <CircleCheck aria-label="正常" className="mt-0.5 size-4 shrink-0 text-ok" />
                ) : (
                  <CircleX aria-label="有问题" className="mt-0.5 size-4 shrink-0 text-danger" />
                )}
                <span className="min-w-0 break-words">{c.message}</span>
              </li>
            ))}
          </ul>
        )
      }
    >
      <Button variant="outline" size="sm" disabled={running} onClick={() => void run()}>
        {running ? "正在检查…" : "开始检查"}
      </Button>
    </SettingRow>
  );
}

export function UpdatesSection({ info, onInfo }: { info: ShellInfo | null; onInfo: (info: ShellInfo) => void }) {
  const { host } = useServices();
  const [check, setCheck] = useState<UpdateCheck>({ kind: "unchecked" });
  const [running, setRunning] = useState<"check" | "install" | null>(null);
  const [switching, setSwitching] = useState(false);
  // Bumped by a change of channel: a check that began before it is stale.
  const channelChanges = useRef(0);

  // An update the host already found counts as the result of a check.
  useEffect(() => {
    let live = true;
    host
      .pendingUpdate()
      .then((u) => {
        const update = toUpdate(u);
        if (live && update) setCheck((c) => (c.kind === "unchecked" ? { kind: "found", update } : c));
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [host]);

  async function checkNow() {
    setRunning("check");
    const began = channelChanges.current;
    try {
      const update = toUpdate(await host.checkUpdate());
      if (began === channelChanges.current) setCheck(update ? { kind: "found", update } : { kind: "none" });
    } catch (err) {
      toast.error(error_text(err, "没能检查更新，请检查网络后重试"));
    } finally {
      setRunning(null);
    }
  }

  // On success the application restarts and this page goes with it.
  async function install() {
    setRunning("install");
    try {
      await host.installUpdate();
    } catch (err) {
      toast.error(error_text(err, "更新没有完成，请稍后再试"));
      setRunning(null);
    }
  }

  // A failed change leaves the switch as it was, without a word.
  async function setBeta(beta: boolean) {
    if (!info) return;
    setSwitching(true);
    try {
      await host.setUpdateChannel(beta ? "beta" : "stable");
      onInfo({ ...info, update_channel: beta ? "beta" : "stable" });
      channelChanges.current++;
      setCheck({ kind: "unchecked" });
    } catch {
      // Nothing changed.
    } finally {
      setSwitching(false);
    }
  }

  const version = info?.version ? `当前版本 ${info.version}` : "当前版本";
  return (
    <SectionCard title="检查与更新">
      <SettingRows>
        <SelfTestRow />
        <SettingRow label={version} hint={updateHint(check)}>
          {check.kind === "found" ? (
            <Button size="sm" disabled={running === "install"} onClick={() => void install()}>
              {running === "install" ? "正在更新…" : "更新并重启"}
            </Button>
          ) : (
            <Button variant="outline" size="sm" disabled={running === "check"} onClick={() => void checkNow()}>
              {running === "check" ? "正在检查…" : "检查更新"}
            </Button>
          )}
        </SettingRow>
        <SettingRow label="提前体验新版本" hint="新功能会先发给提前体验的电脑，可能不太稳定。">
          <Switch
            aria-label="提前体验新版本"
            checked={info?.update_channel === "beta"}
            disabled={!info || switching}
            onCheckedChange={(v) => void setBeta(v)}
          />
        </SettingRow>
      </SettingRows>
    </SectionCard>
  );
}
