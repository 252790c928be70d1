// OpenAI clients against the real service binary: the official `openai`
// SDK and the Vercel AI SDK's OpenAI-compatible provider talk to the front
// door (/v1) as they would to a model, while a scripted chat-completions
// endpoint stands in for the real model behind it.
//
// Environment: NOVEN_BINARY (the service), NOVEN_SOURCE_DIR (the
// repository, for prompts/ and node_modules/).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import OpenAI from "openai";
import { createOpenAICompatible } from "@ai-sdk/openai-compatible";
import { generateText, streamText } from "ai";

import { MockLlm } from "../browser/support/mock_llm.mjs";
import { Service, prepareWorkdir } from "../browser/support/service.mjs";

const SOURCE_DIR = process.env.NOVEN_SOURCE_DIR ||
    path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const BINARY = process.env.NOVEN_BINARY || path.join(SOURCE_DIR, "build/dev/noven");
const TOKEN = "classroom-token-7f3a";
const FINISH_REASONS = ["stop", "length", "tool_calls", "content_filter", "function_call"];

const llm = await new MockLlm().start();
const workdir = prepareWorkdir(SOURCE_DIR);
const env = { ...process.env, Secret_Token_Url: llm.url, Secret_Token_Key: "test-key",
  Secret_Token_Model: "test-model", NOVEN_API_TOKEN: TOKEN };
delete env.NOVEN_ALLOWED_ORIGINS;
const service = new Service({ binary: BINARY, workdir, env });

let client;
before(async () => {
  await service.start();
  client = new OpenAI({ baseURL: `${service.origin}/v1`, apiKey: TOKEN, maxRetries: 0 });
});
after(async () => {
  await Promise.allSettled([service.stop(), llm.stop()]);
  fs.rmSync(workdir, { recursive: true, force: true });
});

// ---------------------------------------------------------------------------
// The protocol's shapes, checked alike on the raw JSON and on what an SDK
// parsed from it.

function checkHead(object, kind, model, id = undefined) {
  assert.match(object.id, /^chatcmpl-[0-9a-f]{24}$/, "id");
  if (id !== undefined) assert.equal(object.id, id, "every chunk of one answer has its id");
  assert.equal(object.object, kind, "object");
  assert.ok(Number.isInteger(object.created), `created is no integer: ${object.created}`);
  assert.ok(Math.abs(object.created - Date.now() / 1000) < 600, "created is not Unix seconds now");
  assert.equal(object.model, model, "the model asked for is echoed");
}

function checkUsage(usage, want) {
  assert.deepEqual(
    { prompt_tokens: usage.prompt_tokens, completion_tokens: usage.completion_tokens,
      total_tokens: usage.total_tokens }, want, "usage is the answer call's");
}

// A whole completion; gives its text.
function checkCompletion(c, { model, usage }) {
  checkHead(c, "chat.completion", model);
  assert.equal(c.choices.length, 1, "one choice");
  const [choice] = c.choices;
  assert.equal(choice.index, 0, "choices[0].index");
  assert.equal(choice.message.role, "assistant", "message.role");
  assert.equal(typeof choice.message.content, "string", "message.content");
  assert.ok(FINISH_REASONS.includes(choice.finish_reason), `finish_reason ${choice.finish_reason}`);
  if (usage) checkUsage(c.usage, usage);
  else assert.equal(c.usage, undefined, "usage without the upstream's");
  return choice.message.content;
}

