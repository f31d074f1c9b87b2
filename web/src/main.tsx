import { createRoot } from "react-dom/client";
import { App } from "./App";
import { bindHistoryKeys } from "./components/historyKeys";
import "./theme/styles.css";

bindHistoryKeys();
const root = document.getElementById("root");
if (root) createRoot(root).render(<App />);
