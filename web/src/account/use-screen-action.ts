import { useState } from "react";
import { errorText } from "../bridge/bridge";

/**
 * The account screens' one busy flag and one error text: an action sets busy,
 * clears the error, and shows its failure as text; busy ends in every case.
 */
export function useScreenAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  async function run(action: () => Promise<void>) {
    setBusy(true);
    setError("");
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  return { busy, error, setError, run };
}