// The chunks of a streamed answer: the role first, then content, then the
// finish reason, then (when asked for) the usage with no choices. Gives
// the text.
function checkChunks(chunks, { model, usage }) {
  const id = chunks[0]?.id;
  for (const chunk of chunks) checkHead(chunk, "chat.completion.chunk", model, id);
  const usageChunks = chunks.filter((c) => c.choices.length === 0);
  const choiceChunks = chunks.filter((c) => c.choices.length > 0);
  for (const c of choiceChunks) {
    assert.equal(c.choices.length, 1, "one choice per chunk");
    assert.equal(c.choices[0].index, 0, "choices[0].index");
  }
  const [first, ...rest] = choiceChunks.map((c) => c.choices[0]);
  const last = rest.pop();
  assert.equal(first.delta.role, "assistant", "the role comes first");
  assert.equal(first.finish_reason, null);
  assert.ok(rest.length > 0, "no content chunk");
  for (const c of rest) {
    assert.equal(typeof c.delta.content, "string", "a content delta");
    assert.equal(c.finish_reason, null, "finish_reason before the end");
  }
  assert.ok(FINISH_REASONS.includes(last.finish_reason), `last finish_reason ${last.finish_reason}`);
  assert.deepEqual(last.delta, {}, "the finish chunk carries no content");
  if (usage) {
    assert.equal(usageChunks.length, 1, "one usage chunk");
    assert.equal(chunks.at(-1), usageChunks[0], "the usage chunk comes last");
    checkUsage(usageChunks[0].usage, usage);
  } else {
    assert.equal(usageChunks.length, 0, "a usage chunk nobody asked for");
  }
  return [first, ...rest].map((c) => c.delta.content).join("");
}

