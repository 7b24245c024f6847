import { invoke } from "../bridge/bridge";

/** The service's payment page; a build setting. */
export const paymentPageUrl: string = import.meta.env.VITE_QIRV_PAYMENT_PAGE_URL ?? "https://qirv.app/";

let paymentPageOpened = false;

/** Opens the payment page in the default browser and notes it for the next window focus. */
export async function openPaymentPage(): Promise<void> {
  await invoke("plugin:opener|open_url", { url: paymentPageUrl });
  paymentPageOpened = true;
}

/** Reads and clears the note in one step. */
export function takePaymentPageOpened(): boolean {
  const opened = paymentPageOpened;
  paymentPageOpened = false;
  return opened;
}
