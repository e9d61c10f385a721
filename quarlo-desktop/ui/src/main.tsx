import { render } from "preact";
import { App } from "./app";
import { installErrorReporting } from "./errors";
import { startStatusFeed } from "./status";
import "./styles.css";

installErrorReporting();
startStatusFeed();
const root = document.getElementById("root");
if (root) render(<App />, root);
