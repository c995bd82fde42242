import type { CoreClient } from "../../services/core";
import { list, num, obj, text } from "../../services/json";
import { toLogLine, type LogLine } from "./records";

export const logsApi = (core: CoreClient) => ({
  // The `n` newest events that make a line, in the core's order.
  async logs(n = 500): Promise<LogLine[]> {
    const events = list(await core.call("GET", `/v1/events/recent?limit=${n}`));
    return events.map(toLogLine).filter((l): l is LogLine => l !== null);
  },

  // Where the package was written and its size; null for what the core left out.
  async exportDiagnostics(): Promise<{ path: string | null; size_bytes: number | null }> {
    const answer = obj(await core.call("POST", "/v1/diagnostics"));
    return { path: text(answer?.path), size_bytes: num(answer?.size_bytes) };
  },
});
