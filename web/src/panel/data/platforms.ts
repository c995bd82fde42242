// Platform codes as people read them.

const PLATFORM_NAMES: Record<string, string> = {
  xiaohongshu: "小红书",
  douyin: "抖音",
  wechat_channels: "视频号",
  wechat_official: "公众号",
  bilibili: "B站",
  weibo: "微博",
  kuaishou: "快手",
  baijiahao: "百家号",
  linkedin: "LinkedIn",
  instagram: "Instagram",
  facebook: "Facebook",
  x: "X",
  threads: "Threads",
  tiktok: "TikTok",
  youtube: "YouTube",
};

export function platformName(code: string): string {
  return (Object.hasOwn(PLATFORM_NAMES, code) ? PLATFORM_NAMES[code] : undefined) ?? code;
}

// "小红书 · 账号" when there is an account, else "小红书「标题」".
export function subjectLabel(platform: string | null, accountName: string | null, title: string | null): string {
  if (!platform) return "";
  const name = platformName(platform);
  if (accountName) return `${name} · ${accountName}`;
  if (title) return `${name}「${title}」`;
  return name;
}

// Puts the subject before a message, unless the message already names the platform.
export function withSubject(label: string, message: string, platform?: string | null): string {
  if (!label) return message;
  if (platform && message.includes(platformName(platform))) return message;
  return `${label}：${message}`;
}
