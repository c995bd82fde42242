import { renderToString } from "react-dom/server";
import { ShellApp } from "./ShellApp";

// The sign-in page's first view as HTML, put into shell.html by the build so
// it paints before any script has loaded.
export function renderFirstView(): string {
  return renderToString(<ShellApp />);
}
