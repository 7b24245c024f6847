// Test-only page: shows a screen that no control of the app leads to.
// Built into dist-harness by the flow tests; never part of dist.
import { createRoot } from "react-dom/client";
import "../../src/theme/index.css";
import { RoutingRulesScreen } from "../../src/routing/routing-rules-screen";
import type { LoginData } from "../../src/bridge/types";

declare global {
  interface Window {
    __fake?: { makeLoginData(): LoginData };
  }
}

createRoot(document.getElementById("root")!).render(
  <RoutingRulesScreen onNavigate={() => {}} onLogout={() => {}} loginData={window.__fake?.makeLoginData() ?? null} />,
);
