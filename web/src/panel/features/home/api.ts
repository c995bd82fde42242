import type { CoreClient } from "../../services/core";

export const homeApi = (core: CoreClient) => ({
  // Stops or resumes taking new tasks.
  setPaused(paused: boolean): Promise<unknown> {
    return core.call("POST", paused ? "/v1/pause" : "/v1/resume");
  },
});
