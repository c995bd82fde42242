import { ScanQrCode } from "lucide-react";
import { useEffect, useRef } from "react";
import { cn } from "../../../shared/cn";
import { platformName } from "../../data/platforms";
import { Button, type ButtonVariant } from "../../ui/components/Button";
import { PlatformIcon } from "../../ui/components/PlatformIcon";
import { Spinner } from "../../ui/components/Spinner";
import { StateBadge } from "../../ui/components/StateBadge";
import { relativeTime } from "../../ui/format";
import type { AccountItem } from "./records";
import { ACCOUNT_STATES, ACTION_LABELS, badgeText, type AccountAction } from "./states";

const SCAN_ACTIONS = new Set<AccountAction>(["login", "relogin", "move_here"]);

function variantOf(action: AccountAction, first: boolean): ButtonVariant {
  if (first && (action === "login" || action === "relogin")) return "default";
  return action === "remove" ? "ghost" : "outline";
}

export function AccountRow({
  account,
  now,
  focused,
  busy,
  onAction,
}: {
  account: AccountItem;
  now: number;
  focused: boolean;
  busy: boolean;
  onAction: (action: AccountAction, account: AccountItem) => void;
}) {
  const row = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (focused) row.current?.scrollIntoView({ behavior: "smooth", block: "center" });
  }, [focused]);

  const { tone, actions } = ACCOUNT_STATES[account.state];
  const working = account.state === "logging_in" || account.state === "checking";
  const checked = account.checked_at && account.state !== "other_device" ? relativeTime(account.checked_at, now) : "";

  return (
    <li
      ref={row}
      data-account={account.id}
      data-focused={focused || undefined}
      className={cn(
        "flex items-center gap-3 px-4 py-3",
        focused && "bg-primary/[0.07] shadow-[inset_3px_0_0_var(--color-primary)] dark:bg-primary/10",
      )}
    >
      <PlatformIcon platform={account.platform} size={28} decorative />
      <div className="min-w-0 flex-1">
        <p className="truncate text-[13.5px] leading-5 font-medium" title={account.name}>
          {account.name}
        </p>
        <p className="truncate text-[12px] leading-5 text-muted-foreground">
          {platformName(account.platform)}
          {checked && ` · ${checked}检查`}
        </p>
      </div>
      <StateBadge tone={tone} className="max-w-[180px]">
        {working && <Spinner className="size-3" />}
        <span className="truncate">{badgeText(account)}</span>
      </StateBadge>
      <div className="flex w-[188px] shrink-0 items-center justify-end gap-1.5">
        {account.state === "logging_in" ? (
          <span className="text-[12px] text-muted-foreground">请在打开的窗口里扫码</span>
        ) : (
          actions.map((action, i) => (
            <Button
              key={action}
              size="sm"
              variant={variantOf(action, i === 0)}
              disabled={busy}
              onClick={() => onAction(action, account)}
            >
              {SCAN_ACTIONS.has(action) && <ScanQrCode aria-hidden="true" />}
              {ACTION_LABELS[action]}
            </Button>
          ))
        )}
      </div>
    </li>
  );
}
