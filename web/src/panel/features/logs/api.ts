import type { CoreClient } from "../../services/core";
import { list, num, obj, text } from "../../services/json";
import type { RecentLines } from "./lines";
import { toLogLine, type LogLine } from "./records";

// The lines of the core's `n` newest events, with how many events it listed
// and the ids they span.
async function recentLines(core: CoreClient, n: number): Promise<RecentLines> {
  const events = list(await core.call("GET", `/v1/events/recent?limit=${n}`));
  let oldestId: number | null = null;
  let newestId: number | null = null;
  for (const e of events) {
    const id = num(e.id);
    if (id === null) continue;
    if (oldestId === null || id < oldestId) oldestId = id;
    if (newestId === null || id > newestId) newestId = id;
  }
  const lines = events.map(toLogLine).filter((l): l is LogLine => l !== null);
  return { lines, count: events.length, oldestId, newestId };
}

export const logsApi = (core: CoreClient) => ({
  // The `n` newest events that make a line, in the core's order.
  async logs(n = 500): Promise<LogLine[]> {
    return (await recentLines(core, n)).lines;
  },

  recent: (n: number): Promise<RecentLines> => recentLines(core, n),

  // Where the package was written and its size; null for what the core left out.
  async exportDiagnostics(): Promise<{ path: string | null; size_bytes: number | null }> {
    const answer = obj(await core.call("POST", "/v1/diagnostics"));
    return { path: text(answer?.path), size_bytes: num(answer?.size_bytes) };
  },
});
