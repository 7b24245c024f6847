/** When the public-IP lookups run after a change of the connected flag, in ms from the change. */
export const publicIpSchedule = [400, 1_500, 3_500, 6_000] as const;

/** Whether a lookup run is done after an attempt. */
export function publicIpRunDone(answer: string | null, knownBefore: string | null, attempts: number): boolean {
  if (answer !== null && (knownBefore === null || answer !== knownBefore)) return true;
  return attempts >= publicIpSchedule.length;
}
