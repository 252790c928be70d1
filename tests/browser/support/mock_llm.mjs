// A scripted chat-completions endpoint on loopback. Each reply is a list of
// pieces; a streaming request gets them as server-sent chunks
// (`data: {"choices":[{"delta":{"content":…}}]}` … `data: [DONE]`), any other
// request gets them joined in one JSON body. A piece may be a Promise: the
// stream waits for it, which lets a test look at a half-sent answer. A
// reply may say what it cost (`usage`): in the body, or streamed as a last
// chunk without choices. A scripted failure answers with its status and an
// error body.
import http from "node:http";

export class MockLlm {
  #server;
  #replies = [];
  requests = [];
  // Streams whose reader went away before the end (a stopped ask).
  abandoned = 0;

  async start() {
    this.#server = http.createServer((req, res) => this.#serve(req, res));
    await new Promise((resolve) => this.#server.listen(0, "127.0.0.1", resolve));
    return this;
  }

  get url() {
    return `http://127.0.0.1:${this.#server.address().port}/v1/chat/completions`;
  }

  // Queues the next answer, as pieces (strings or Promises of strings).
  reply(...pieces) {
    this.#replies.push(pieces);
  }

  // Queues the next answer with the token counts it reports.
  replyWithUsage(usage, ...pieces) {
    this.#replies.push(Object.assign(pieces, { usage }));
  }

  // Queues a streamed answer that breaks off after its pieces: the
  // connection is dropped before the finish reason.
  breakOff(...pieces) {
    this.#replies.push(Object.assign(pieces, { broken: true }));
  }

  // Queues a refusal: the next request gets this status and an error body.
  fail(status) {
    this.#replies.push({ status });
  }

  async stop() {
    this.#server.closeAllConnections();
    await new Promise((resolve) => this.#server.close(resolve));
  }

  async #serve(req, res) {
    let raw = "";
    for await (const chunk of req) raw += chunk;
    let body = {};
    try {
      body = JSON.parse(raw);
    } catch {
      // Recorded as it came; the reply does not depend on it.
    }
    this.requests.push(body);
    const pieces = this.#replies.shift() ?? ["(no reply was scripted)"];
    if (!Array.isArray(pieces)) {
      res.writeHead(pieces.status, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: { message: "scripted failure", type: "server_error" } }));
      return;
    }

    if (body.stream !== true) {
      const content = (await Promise.all(pieces)).join("");
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({
        id: "chatcmpl-test", object: "chat.completion", model: body.model ?? "",
        choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }],
        ...(pieces.usage ? { usage: pieces.usage } : {}),
      }));
      return;
    }

    res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
    res.on("close", () => {
      if (!res.writableEnded) this.abandoned++;
    });
    const chunk = (delta, finish = null) => `data: ${JSON.stringify({
      id: "chatcmpl-test", object: "chat.completion.chunk", model: body.model ?? "",
      choices: [{ index: 0, delta, finish_reason: finish }],
    })}\n\n`;
    res.write(chunk({ role: "assistant", content: "" }));
    if (pieces.broken) {
      // Each piece is on its way before the connection drops, else the
      // drop would take unsent pieces with it.
      for (const piece of pieces) {
        await new Promise((resolve) => res.write(chunk({ content: piece }), resolve));
      }
      res.destroy();
      return;
    }
    for (const piece of pieces) res.write(chunk({ content: await piece }));
    res.write(chunk({}, "stop"));
    if (pieces.usage) {
      res.write(`data: ${JSON.stringify({ id: "chatcmpl-test", object: "chat.completion.chunk",
        model: body.model ?? "", choices: [], usage: pieces.usage })}\n\n`);
    }
    res.end("data: [DONE]\n\n");
  }
}

// A promise with its resolve at hand.
export function gate() {
  let open;
  const promise = new Promise((resolve) => {
    open = resolve;
  });
  return { promise, open };
}
