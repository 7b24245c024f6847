/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_QIRV_PAYMENT_PAGE_URL?: string;
}
