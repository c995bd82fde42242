import { startPage } from "../shared/page";
import { ShellApp } from "./ShellApp";

startPage(<ShellApp />);
