import { startPage } from "../shared/page";
import { ShellApp } from "./ShellApp";
import "./shell.css";

// shell.html already shows the first view (see firstView.tsx); React takes it over.
startPage(<ShellApp />, { hydrate: true });
