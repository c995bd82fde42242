// The page's busy flag: set while a call of a button is pending, cleared
// when the last one settles, whichever way. Failures are not shown.

export interface Busy {
  readonly busy: boolean;
  // Runs `call`, busy until it settles. With `whenIdle` the call is dropped
  // while another is pending (a second quick click on a primary button);
  // answers whether it ran.
  run(call: () => Promise<unknown>, options?: { whenIdle?: boolean }): boolean;
}

export function createBusy(onChange: (busy: boolean) => void): Busy {
  let pending = 0;
  const settle = () => {
    pending -= 1;
    if (pending === 0) onChange(false);
  };
  return {
    get busy() {
      return pending > 0;
    },
    run(call, { whenIdle = false } = {}) {
      if (whenIdle && pending > 0) return false;
      pending += 1;
      if (pending === 1) onChange(true);
      // A call that throws at once settles like one that rejects.
      new Promise<unknown>((resolve) => resolve(call())).then(settle, settle);
      return true;
    },
  };
}
