// The learners' page in a real browser: Debian's Chromium, driven by
// playwright-core, against the real service binary and a scripted model.
//
// Environment: NOVEN_BINARY (the service), NOVEN_SOURCE_DIR (the repository,
// for prompts/, web/ and node_modules/), NOVEN_ARTIFACT_DIR (where the
// screenshots go), NOVEN_CHROMIUM (default /usr/bin/chromium).
// Exits with 77 (skipped) when the service has no streamed ask route.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { MockLlm, gate } from "./support/mock_llm.mjs";
import { OtherSite } from "./support/other_site.mjs";
import { Service, prepareWorkdir } from "./support/service.mjs";

const SOURCE_DIR = process.env.NOVEN_SOURCE_DIR ||
    path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const BINARY = process.env.NOVEN_BINARY || path.join(SOURCE_DIR, "build/dev/noven");
const ARTIFACTS = process.env.NOVEN_ARTIFACT_DIR || path.join(os.tmpdir(), "noven-browser-artifacts");
const CHROMIUM = process.env.NOVEN_CHROMIUM || "/usr/bin/chromium";
const TOKEN = "classroom-token-7f3a";
const STREAM = "/api/v1/pendrava/ask/stream";
const SKIPPED = 77;

for (const [what, file] of [["the service binary", BINARY], ["Chromium", CHROMIUM],
  ["marked (run scripts/install-web)", path.join(SOURCE_DIR, "node_modules/marked/lib/marked.esm.js")]]) {
  if (!fs.existsSync(file)) {
    console.error(`missing ${what}: ${file}`);
    process.exit(1);
  }
}

function serviceEnv(llm, extra) {
  const env = { ...process.env, Secret_Token_Url: llm.url, Secret_Token_Key: "test-key",
    Secret_Token_Model: "test-model", ...extra };
  for (const name of ["NOVEN_API_TOKEN", "NOVEN_ALLOWED_ORIGINS"]) {
    if (!(name in extra)) delete env[name];
  }
  return env;
}

const llm = await new MockLlm().start();
const listedSite = await new OtherSite().start();
const refusedSite = await new OtherSite().start();
const workdirs = [prepareWorkdir(SOURCE_DIR), prepareWorkdir(SOURCE_DIR)];
const open = new Service({ binary: BINARY, workdir: workdirs[0],
  env: serviceEnv(llm, { NOVEN_ALLOWED_ORIGINS: listedSite.origin }) });
const guarded = new Service({ binary: BINARY, workdir: workdirs[1],
  env: serviceEnv(llm, { NOVEN_API_TOKEN: TOKEN }) });

async function cleanUp() {
  await Promise.allSettled([open.stop(), guarded.stop(), llm.stop(), listedSite.stop(),
    refusedSite.stop()]);
  for (const dir of workdirs) fs.rmSync(dir, { recursive: true, force: true });
}

await open.start();
const probe = await fetch(`${open.origin}${STREAM}`, { method: "POST", body: "{}" });
if (probe.status === 404) {
  console.log(`SKIP: the service answers 404 to POST ${STREAM}: the page's routes are not there yet`);
  await cleanUp();
  process.exit(SKIPPED);
}
await guarded.start();

let context;
before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "noven-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await context?.close();
  await cleanUp();
});

