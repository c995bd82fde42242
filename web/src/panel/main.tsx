import { startPage } from "../shared/page";
import { PanelApp } from "./PanelApp";

startPage(<PanelApp />);
