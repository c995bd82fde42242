import { hostBridge } from "../shared/bridge";
import { startPage } from "../shared/page";
import { hostShellApi, previewShellApi } from "./api";
import { ShellApp } from "./ShellApp";
import "./shell.css";

// Inside the desktop host the page follows the host's sign-in view; in a
// plain browser it previews one (?view=waiting, ?view=offline, …).
// shell.html already shows the first view (see firstView.tsx); React takes it over.
const bridge = hostBridge();
startPage(<ShellApp api={bridge ? hostShellApi(bridge) : previewShellApi(window.location.search)} />, { hydrate: true });
