import { renderToString } from "react-dom/server";
import { previewShellApi } from "./api";
import { ShellApp } from "./ShellApp";

// The sign-in page's first view as HTML, put into shell.html by the build so
// it paints before any script has loaded. Rendering calls nothing on the api.
export function renderFirstView(): string {
  return renderToString(<ShellApp api={previewShellApi("")} />);
}
