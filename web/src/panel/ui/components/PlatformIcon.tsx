import { platformName } from "../../data/platforms";

const ICON_FILES: Record<string, string> = {
  xiaohongshu: "xiaohongshu",
  douyin: "douyin-tiktok",
  wechat_channels: "shipinhao",
  wechat_official: "gongzhonghao",
  bilibili: "bilibili",
  weibo: "weibo",
  kuaishou: "kuaishou",
  baijiahao: "baijiahao",
  linkedin: "linkedin",
  instagram: "instagram",
  facebook: "facebook",
  x: "x",
  threads: "threads",
  tiktok: "douyin-tiktok",
  youtube: "youtube",
};

// These marks fill less of their view box, so they are drawn larger.
const LARGE_MARKS = new Set(["xiaohongshu", "linkedin", "shipinhao"]);

export function PlatformIcon({
  platform,
  size = 20,
  decorative = false,
}: {
  platform: string;
  size?: number;
  decorative?: boolean;
}) {
  const radius = Math.max(3, Math.round(size * 0.24));
  const name = platformName(platform);
  const file = (Object.hasOwn(ICON_FILES, platform) ? ICON_FILES[platform] : undefined) ?? null;
  if (file === null) {
    return (
      <span
        aria-hidden={decorative || undefined}
        title={decorative ? undefined : name}
        className="inline-flex shrink-0 items-center justify-center bg-muted font-bold text-muted-foreground"
        style={{ width: size, height: size, borderRadius: radius, fontSize: Math.round(size * 0.45) }}
      >
        {Array.from(name)[0] ?? ""}
      </span>
    );
  }
  const inner = Math.round(size * (LARGE_MARKS.has(file) ? 0.82 : 0.68));
  return (
    <span
      aria-hidden={decorative || undefined}
      title={decorative ? undefined : name}
      className="inline-flex shrink-0 items-center justify-center border border-black/8 bg-white dark:border-white/10"
      style={{ width: size, height: size, borderRadius: radius }}
    >
      <img
        src={`/brand/platforms/${file}.svg`}
        width={inner}
        height={inner}
        alt={decorative ? "" : name}
        draggable={false}
        className="select-none"
      />
    </span>
  );
}
