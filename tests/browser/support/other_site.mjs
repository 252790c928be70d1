// A page on another web origin (another loopback port), from which the
// browser test makes cross-origin calls to the service.
import http from "node:http";

export class OtherSite {
  #server;

  async start() {
    this.#server = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end("<!doctype html><title>Another site</title><h1>Another site</h1>");
    });
    await new Promise((resolve) => this.#server.listen(0, "127.0.0.1", resolve));
    this.origin = `http://127.0.0.1:${this.#server.address().port}`;
    return this;
  }

  async stop() {
    this.#server.closeAllConnections();
    await new Promise((resolve) => this.#server.close(resolve));
  }
}
