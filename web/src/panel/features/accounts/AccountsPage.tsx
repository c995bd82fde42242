import { RefreshCw, ShieldCheck, UsersRound } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { toast } from "sonner";
import { CoreError } from "../../services/core";
import { error_code, error_text, errorBody } from "../../services/errors";
import { obj, text } from "../../services/json";
import { useServices } from "../../services/services";
import { Button } from "../../ui/components/Button";
import { ConfirmDialog } from "../../ui/components/ConfirmDialog";
import { EmptyState } from "../../ui/components/EmptyState";
import { LoadFailed } from "../../ui/components/LoadFailed";
import { PageHeader } from "../../ui/components/PageHeader";
import { Spinner } from "../../ui/components/Spinner";
import { useNow } from "../../ui/useNow";
import { usePolling } from "../../ui/usePolling";
import { AccountRow } from "./AccountRow";
import { accountsApi } from "./api";
import { watchLogin } from "./loginWatcher";
import type { AccountItem, LoginOutcome } from "./records";
import { accountSubject, dialogTexts, recheckToast, sortAccounts, type AccountAction, type DialogAction } from "./states";

export const ACCOUNTS_POLL_MS = 3000;
const CLOCK_MS = 30_000;
const LOGIN_OPENED = "已打开登录页，请用手机扫码";

// The core's own words of a refusal, when it gave any.
function refusalMessage(error: unknown): string | null {
  if (!(error instanceof CoreError) || error.detail.kind !== "status") return null;
  const message = text(errorBody(error.detail.body)?.message);
  return message && message.trim() !== "" ? message : null;
}

export function AccountsPage({ focusId }: { focusId?: string }) {
  const { core } = useServices();
  const api = useMemo(() => accountsApi(core), [core]);
  const { data, error, loading, refresh } = usePolling(() => api.accounts(), ACCOUNTS_POLL_MS);
  const now = useNow(CLOCK_MS);

  const [dialog, setDialog] = useState<{ action: DialogAction; account: AccountItem } | null>(null);
  const [dialogMessage, setDialogMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const stopWatch = useRef<(() => void) | null>(null);
  const shown = useRef(false);

  // Leaving the page ends the watch, also one whose login is still being started.
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
      stopWatch.current?.();
      stopWatch.current = null;
    };
  }, []);

  const moveHere = useCallback((account: AccountItem, message: string | null) => {
    setDialogMessage(message);
    setDialog({ action: "move_here", account });
  }, []);

  const onOutcome = useCallback(
    (outcome: LoginOutcome, account: AccountItem) => {
      stopWatch.current = null;
      void refresh();
      const description = accountSubject(account);
      if (outcome.ok) toast.success(outcome.message || "扫码登录成功", { description });
      else if (outcome.code === "bound_elsewhere") moveHere(account, outcome.message);
      else toast.error(outcome.message || "扫码登录没有完成", { description });
    },
    [refresh, moveHere],
  );

  const startLogin = async (account: AccountItem, rebind: boolean) => {
    const after = await api.lastEventId().catch(() => 0);
    await api.login(account.id, rebind);
    if (!shown.current) return;
    stopWatch.current?.();
    stopWatch.current = watchLogin(account, after, { outcome: (id, since) => api.loginOutcome(id, since), onOutcome });
  };

  // Runs one account's action with its buttons disabled.
  const withBusy = async (account: AccountItem, work: () => Promise<void>, onError: (err: unknown) => void) => {
    setBusy(account.id);
    try {
      await work();
      await refresh();
    } catch (err) {
      onError(err);
    } finally {
      setBusy((id) => (id === account.id ? null : id));
    }
  };

  const onAction = (action: AccountAction, account: AccountItem) => {
    if (action === "remove" || action === "move_here") {
      setDialogMessage(null);
      setDialog({ action, account });
      return;
    }
    const description = accountSubject(account);
    void withBusy(
      account,
      async () => {
        if (action === "recheck") {
          const { kind, text } = recheckToast(obj(await api.recheck(account.id))?.status);
          toast[kind](text, { description });
        } else {
          await startLogin(account, false);
          toast.info(LOGIN_OPENED, { description });
        }
      },
      (err) => {
        if (error_code(err) === "bound_elsewhere") moveHere(account, refusalMessage(err));
        else toast.error(error_text(err));
      },
    );
  };

  const onConfirm = () => {
    if (!dialog) return;
    const { action, account } = dialog;
    void withBusy(
      account,
      async () => {
        if (action === "remove") {
          await api.removeLocalLogin(account.id);
          toast.success("已移除这台电脑上的登录");
        } else {
          await startLogin(account, true);
          toast.info(LOGIN_OPENED, { description: "扫码成功后，这个账号的任务改由这台电脑处理" });
        }
      },
      (err) => toast.error(error_text(err)),
    );
  };

  const texts = dialog ? dialogTexts(dialog.action, dialog.account, dialogMessage) : null;
  const accounts = data ? sortAccounts(data) : [];

  let body;
  if (loading && !data) {
    body = <EmptyState icon={<Spinner />} title="正在读取账号…" />;
  } else if (!data && error) {
    body = <LoadFailed title="没能读取账号" error={error} onRetry={refresh} />;
  } else if (accounts.length === 0) {
    body = (
      <EmptyState
        icon={<UsersRound aria-hidden="true" />}
        title="还没有需要扫码登录的账号"
        text="先在控制台的「账号」里添加扫码账号，这里会自动出现。"
      />
    );
  } else {
    body = (
      <ul className="divide-y">
        {accounts.map((account) => (
          <AccountRow
            key={account.id}
            account={account}
            now={now}
            focused={account.id === focusId}
            busy={busy === account.id}
            onAction={onAction}
          />
        ))}
      </ul>
    );
  }

  return (
    <div>
      <PageHeader
        title="账号"
        description="账号在控制台里添加，在这里扫码登录到这台电脑。登录信息只保存在这台电脑上，不会上传。"
        actions={
          <Button size="sm" variant="outline" onClick={() => void refresh()}>
            <RefreshCw aria-hidden="true" />
            刷新
          </Button>
        }
      />
      <div className="overflow-hidden rounded-xl border bg-card text-card-foreground shadow-xs">{body}</div>
      <p className="mt-3 flex items-center gap-1.5 px-1 text-[12px] text-muted-foreground">
        <ShieldCheck aria-hidden="true" className="size-3.5 shrink-0" />
        每个账号用单独的浏览器窗口，不会动你自己浏览器里的资料。
      </p>
      <ConfirmDialog
        open={dialog !== null}
        onOpenChange={(open) => {
          if (!open) setDialog(null);
        }}
        title={texts?.title ?? ""}
        description={
          texts && (
            <>
              {texts.description.map((line) => (
                <span key={line} className="block">
                  {line}
                </span>
              ))}
            </>
          )
        }
        confirmText={texts?.confirm ?? ""}
        danger={texts?.danger}
        onConfirm={onConfirm}
      />
    </div>
  );
}