// Opens a page and collects what it reports as broken: uncaught errors and
// console errors (Content-Security-Policy violations among them).
async function openPage(url) {
  const page = await context.newPage();
  page.problems = [];
  page.on("pageerror", (err) => page.problems.push(`page error: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error") page.problems.push(`console: ${msg.text()}`);
  });
  await page.goto(url);
  return page;
}

const lastAnswer = "#conversation .message.assistant:last-child";

// Sends a question as a learner does, from the keyboard.
async function ask(page, question) {
  await page.locator("#question").fill(question);
  await page.locator("#question").press("Enter");
}

async function waitForFinishedAnswer(page, text) {
  await page.waitForFunction(({ selector, expected }) => {
    const m = document.querySelector(selector);
    return m && !m.classList.contains("streaming") && m.textContent.includes(expected);
  }, { selector: lastAnswer, expected: text });
}

async function conversation(page) {
  return page.$$eval("#conversation .message", (items) => items.map((m) => ({
    role: m.classList.contains("user") ? "user" : "assistant",
    text: m.querySelector(".body").textContent.trim(),
  })));
}

describe("the learners' page", { concurrency: false }, () => {
  let page;

  test("is served with a policy that allows only the service's own scripts", async () => {
    const index = await fetch(`${open.origin}/`);
    assert.equal(index.status, 200);
    assert.match(index.headers.get("content-type"), /^text\/html/);
    const policy = index.headers.get("content-security-policy") || "";
    assert.match(policy, /script-src 'self'/, `policy: ${policy}`);
    assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/, `policy: ${policy}`);
    assert.doesNotMatch(await index.text(), /<script(?![^>]*\bsrc=)/, "the page has an inline script");
    for (const url of ["/vendor/marked.esm.js", "/vendor/purify.es.mjs"]) {
      const r = await fetch(`${open.origin}${url}`);
      assert.equal(r.status, 200, url);
      assert.match(r.headers.get("content-type"), /javascript/, url);
    }
  });

  test("streams two answers into the page as they arrive", async () => {
    page = await openPage(`${open.origin}/`);

    const first = gate();
    llm.reply("Recursion is ", "when a function ", first.promise.then(() =>
      "calls **itself**.\n\n```python\ndef fact(n):\n    return 1 if n == 0 else n * fact(n - 1)\n```\n"));
    await ask(page, "What is recursion?");
    await page.waitForFunction((selector) => {
      const m = document.querySelector(selector);
      return m && m.classList.contains("streaming") && m.textContent.includes("when a function");
    }, lastAnswer);
    assert.doesNotMatch(await page.textContent(lastAnswer), /itself/,
      "the end of the answer showed before the model sent it");
    first.open();
    await waitForFinishedAnswer(page, "calls itself.");
    assert.equal(await page.locator(`${lastAnswer} strong`).textContent(), "itself",
      "the answer's Markdown was not rendered");
    assert.match(await page.locator(`${lastAnswer} pre code`).textContent(), /def fact/);

    const second = gate();
    llm.reply("A base case ", second.promise.then(() => "stops it."));
    await page.locator("#question").fill("Line one");
    await page.locator("#question").press("Shift+Enter");
    await page.locator("#question").pressSequentially("line two");
    await page.locator("#question").press("Enter");
    await page.waitForFunction(({ selector }) => {
      const m = document.querySelector(selector);
      return m && m.classList.contains("streaming") && m.textContent.includes("A base case");
    }, { selector: lastAnswer });
    second.open();
    await waitForFinishedAnswer(page, "stops it.");

    const shown = await conversation(page);
    assert.deepEqual(shown.map((m) => m.role), ["user", "assistant", "user", "assistant"]);
    assert.equal(shown[2].text, "Line one\nline two", "Shift+Enter did not start a new line");
    assert.equal(shown[3].text, "A base case stops it.");
    const sent = llm.requests.at(-1).messages.map((m) => m.content);
    assert.ok(sent.includes("What is recursion?"), "the second ask did not carry the first turn");
    assert.deepEqual(page.problems, []);
  });

  test("shows the conversation again after a reload", async () => {
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll("#conversation .message").length === 4);
    const shown = await conversation(page);
    assert.deepEqual(shown.map((m) => m.role), ["user", "assistant", "user", "assistant"]);
    assert.equal(shown[0].text, "What is recursion?");
    assert.match(shown[1].text, /^Recursion is when a function calls itself\./);
    assert.equal(shown[2].text, "Line one\nline two");
    assert.equal(shown[3].text, "A base case stops it.");
    assert.equal(await page.locator("#session-list .session").count(), 1);
    assert.equal(await page.locator("#session-list .session").textContent(), "What is recursion?");

    await page.screenshot({ path: path.join(ARTIFACTS, "page-desktop.png") });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(ARTIFACTS, "page-phone.png") });
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.deepEqual(page.problems, []);
  });

  test("shows HTML in an answer as text and runs none of it", async () => {
    await page.locator("#new-session").click();
    llm.reply('Look: <img src=x onerror="window.__pwned=1"> here.\n\n',
      "<script>window.__pwned=2</script>\n\n",
      "[a link](javascript:window.__pwned=3) and <b onmouseover=\"window.__pwned=4\">bold</b>");
    await ask(page, "Show me some HTML");
    await waitForFinishedAnswer(page, "a link");

    const check = async (when) => {
      const answer = page.locator(lastAnswer);
      const text = await answer.textContent();
      assert.ok(text.includes('<img src=x onerror="window.__pwned=1">'), `${when}: ${text}`);
      assert.ok(text.includes("<script>window.__pwned=2</script>"), `${when}: ${text}`);
      assert.equal(await answer.locator("img, script, b, [onerror], [onmouseover]").count(), 0,
        `${when}: the answer made elements of its HTML`);
      assert.equal(await answer.locator('a[href^="javascript:"]').count(), 0, when);
      await answer.locator("a", { hasText: "a link" }).click();
      assert.equal(await page.evaluate(() => window.__pwned), undefined, `${when}: script ran`);
    };
    await check("streamed");
    await page.reload();
    await waitForFinishedAnswer(page, "a link");
    await check("from the history");
    assert.deepEqual(page.problems, []);
  });

  test("explains a failing model and a lost connection, and keeps the question", async () => {
    await page.locator("#new-session").click();
    const alert = page.locator("#alert");

    llm.fail(500);
    await ask(page, "Will the model fail?");
    await alert.waitFor({ state: "visible" });
    assert.match(await alert.textContent(), /language model did not answer properly/);
    assert.equal(await page.inputValue("#question"), "Will the model fail?",
      "the question was lost with the failed ask");
    assert.equal(await page.locator("#conversation .message").count(), 0);

    await page.route(`${open.origin}${STREAM}`, (route) => route.abort("connectionrefused"));
    await page.locator("#question").press("Enter");
    await page.waitForFunction(() => /can't be reached/.test(document.getElementById("alert").textContent));
    await page.unroute(`${open.origin}${STREAM}`);
    assert.equal(await page.inputValue("#question"), "Will the model fail?");

    llm.reply("It answers now.");
    await page.locator("#question").press("Enter");
    await waitForFinishedAnswer(page, "It answers now.");
    assert.equal(await alert.isVisible(), false, "the alert outlived a good answer");
  });

  test("refuses calls from a page on an unlisted site", async () => {
    const other = await openPage(`${refusedSite.origin}/`);
    const asked = llm.requests.length;
    const outcome = await other.evaluate(async (service) => {
      const attempt = (url, init) => fetch(service + url, init).then(
        (r) => `read, status ${r.status}`, () => "refused");
      const body = JSON.stringify({ session_id: "from-elsewhere", question: "hi" });
      return {
        preflighted: await attempt("/api/v1/pendrava/ask/stream",
          { method: "POST", headers: { "Content-Type": "application/json" }, body }),
        simple: await attempt("/api/v1/pendrava/ask",
          { method: "POST", headers: { "Content-Type": "text/plain" }, body }),
        history: await attempt("/api/v1/pendrava/sessions/from-elsewhere/messages"),
      };
    }, open.origin);
    assert.deepEqual(outcome, { preflighted: "refused", simple: "refused", history: "refused" });
    assert.equal(llm.requests.length, asked, "a refused request reached the model");

    const direct = await fetch(`${open.origin}${STREAM}`, {
      method: "POST", headers: { Origin: refusedSite.origin, "Content-Type": "application/json" },
      body: JSON.stringify({ session_id: "from-elsewhere", question: "hi" }),
    });
    assert.equal(direct.status, 403);
    assert.equal(direct.headers.get("access-control-allow-origin"), null);
    // A browser hides any answer without the CORS header, so only a direct
    // call shows whether the history route itself refused.
    const peek = await fetch(`${open.origin}/api/v1/pendrava/sessions/from-elsewhere/messages`,
      { headers: { Origin: refusedSite.origin, "Sec-Fetch-Site": "cross-site" } });
    assert.equal(peek.status, 403);
    const stored = await fetch(`${open.origin}/api/v1/pendrava/sessions/from-elsewhere/messages`);
    assert.deepEqual((await stored.json()).messages, [], "a refused ask was stored");

    // A link from that site to the page is a plain navigation: never refused.
    await other.evaluate((href) => {
      const a = document.createElement("a");
      a.href = href;
      a.textContent = "Study with Noven";
      document.body.append(a);
    }, `${open.origin}/`);
    await Promise.all([other.waitForURL(`${open.origin}/`), other.click("text=Study with Noven")]);
    await other.locator("#composer").waitFor();
    await other.close();
  });

  test("answers a listed site's calls, preflight and all", async () => {
    const other = await openPage(`${listedSite.origin}/`);
    llm.reply("Hello from ", "the listed site.");
    const result = await other.evaluate(async (url) => {
      const r = await fetch(url, { method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ session_id: "listed-site", question: "hi" }) });
      return { status: r.status, text: await r.text() };
    }, `${open.origin}${STREAM}`);
    assert.equal(result.status, 200);
    assert.match(result.text, /event: done/);
    assert.match(result.text, /the listed site\./);
    assert.deepEqual(other.problems, []);
    await other.close();
  });

  test("asks for the token once when the service needs one", async () => {
    const tokenPage = await openPage(`${guarded.origin}/`);
    assert.doesNotMatch(await (await fetch(`${guarded.origin}/`)).text(), new RegExp(TOKEN));
    llm.reply("Tokens ", "work.");
    await ask(tokenPage, "Do I need a token?");
    await tokenPage.locator("#token-dialog").waitFor({ state: "visible" });
    await tokenPage.locator("#token-input").fill(TOKEN);
    await tokenPage.locator("#token-input").press("Enter");
    await waitForFinishedAnswer(tokenPage, "Tokens work.");
    assert.equal(await tokenPage.evaluate(() => sessionStorage.getItem("noven.token")), TOKEN);

    await tokenPage.reload();
    await waitForFinishedAnswer(tokenPage, "Tokens work.");
    assert.equal(await tokenPage.locator("#token-dialog").isVisible(), false,
      "the token was asked for again after a reload");
    const without = await fetch(`${guarded.origin}/api/v1/pendrava/sessions/x/messages`);
    assert.equal(without.status, 401);
    await tokenPage.close();
  });
});
