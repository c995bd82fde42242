import type { CoreClient } from "../../services/core";
import { list } from "../../services/json";
import { toLogLine, type LogLine } from "./records";

export const logsApi = (core: CoreClient) => ({
  // The `n` newest events that make a line, in the core's order.
  async logs(n = 500): Promise<LogLine[]> {
    const events = list(await core.call("GET", `/v1/events/recent?limit=${n}`));
    return events.map(toLogLine).filter((l): l is LogLine => l !== null);
  },

  exportDiagnostics(): Promise<{ path: string; size_bytes: number }> {
    return core.call("POST", "/v1/diagnostics");
  },
});
