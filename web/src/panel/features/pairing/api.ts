import type { CoreClient } from "../../services/core";
import { obj } from "../../services/json";
import { toPairingInfo, type PairingInfo } from "./records";

// Keeps the last start answer: its link and expiry fill in what the polled
// state leaves out for the same code.
export function pairingApi(core: CoreClient) {
  let lastStart: unknown = null;
  return {
    async pairing(): Promise<PairingInfo> {
      return toPairingInfo(await core.call("GET", "/v1/pair"), lastStart);
    },

    async startPairing(renew = false): Promise<PairingInfo> {
      const answer = await (renew ? core.call("POST", "/v1/pair/start", { renew: true }) : core.call("POST", "/v1/pair/start"));
      lastStart = answer;
      return toPairingInfo({ state: "pending", user_code: obj(answer)?.user_code, message: null }, answer);
    },
  };
}
