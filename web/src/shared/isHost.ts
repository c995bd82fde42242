import { hostBridge } from "./bridge";

// True inside the desktop host; false in an ordinary browser, where the
// pages run their preview with canned answers.
export function isHost(): boolean {
  return hostBridge() !== undefined;
}
