import { Unlink } from "lucide-react";
import { useId, useMemo, useState } from "react";
import { toast } from "sonner";
import { error_text } from "../../services/errors";
import { useServices } from "../../services/services";
import { useCore } from "../../state/CoreProvider";
import { Button } from "../../ui/components/Button";
import { Checkbox } from "../../ui/components/Checkbox";
import { ConfirmDialog } from "../../ui/components/ConfirmDialog";
import { SectionCard } from "../../ui/components/SectionCard";
import { settingsApi } from "./api";
import { SettingRow } from "./SettingRow";

export function ConnectionSection() {
  const { core } = useServices();
  const api = useMemo(() => settingsApi(core), [core]);
  const { status, refresh } = useCore();
  const [open, setOpen] = useState(false);
  // Unticked at first; kept while the page is shown.
  const [removeLogins, setRemoveLogins] = useState(false);
  const [running, setRunning] = useState(false);
  const boxId = useId();

  async function disconnect() {
    setRunning(true);
    try {
      await api.unpair(removeLogins);
      toast.success("已断开这台电脑");
      await refresh();
    } catch (err) {
      toast.error(error_text(err, "没能断开这台电脑"));
    } finally {
      setRunning(false);
    }
  }

  return (
    <SectionCard title="连接">
      <SettingRow
        label={`已连接「${status?.team_name ?? ""}」`}
        hint={`这台电脑在控制台里叫「${status?.device_name ?? "未命名"}」。断开后，这台电脑不再接收任务。`}
      >
        <Button variant="destructive" size="sm" disabled={running} onClick={() => setOpen(true)}>
          <Unlink aria-hidden="true" />
          断开这台电脑
        </Button>
      </SettingRow>
      <ConfirmDialog
        open={open}
        onOpenChange={setOpen}
        title="断开这台电脑？"
        description="断开后不再接收任务，已绑定到这台电脑的账号需要在其他电脑上重新扫码。以后可以重新连接。"
        confirmText="断开这台电脑"
        danger
        onConfirm={() => void disconnect()}
      >
        <div className="flex items-center gap-2">
          <Checkbox id={boxId} checked={removeLogins} onCheckedChange={(v) => setRemoveLogins(v === true)} />
          <label htmlFor={boxId} className="text-[13px]">
            同时移除这台电脑上的账号登录
          </label>
        </div>
      </ConfirmDialog>
    </SectionCard>
  );
}
