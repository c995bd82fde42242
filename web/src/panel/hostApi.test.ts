import { afterEach, describe, expect, it, vi } from "vitest";
import { installBridge, removeBridge } from "../test/fakes";
import { hostApi } from "./hostApi";

afterEach(() => {
  removeBridge();
  vi.restoreAllMocks();
});

describe("hostApi.openUrl", () => {
  it("asks the host's opener inside the host", async () => {
    const { calls } = installBridge();
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await hostApi.openUrl("https://quillmarsh.com/help");
    expect(calls).toEqual([{ command: "plugin:opener|open_url", args: { url: "https://quillmarsh.com/help" } }]);
    expect(open).not.toHaveBeenCalled();
  });

  it("passes a refusal of the opener on to the caller", async () => {
    installBridge(async () => {
      throw "not allowed";
    });
    await expect(hostApi.openUrl("https://example.org/")).rejects.toBe("not allowed");
  });

  it("opens a new tab without opener in preview", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await hostApi.openUrl("https://quillmarsh.com/");
    expect(open).toHaveBeenCalledWith("https://quillmarsh.com/", "_blank", "noopener");
  });
});
