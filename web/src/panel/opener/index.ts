import { invoke } from "../../shared/bridge";

// Hands a URL to the system's default browser through the host's opener.
export async function openUrl(url: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url });
}
