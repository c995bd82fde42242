// Failures as sentences for the user.
import { CoreError } from "./core";
import { obj, text } from "./json";

export const FALLBACK_TEXT = "操作没有完成，请稍后再试";

// The "error" object of a core error body, or null.
export function errorBody(body: unknown): Record<string, unknown> | null {
  return obj(obj(body)?.error);
}

const CJK = /[\u4e00-\u9fa5]/;

export function error_text(error: unknown, fallback: string = FALLBACK_TEXT): string {
  if (error instanceof CoreError) {
    const d = error.detail;
    if (d.kind === "unavailable") return "溪石舟没有响应，请稍等片刻";
    if (d.kind === "status") {
      const message = text(errorBody(d.body)?.message);
      if (message !== null && message.trim() !== "") return message;
      if (d.code === 409) return "现在不能这样操作，请刷新后再试";
      if (d.code === 404) return "找不到这一项，可能已经被移除";
    }
    return fallback;
  }
  // The host's update and settings commands fail with Chinese texts meant for the user.
  if (typeof error === "string" && CJK.test(error)) return error;
  return fallback;
}

// The core's error code of a failure, for the pages that act on it.
export function error_code(error: unknown): string | null {
  if (!(error instanceof CoreError) || error.detail.kind !== "status") return null;
  return text(errorBody(error.detail.body)?.code);
}
