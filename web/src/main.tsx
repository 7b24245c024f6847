import { createRoot } from "react-dom/client";
import "./theme/index.css";
import { AppRoot } from "./shell/app-root";

createRoot(document.getElementById("root")!).render(<AppRoot />);
