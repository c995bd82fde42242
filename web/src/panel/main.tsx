import { hostBridge } from "../shared/bridge";
import { startPage } from "../shared/page";
import { PanelApp } from "./frame/PanelApp";
import { hostServices, previewServices } from "./services/services";
import "./panel.css";

// Inside the desktop host the page talks to it through the injected bridge;
// in a plain browser it runs as the preview.
const bridge = hostBridge();
startPage(<PanelApp services={bridge ? hostServices(bridge) : previewServices()} />);
