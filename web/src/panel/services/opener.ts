import type { QlmBridge } from "../../shared/bridge";

// Hands a URL to the system's default browser through the host's opener.
export async function openUrl(bridge: QlmBridge, url: string): Promise<void> {
  await bridge.invoke("plugin:opener|open_url", { url });
}
