// The page's test rig: contract, fake bridge, server and browser.
export * from "./contract.mjs";
export * from "./fake-bridge.mjs";
export * from "./server.mjs";
export * from "./browser.mjs";
export * from "./fixtures.mjs";
export * from "./coverage.mjs";
export * from "./screens.mjs";