async function post(body, headers = {}) {
  return fetch(`${service.origin}/v1/chat/completions`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${TOKEN}`, ...headers },
    body: JSON.stringify(body),
  });
}

// The data of each server-sent event, in order.
function sseData(text) {
  return text.split("\n\n").filter((e) => e.trim() !== "").map((e) => {
    assert.ok(e.startsWith("data: "), `not a data event: ${e}`);
    return e.slice("data: ".length);
  });
}

const USAGE = { prompt_tokens: 31, completion_tokens: 7, total_tokens: 38 };
const ask = (user, content, extra = {}) =>
  ({ model: "noven", user, messages: [{ role: "user", content }], ...extra });

describe("the official openai SDK", () => {
  test("a whole answer, raw and parsed", async () => {
    llm.replyWithUsage(USAGE, "A loop ", "repeats.");
    const raw = await post(ask("whole-raw", "What is a loop?"));
    assert.equal(raw.status, 200);
    assert.match(raw.headers.get("content-type"), /^application\/json/);
    assert.equal(checkCompletion(await raw.json(), { model: "noven", usage: USAGE }),
      "A loop repeats.");

    llm.replyWithUsage(USAGE, "A loop ", "repeats.");
    const parsed = await client.chat.completions.create(
      { ...ask("whole-sdk", "What is a loop?"), model: "noven/code_learn", temperature: 0.3 });
    assert.equal(checkCompletion(parsed, { model: "noven/code_learn", usage: USAGE }),
      "A loop repeats.");
  });

  test("a streamed answer, raw and through the SDK's stream iterator", async () => {
    llm.replyWithUsage(USAGE, "Count ", "to ", "three.");
    const raw = await post(ask("stream-raw", "How?", { stream: true,
      stream_options: { include_usage: true } }));
    assert.equal(raw.status, 200);
    assert.match(raw.headers.get("content-type"), /^text\/event-stream/);
    const events = sseData(await raw.text());
    assert.equal(events.at(-1), "[DONE]", "the stream ends with [DONE]");
    const chunks = events.slice(0, -1).map((e) => JSON.parse(e));
    assert.equal(checkChunks(chunks, { model: "noven", usage: USAGE }), "Count to three.");

    llm.replyWithUsage(USAGE, "Count ", "to ", "three.");
    const stream = await client.chat.completions.create(ask("stream-sdk", "How?",
      { stream: true, stream_options: { include_usage: true } }));
    const parsed = [];
    for await (const chunk of stream) parsed.push(chunk);
    assert.equal(checkChunks(parsed, { model: "noven", usage: USAGE }), "Count to three.");

    llm.reply("No ", "usage.");
    const plain = await client.chat.completions.create(ask("stream-sdk", "And?", { stream: true }));
    const plainChunks = [];
    for await (const chunk of plain) plainChunks.push(chunk);
    assert.equal(checkChunks(plainChunks, { model: "noven", usage: null }), "No usage.");
  });

  test("models.list() names noven and each skill", async () => {
    const ids = [];
    for await (const model of client.models.list()) {
      assert.equal(model.object, "model");
      assert.equal(model.owned_by, "noven");
      assert.ok(Number.isInteger(model.created), "created is no integer");
      ids.push(model.id);
    }
    const skills = fs.readdirSync(path.join(workdir, "prompts/skills"))
      .filter((f) => f.endsWith(".md")).map((f) => `noven/${f.slice(0, -3)}`).sort();
    assert.deepEqual(ids, ["noven", ...skills]);
  });

  test("refusals surface as the SDK's typed errors", async () => {
    const cases = [
      { name: "wrong key", client: new OpenAI({ baseURL: `${service.origin}/v1`, apiKey: "nope",
        maxRetries: 0 }), body: ask("ann", "q"), type: OpenAI.AuthenticationError, status: 401,
        code: "invalid_api_key" },
      { name: "no session", body: { model: "noven", messages: [{ role: "user", content: "q" }] },
        type: OpenAI.BadRequestError, status: 400, code: "missing_session" },
      { name: "n of 2", body: ask("ann", "q", { n: 2 }), type: OpenAI.BadRequestError,
        status: 400, code: "invalid_value", param: "n" },
      { name: "question too long", body: ask("ann", "q".repeat(8193)),
        type: OpenAI.BadRequestError, status: 400, code: "invalid_value", param: "messages" },
      { name: "unknown model", body: { ...ask("ann", "q"), model: "gpt-4o" },
        type: OpenAI.NotFoundError, status: 404, code: "model_not_found", param: "model" },
    ];
    for (const c of cases) {
      await assert.rejects((c.client ?? client).chat.completions.create(c.body), (err) => {
        assert.ok(err instanceof c.type, `${c.name}: ${err?.constructor?.name} ${err?.message}`);
        assert.equal(err.status, c.status, c.name);
        assert.equal(err.code, c.code, c.name);
        assert.equal(err.type, "invalid_request_error", c.name);
        if (c.param) assert.equal(err.param, c.param, c.name);
        return true;
      });
    }
    assert.equal(llm.requests.filter((r) => JSON.stringify(r).includes("q".repeat(8193))).length, 0,
      "a refused question reached the model");
  });

  test("a failure before the stream started is a status, after it an error chunk", async () => {
    llm.fail(500);
    await assert.rejects(client.chat.completions.create(ask("broken", "q", { stream: true })),
      (err) => {
        assert.ok(err instanceof OpenAI.InternalServerError, `${err?.constructor?.name}`);
        assert.equal(err.status, 502);
        assert.equal(err.code, "upstream_error");
        return true;
      });

    llm.breakOff("Half ", "an answer");
    const stream = await client.chat.completions.create(ask("broken", "q", { stream: true }));
    let text = "";
    await assert.rejects(async () => {
      for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
    }, (err) => {
      assert.ok(err instanceof OpenAI.APIError, `${err?.constructor?.name}: ${err?.message}`);
      assert.equal(err.code, "upstream_error");
      assert.equal(err.type, "server_error");
      return true;
    });
    assert.equal(text, "Half an answer", "the pieces before the break were not streamed");
    const stored = await fetch(`${service.origin}/api/v1/pendrava/sessions/broken/messages`,
      { headers: { Authorization: `Bearer ${TOKEN}` } }).then((r) => r.json());
    assert.deepEqual(stored.messages, [], "a broken answer was stored");
  });

  test("the session is the store's: the third call's upstream request holds the first two turns",
    async () => {
      const user = "ann@example.org";
      llm.reply("A1");
      await client.chat.completions.create(ask(user, "Q1"));
      llm.reply("A2");
      await client.chat.completions.create({ model: "noven", user, messages: [
        { role: "user", content: "Q1" }, { role: "assistant", content: "A1" },
        { role: "user", content: "Q2" }] });
      llm.reply("A3");
      const third = await client.chat.completions.create({ model: "noven", user, messages: [
        { role: "user", content: "FAKE question" }, { role: "assistant", content: "FAKE answer" },
        { role: "user", content: [{ type: "text", text: "Q3" }] }] });
      assert.equal(third.choices[0].message.content, "A3");

      const upstream = llm.requests.at(-1).messages;
      assert.equal(upstream[0].role, "system");
      assert.deepEqual(upstream.slice(1).map((m) => [m.role, m.content]), [
        ["user", "Q1"], ["assistant", "A1"], ["user", "Q2"], ["assistant", "A2"], ["user", "Q3"]]);
      assert.ok(!JSON.stringify(upstream).includes("FAKE"), "the client's history reached the model");

      // An e-mail address is no session id: it is kept under its hash.
      const stored = await fetch(
        `${service.origin}/api/v1/pendrava/sessions/u-438c4c7afe600cdf1e455c369bec76dc/messages`,
        { headers: { Authorization: `Bearer ${TOKEN}` } }).then((r) => r.json());
      assert.deepEqual(stored.messages.map((m) => m.content), ["Q1", "A1", "Q2", "A2", "Q3", "A3"]);
    });
});

describe("the Vercel AI SDK's OpenAI-compatible provider", () => {
  const provider = () => createOpenAICompatible({ name: "noven", baseURL: `${service.origin}/v1`,
    apiKey: TOKEN, headers: { "X-Noven-Session": "vercel-1" }, includeUsage: true });

  test("a whole answer", async () => {
    llm.replyWithUsage(USAGE, "Whole ", "answer.");
    const result = await generateText({ model: provider()("noven"), prompt: "Explain.",
      maxRetries: 0 });
    assert.equal(result.text, "Whole answer.");
    assert.equal(result.finishReason, "stop");
    assert.equal(result.usage.inputTokens, USAGE.prompt_tokens);
    assert.equal(result.usage.outputTokens, USAGE.completion_tokens);
  });

  test("a streamed answer", async () => {
    llm.replyWithUsage(USAGE, "Streamed ", "answer.");
    const result = streamText({ model: provider()("noven/code_learn"), prompt: "Again.",
      maxRetries: 0, onError: () => {} });
    let text = "";
    for await (const piece of result.textStream) text += piece;
    assert.equal(text, "Streamed answer.");
    assert.equal(await result.finishReason, "stop");
    assert.equal((await result.usage).outputTokens, USAGE.completion_tokens);
    const history = await fetch(`${service.origin}/api/v1/pendrava/sessions/vercel-1/messages`,
      { headers: { Authorization: `Bearer ${TOKEN}` } }).then((r) => r.json());
    assert.deepEqual(history.messages.map((m) => m.content),
      ["Explain.", "Whole answer.", "Again.", "Streamed answer."], "the header chose the session");
  });
});

describe("the service's own machinery behind the front door", () => {
  test("a long session is condensed, logged and counted as on the service's own routes",
    async () => {
      const headers = { "X-Noven-Session": "long-1" };
      // Enough stored bytes and turns that the next ask condenses the old ones.
      for (let i = 0; i < 5; i++) {
        llm.reply("x".repeat(7000));
        await client.chat.completions.create(ask("ignored", `Q${i}`), { headers });
      }
      llm.reply("Summary of loops.");  // the compression's own call comes first
      llm.reply("After the summary.");
      const answer = await client.chat.completions.create(ask("ignored", "Q5"), { headers });
      assert.equal(answer.choices[0].message.content, "After the summary.");
      assert.ok(llm.requests.at(-1).messages.some((m) => m.content.startsWith("Session_Summary\n")),
        "the answer's context does not start from the summary");

      const events = fs.readFileSync(path.join(workdir, "data/noven.log"), "utf8");
      assert.match(events, /msg=context_compress .*session=long-1 .*ok=true/,
        `no compression event:\n${events}`);
      assert.match(service.output,
        /msg=request method=POST path=\/v1\/chat\/completions status=200 .*session=long-1 model=ok/,
        "no request-log line for the front door");

      const metrics = await fetch(`${service.origin}/metrics`,
        { headers: { Authorization: `Bearer ${TOKEN}` } }).then((r) => r.text());
      assert.match(metrics, /noven_http_requests_total\{route="\/v1\/chat\/completions",status="200"\} \d+/);
      assert.match(metrics, /noven_http_requests_total\{route="\/v1\/models",status="200"\} 1/);
      assert.match(metrics, /noven_compressions_total\{outcome="ok"\} 1/);
      assert.match(metrics, /noven_model_calls_total\{outcome="ok",purpose="compress"\} 1/);
    });
});

test("every log line the service wrote reads back as logfmt", () => {
  assert.deepEqual(service.logProblems(), []);
});
