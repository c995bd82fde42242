// Times, durations and sizes as the panel shows them.

function parse(timeText: string | null | undefined): number | null {
  if (!timeText) return null;
  const t = Date.parse(timeText);
  return Number.isFinite(t) ? t : null;
}

export function secondsUntil(timeText: string | null | undefined, now: number): number | null {
  const t = parse(timeText);
  return t === null ? null : Math.max(0, Math.floor((t - now) / 1000));
}

const two = (n: number) => String(n).padStart(2, "0");

// "mm:ss", or "h:mm:ss" from an hour up.
export function formatClock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const rest = s % 60;
  return hours > 0 ? `${hours}:${two(minutes)}:${two(rest)}` : `${two(minutes)}:${two(rest)}`;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function relativeTime(timeText: string | null | undefined, now: number): string {
  const t = parse(timeText);
  if (t === null) return "";
  const r = Math.floor((now - t) / 1000);
  if (r < 60) return "刚刚";
  if (r < 3600) return `${Math.floor(r / 60)} 分钟前`;
  const then = new Date(t);
  const today = new Date(now);
  const hm = `${two(then.getHours())}:${two(then.getMinutes())}`;
  if (sameDay(then, today)) return r < 21600 ? `${Math.floor(r / 3600)} 小时前` : `今天 ${hm}`;
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(then, yesterday)) return `昨天 ${hm}`;
  return `${then.getMonth() + 1}月${then.getDate()}日 ${hm}`;
}

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return "0 MB";
  if (n >= GIB) {
    const g = n / GIB;
    return `${g < 10 ? g.toFixed(1) : Math.round(g)} GB`;
  }
  if (n >= MIB) return `${Math.round(n / MIB)} MB`;
  return `${Math.max(1, Math.round(n / KIB))} KB`;
}
