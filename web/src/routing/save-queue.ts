/**
 * Runs saves one after another in the order they were asked for, so the
 * last policy the user made is also the last one stored.
 */
export function createSaveQueue() {
  let tail: Promise<unknown> = Promise.resolve();
  return function enqueue<T>(save: () => Promise<T>): Promise<T> {
    const run = tail.then(save, save);
    tail = run.catch(() => {});
    return run;
  };
}
