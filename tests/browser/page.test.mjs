// The learners' page in a real browser: Debian's Chromium, driven by
// playwright-core, against the real service binary and a scripted model.
//
// Environment: NOVEN_BINARY (the service), NOVEN_SOURCE_DIR (the repository,
// for prompts/, web/ and node_modules/), NOVEN_ARTIFACT_DIR (where the
// screenshots go), NOVEN_CHROMIUM (default /usr/bin/chromium).
//
// Each state a learner meets is screenshotted and checked with axe-core,
// which must find no serious or critical accessibility fault.
// Exits with 77 (skipped) when the service has no streamed ask route.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { createRequire } from "node:module";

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
const AXE_SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const SKIPPED = 77;

for (const [what, file] of [["the service binary", BINARY], ["Chromium", CHROMIUM],
  ["marked (run scripts/install-web)", path.join(SOURCE_DIR, "node_modules/marked/lib/marked.esm.js")],
  ["the page's library bundle (run scripts/install-web)",
    path.join(SOURCE_DIR, "node_modules/noven-page-bundle/libs.js")]]) {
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
    viewport: { width: 1280, height: 900 },
    acceptDownloads: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  for (const service of [open, guarded]) {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: service.origin });
  }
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
  try {
    await page.waitForFunction(({ selector, expected }) => {
      const m = document.querySelector(selector);
      return m && !m.classList.contains("streaming") && m.textContent.includes(expected);
    }, { selector: lastAnswer, expected: text }, { timeout: 15000 });
  } catch (err) {
    // What the page showed instead is the first thing to know.
    const shown = `failed-waiting-${text.replace(/\W+/g, "-").slice(0, 40)}`;
    await page.screenshot({ path: path.join(ARTIFACTS, `${shown}.png`) }).catch(() => {});
    const last = await page.locator("#conversation").innerText().catch(() => "?");
    throw new Error(`no finished answer with "${text}" (see ${shown}.png); the conversation ends:\n` +
      `${last.slice(-300)}\nalert: ${await page.locator("#alert").textContent().catch(() => "?")}`,
    { cause: err });
  }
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
    for (const url of ["/vendor/marked.esm.js", "/vendor/purify.es.mjs", "/vendor/libs.js"]) {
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
    assert.equal(await page.locator("#session-list .session-title").textContent(), "What is recursion?");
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

// ---- a learner's journey at each size and in each colour scheme -----------

const SIZES = {
  desktop: { width: 1280, height: 900 },
  phone: { width: 390, height: 844 },
};

// Runs axe-core in the page (injected through the test's own channel, so
// the page's policy stays as strict as a learner has it) and fails on any
// serious or critical fault.
async function checkAccessibility(page, state) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
  const faults = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.impact} ${v.id}: ${v.help} at ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
  });
  assert.deepEqual(faults, [], `accessibility faults in "${state}"`);
}

async function shoot(page, name) {
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

// Where the last line of the newest answer is, against the question box
// and the window.
async function lastLine(page) {
  return page.evaluate(() => {
    const body = document.querySelector("#conversation .message.assistant:last-of-type .body");
    const line = body.lastElementChild || body;
    const r = line.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, box: document.getElementById("composer").getBoundingClientRect().top,
      text: line.textContent.slice(0, 60), height: window.innerHeight };
  });
}

async function assertLastLineVisible(page, when) {
  // Scrolling follows a painted frame: given a moment before judging.
  await page.waitForFunction(() => {
    const body = document.querySelector("#conversation .message.assistant:last-of-type .body");
    const r = (body?.lastElementChild || body)?.getBoundingClientRect();
    return r && r.top >= 0 && r.bottom <= document.getElementById("composer").getBoundingClientRect().top + 1;
  }, null, { timeout: 3000 }).catch(() => {});
  const at = await lastLine(page);
  assert.ok(at.bottom <= at.box + 1 && at.top >= 0,
    `${when}: the answer's last line ("${at.text}") spans ${at.top}–${at.bottom}px, ` +
    `the question box starts at ${at.box}px`);
}

async function assertNoSidewaysScroll(page, when) {
  const { scrollWidth, innerWidth } = await page.evaluate(() => ({
    scrollWidth: document.scrollingElement.scrollWidth, innerWidth: window.innerWidth }));
  assert.ok(scrollWidth <= innerWidth, `${when}: the page is ${scrollWidth}px wide in a ${innerWidth}px window`);
}

async function assertInView(page, selector, when) {
  const box = await page.locator(selector).boundingBox();
  const height = await page.evaluate(() => window.innerHeight);
  assert.ok(box && box.y >= 0 && box.y + box.height <= height,
    `${when}: ${selector} is at ${JSON.stringify(box)} in a ${height}px window`);
}

async function storedMessages(service, sessionId, token) {
  const r = await fetch(`${service.origin}/api/v1/pendrava/sessions/${sessionId}/messages?limit=1000`,
    { headers: token ? { Authorization: `Bearer ${token}` } : {} });
  assert.equal(r.status, 200);
  return r.json();
}

const CODE = "def fact(n):\n    return 1 if n == 0 else n * fact(n - 1)";
const STEPS = Array.from({ length: 30 }, (_, i) => `Step ${i + 1}: look at a smaller case first.`).join("\n\n");
const LONG_TITLE = "How does recursion unwind the call stack when a very deeply nested function finally returns its value";

for (const [size, viewport] of Object.entries(SIZES)) {
  for (const scheme of ["light", "dark"]) {
    const name = `${size}-${scheme}`;
    test(`a learner's journey, ${size} ${scheme}`, async () => {
      const page = await openPage(`${open.origin}/`);
      await page.setViewportSize(viewport);
      await page.emulateMedia({ colorScheme: scheme });
      await page.locator("#new-session").click();
      await checkAccessibility(page, `${name} empty`);
      await shoot(page, `${name}-1-empty`);

      // A long answer streams in two halves; the view follows the first,
      // lets the learner read above during the second, and comes back.
      const half = gate();
      const rest = gate();
      llm.reply("Let us think.\n\n", STEPS, "\n\n", half.promise.then(() => `${STEPS}\n\n`),
        rest.promise.then(() => `Here it is:\n\n\`\`\`python\n${CODE}\n\`\`\`\n\n` +
          "Energy is $E = mc^2$, while `$HOME`, $1 and prices of $5 or $10 stay as they are.\n\n" +
          "$$\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}$$\n\n" +
          "| case | result |\n|---|---|\n| fact(0) | 1 |\n\n- [x] read\n- [ ] try\n\n" +
          "**Your turn:** what is the base case here?"));
      await ask(page, LONG_TITLE);
      await page.waitForFunction(() => /Step 30/.test(document.querySelector(
        "#conversation .message.streaming")?.textContent ?? ""));
      await page.locator("#conversation .working").waitFor();
      assert.equal(await page.locator("#stop").isVisible(), true, "no Stop button while answering");
      await assertLastLineVisible(page, `${name}, streaming`);
      await checkAccessibility(page, `${name} streaming`);
      await shoot(page, `${name}-2-streaming`);

      await page.evaluate(() => window.scrollTo({ top: 0, behavior: "instant" }));
      half.open();
      await page.waitForFunction(() => document.querySelector("#conversation .message.streaming")
        ?.textContent.split("Step 30").length === 3);
      assert.equal(await page.evaluate(() => window.scrollY), 0, "the view pulled a reading learner down");
      await page.locator("#jump").click();
      await assertLastLineVisible(page, `${name}, after jump to latest`);
      rest.open();
      await waitForFinishedAnswer(page, "what is the base case here?");
      await assertLastLineVisible(page, `${name}, finished`);
      assert.equal(await page.locator("#stop").isVisible(), false);

      // Highlighted code that copies as it reads; maths set as MathML with
      // no TeX showing; dollar signs that are not maths left alone.
      const answer = page.locator(lastAnswer);
      assert.ok(await answer.locator("pre code .hljs-keyword").count() > 0, "the code is not highlighted");
      if (size === "phone") {
        assert.equal(await answer.locator(".code-block pre").getAttribute("tabindex"), "0",
          "a code block that scrolls sideways cannot be reached by keyboard");
      }
      await answer.locator(".code-block .copy").click();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), CODE);
      assert.equal(await answer.locator("math").count(), 2, "the formulas are not MathML");
      const shown = await answer.innerText();
      for (const source of ["mc^2", "\\sum", "\\frac", "$$", "$E"]) {
        assert.ok(!shown.includes(source), `the TeX source ${source} shows as text`);
      }
      assert.match(shown, /\$HOME/);
      assert.match(shown, /\$1 and prices of \$5 or \$10 stay/);
      assert.equal(await answer.locator('input[type="checkbox"][aria-label]').count(), 2,
        "task-list boxes have no label");
      const box = await answer.locator('input[type="checkbox"]').first().boundingBox();
      assert.ok(box.width < 40, `a task-list box is ${box.width}px wide`);
      await checkAccessibility(page, `${name} answered`);
      await shoot(page, `${name}-3-answered`);

      await page.reload();
      await waitForFinishedAnswer(page, "what is the base case here?");
      await assertLastLineVisible(page, `${name}, after a reload`);

      // A failing model: the words and "Try again" are in view, and it works.
      llm.fail(500);
      await ask(page, "Will it fail?");
      await page.locator("#alert").waitFor({ state: "visible" });
      await assertInView(page, "#alert", `${name}, failed ask`);
      await checkAccessibility(page, `${name} failed`);
      await shoot(page, `${name}-4-failed`);
      llm.reply("It works on the second try.");
      await page.locator("#alert-action", { hasText: "Try again" }).click();
      await waitForFinishedAnswer(page, "It works on the second try.");
      assert.equal(await page.locator("#alert").isVisible(), false);
      assert.equal(await page.inputValue("#question"), "", "the retried question stayed in the box");

      // Stop: nothing is stored, what arrived stays marked, also after a reload.
      const held = gate();
      llm.reply("A partial ", "answer that ", held.promise.then(() => "never ends."));
      const abandoned = llm.abandoned;
      await ask(page, "Stop me please");
      await page.waitForFunction(() => /answer that/.test(document.querySelector(
        "#conversation .message.streaming")?.textContent ?? ""));
      await page.locator("#stop").click();
      await page.locator("#conversation .message.unsaved").waitFor();
      await waitUntil(() => llm.abandoned > abandoned, "the model call was not ended by Stop");
      held.open();
      const sessionId = await page.evaluate(() => localStorage.getItem("noven.current"));
      const stored = await storedMessages(open, sessionId);
      assert.ok(!stored.messages.some((m) => /Stop me please|partial/.test(m.content)),
        "a stopped ask was stored");
      await page.reload();
      const unsaved = page.locator("#conversation .message.unsaved");
      await unsaved.waitFor();
      assert.match(await unsaved.textContent(), /A partial answer that[\s\S]*not saved/);
      assert.equal(await unsaved.locator("button", { hasText: "Try again" }).count(), 1);
      await assertLastLineVisible(page, `${name}, reloaded after Stop`);
      await checkAccessibility(page, `${name} stopped`);
      await shoot(page, `${name}-5-stopped`);
      llm.reply("Now complete.");
      await unsaved.locator("button", { hasText: "Try again" }).click();
      await waitForFinishedAnswer(page, "Now complete.");
      assert.equal(await page.locator("#conversation .message.unsaved").count(), 0);

      // The session list: a long title ends in an ellipsis and leaves its
      // buttons in view; nothing widens the page.
      if (size === "phone") await page.locator("#sessions-toggle").click();
      const forget = page.locator("#session-list li").first().locator(".forget");
      const sidebar = await page.locator("#sidebar").boundingBox();
      const x = await forget.boundingBox();
      assert.ok(x && x.x >= sidebar.x && x.x + x.width <= Math.min(sidebar.x + sidebar.width, viewport.width),
        `${name}: the × button is at ${JSON.stringify(x)}, the list at ${JSON.stringify(sidebar)}`);
      await assertNoSidewaysScroll(page, `${name}, sessions open`);
      await checkAccessibility(page, `${name} sessions`);
      await shoot(page, `${name}-6-sessions`);
      assert.deepEqual(unexpectedProblems(page, 502), []);
      await page.close();
    });
  }
}

// What the page reported as broken, less the failed loads a test caused on
// purpose (the browser logs every error status it receives).
function unexpectedProblems(page, ...statuses) {
  return page.problems.filter((p) => !statuses.some((s) => p.includes(`status of ${s} `)));
}

async function waitUntil(condition, message) {
  for (let i = 0; i < 200 && !condition(); i++) await new Promise((r) => setTimeout(r, 25));
  assert.ok(condition(), message);
}

// ---- study notes, export, and what the stream may carry ------------------

async function askPlain(service, sessionId, question) {
  const r = await fetch(`${service.origin}/api/v1/pendrava/ask`, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ session_id: sessionId, question }),
  });
  assert.equal(r.status, 200, await r.text());
}

test("notes condensed during an ask appear at once and go into the export", async () => {
  // Ten long stored messages put the next ask over the context budget.
  const sessionId = "condensed-session";
  for (let i = 1; i <= 5; i++) {
    llm.reply(`Answer ${i}: ${"a long explanation. ".repeat(360)}`);
    await askPlain(open, sessionId, `Question ${i} about recursion`);
  }
  const page = await openPage(`${open.origin}/`);
  await page.locator("#open-session-id").fill(sessionId);
  await page.locator("#open-session-id").press("Enter");
  await page.waitForFunction(() => document.querySelectorAll("#conversation .message").length === 10);
  assert.equal(await page.locator("#notes").isVisible(), false);

  const condensing = gate();
  llm.reply(condensing.promise.then(() => "**Recursion**: the learner asked where the base case goes."));
  llm.reply("With your notes ", "in mind: where does it stop?");
  await ask(page, "And the stack?");
  await page.locator("#conversation .working", { hasText: "Condensing notes" }).waitFor();
  // A long wait says how long it has been.
  await page.locator("#conversation .working .elapsed", { hasText: /\d+ s/ }).waitFor();
  await shoot(page, "notes-1-condensing");
  condensing.open();
  await waitForFinishedAnswer(page, "where does it stop?");
  await page.locator("#notes", { hasText: "the learner asked where the base case goes" }).waitFor();
  assert.match(await page.locator("#notes-button").textContent(), /updated/);
  await page.waitForFunction(() => /notes updated/i.test(document.getElementById("announcer").textContent));

  await page.locator("#notes-button").click();
  await assertInView(page, "#notes-title", "the notes after the Notes button");
  await checkAccessibility(page, "notes");
  await shoot(page, "notes-2-shown");

  const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#export").click()]);
  const exported = fs.readFileSync(await download.path(), "utf8");
  const notesAt = exported.indexOf("the learner asked where the base case goes");
  const talkAt = exported.indexOf("## Conversation");
  assert.ok(notesAt > 0 && talkAt > notesAt, `the export lacks the notes before the conversation:\n${exported.slice(0, 400)}`);
  for (const part of ["### You\n\nQuestion 1 about recursion", "### You\n\nAnd the stack?",
    "### Noven\n\nWith your notes in mind: where does it stop?"]) {
    assert.ok(exported.includes(part), `the export lacks ${JSON.stringify(part)}`);
  }
  assert.deepEqual(page.problems, []);
  await page.close();
});

// ---- the skill picker -------------------------------------------------------

// A line each skill's prompt has and the others lack: the system message
// the model gets shows which prompt the ask was given.
function promptLine(skill, line) {
  const prompt = fs.readFileSync(path.join(SOURCE_DIR, "prompts/skills", `${skill}.md`), "utf8");
  assert.ok(prompt.includes(line), `prompts/skills/${skill}.md no longer has the line the test looks for: ${line}`);
  return line;
}
const QUIZ_LINE = promptLine("quiz_me", "Never put two questions in one reply, and never give the answer away in the question.");
const LEARN_LINE = promptLine("code_learn", "**Clarify the goal.**");

function systemMessageOfLastAsk() {
  const first = llm.requests.at(-1)?.messages?.[0];
  assert.equal(first?.role, "system", `the model's first message is not the system prompt: ${JSON.stringify(first)?.slice(0, 200)}`);
  return first.content;
}

async function skillTags(page) {
  return page.$$eval("#conversation .message.user", (items) => items.map((m) =>
    m.querySelector(".who .skill-tag")?.textContent.replace(/^\s*asked with the skill\s*/, "") ?? ""));
}

async function exportText(page) {
  const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#export").click()]);
  return fs.readFileSync(await download.path(), "utf8");
}

test("asks with the skill picked for the session, and remembers it per session", async () => {
  const page = await openPage(`${open.origin}/`);
  await page.setViewportSize(SIZES.desktop);
  await page.locator("#new-session").click();
  const picker = page.locator("#skill");
  await picker.waitFor({ state: "visible" });
  assert.equal(await page.locator("label[for=skill]").innerText(), "Skill", "the picker has no visible label");
  const listed = (await (await fetch(`${open.origin}/api/v1/pendrava/skills`)).json()).skills;
  assert.deepEqual(await picker.locator("option").evaluateAll((os) => os.map((o) => [o.value, o.textContent])),
    listed.map((s) => [s.name, s.title]), "the picker does not list the service's skills by title");
  assert.equal(await picker.inputValue(), "code_learn", "a new session does not start at the default skill");
  const summary = async () => page.locator(`#${await picker.getAttribute("aria-describedby")}`).innerText();
  const summaryOf = (name) => listed.find((s) => s.name === name).summary;
  assert.equal(await summary(), summaryOf("code_learn"), "the default skill's summary is not its help text");
  await checkAccessibility(page, "skill picker");
  await shoot(page, "picker-1-default");

  await picker.selectOption("quiz_me");
  assert.equal(await summary(), summaryOf("quiz_me"), "the help text did not follow the picked skill");
  const quizSession = await page.evaluate(() => localStorage.getItem("noven.current"));
  llm.reply("Here is the first one: what does `fact(0)` return?");
  const sent = page.waitForRequest(`${open.origin}${STREAM}`);
  await ask(page, "Quiz me on recursion");
  assert.equal((await sent).postDataJSON().skill, "quiz_me", "the ask did not name the picked skill");
  await waitForFinishedAnswer(page, "what does fact(0) return?");
  assert.ok(systemMessageOfLastAsk().includes(QUIZ_LINE), "the model was not given the quiz_me prompt");
  assert.ok(!systemMessageOfLastAsk().includes(LEARN_LINE), "the model was given the default prompt as well");
  assert.deepEqual(await skillTags(page), ["Quiz me"], "the question does not show the skill it was asked with");
  await checkAccessibility(page, "question labelled with its skill");
  await shoot(page, "picker-2-quiz-asked");

  await page.reload();
  await waitForFinishedAnswer(page, "what does fact(0) return?");
  assert.equal(await picker.inputValue(), "quiz_me", "a reload lost the session's skill");
  assert.equal(await summary(), summaryOf("quiz_me"));
  assert.deepEqual(await skillTags(page), ["Quiz me"], "the question read back from the service lost its skill");
  assert.ok((await exportText(page)).includes(
    "### You\n\nQuiz me on recursion\n\n*Asked with the skill “Quiz me”.*\n"),
  "the export does not name the question's skill");

  // Another session starts at the default and asks with it.
  await page.locator("#new-session").click();
  assert.equal(await picker.inputValue(), "code_learn", "a new session took the last session's skill");
  assert.equal(await summary(), summaryOf("code_learn"));
  llm.reply("What should the program print?");
  await ask(page, "Help me write a loop");
  await waitForFinishedAnswer(page, "What should the program print?");
  assert.ok(systemMessageOfLastAsk().includes(LEARN_LINE), "the new session did not ask with the default skill");
  assert.ok(!systemMessageOfLastAsk().includes(QUIZ_LINE), "the new session asked with the other session's skill");
  assert.deepEqual(await skillTags(page), ["Learn to code"]);

  // Back in the first session its own skill is picked; a change applies to
  // the next question only, and each keeps its own label.
  await page.locator("#session-list .session", { hasText: "Quiz me on recursion" }).click();
  await waitForFinishedAnswer(page, "what does fact(0) return?");
  assert.equal(await picker.inputValue(), "quiz_me", "the session's skill was not picked again on return");
  await picker.selectOption("code_learn");
  llm.reply("Which input should we try first?");
  await ask(page, "Quiz me on recursion");
  await waitForFinishedAnswer(page, "Which input should we try first?");
  assert.ok(systemMessageOfLastAsk().includes(LEARN_LINE), "the changed skill was not sent");
  await page.reload();
  await waitForFinishedAnswer(page, "Which input should we try first?");
  assert.equal(await page.evaluate(() => localStorage.getItem("noven.current")), quizSession);
  assert.deepEqual(await skillTags(page), ["Quiz me", "Learn to code"],
    "the same question asked twice with different skills lost one of them");
  const exported = await exportText(page);
  const quizAt = exported.indexOf("*Asked with the skill “Quiz me”.*");
  const learnAt = exported.indexOf("*Asked with the skill “Learn to code”.*");
  assert.ok(quizAt > 0 && learnAt > quizAt, `the export names the wrong skills:\n${exported}`);

  // Phone, both colour schemes: the picker fits and nothing widens the page.
  await page.setViewportSize(SIZES.phone);
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await picker.selectOption("explain_simply");
    await assertInView(page, "#skill", `phone ${scheme}, the picker`);
    await assertInView(page, "#skill-summary", `phone ${scheme}, the skill's summary`);
    await assertNoSidewaysScroll(page, `phone ${scheme}, skill picker`);
    await checkAccessibility(page, `phone ${scheme} skill picker`);
    await shoot(page, `picker-3-phone-${scheme}`);
  }
  await page.setViewportSize(SIZES.desktop);
  await page.emulateMedia({ colorScheme: "dark" });
  await checkAccessibility(page, "desktop dark skill picker");
  await shoot(page, "picker-4-desktop-dark");
  await page.emulateMedia({ colorScheme: "light" });
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("hides the picker and names no skill when the service lists none", async () => {
  const page = await openPage(`${open.origin}/`);
  await page.route(`${open.origin}/api/v1/pendrava/skills`, (route) => route.fulfill({
    status: 404, contentType: "application/json", body: '{"status":"error"}' }));
  await page.reload();
  await page.locator("#new-session").click();
  await page.locator("#question").waitFor();
  assert.equal(await page.locator("#skill-picker").isVisible(), false, "the picker shows without a list of skills");
  llm.reply("Asked plainly.");
  const sent = page.waitForRequest(`${open.origin}${STREAM}`);
  await ask(page, "No skills here?");
  assert.equal("skill" in (await sent).postDataJSON(), false, "an ask named a skill the service did not list");
  await waitForFinishedAnswer(page, "Asked plainly.");
  assert.ok(systemMessageOfLastAsk().includes(LEARN_LINE), "the service's default skill was not used");
  assert.deepEqual(await skillTags(page), [""], "a question shows a skill the page could not know");
  await checkAccessibility(page, "no skills");
  await shoot(page, "picker-5-hidden");
  await page.unroute(`${open.origin}/api/v1/pendrava/skills`);
  assert.deepEqual(unexpectedProblems(page, 404), []);
  await page.close();
});

test("reads past unknown events, and keeps a cut-off answer as not saved", async () => {
  const page = await openPage(`${open.origin}/`);
  await page.locator("#new-session").click();
  const events = (...list) => list.map(([event, data]) => `event: ${event}\ndata: ${data}\n\n`).join("");
  await page.route(`${open.origin}${STREAM}`, (route) => route.fulfill({
    status: 200, contentType: "text/event-stream",
    body: events(["progress", "not json at all"], ["delta", '{"content":"Still "}'],
      ["delta", '{"content":"fine."}'], ["done", '{"status":"ok","session_id":"x","answer":"Still fine."}']),
  }));
  await ask(page, "Can you read a newer stream?");
  await waitForFinishedAnswer(page, "Still fine.");
  assert.equal(await page.locator("#alert").isVisible(), false, "an unknown event failed the ask");

  await page.unroute(`${open.origin}${STREAM}`);
  await page.route(`${open.origin}${STREAM}`, (route) => route.fulfill({
    status: 200, contentType: "text/event-stream", body: events(["delta", '{"content":"Half an ans"}']),
  }));
  await ask(page, "Will this be cut off?");
  await page.locator("#conversation .message.unsaved", { hasText: "Half an ans" }).waitFor();
  assert.match(await page.locator("#alert").textContent(), /cut off/);
  await page.unroute(`${open.origin}${STREAM}`);
  await page.reload();
  const kept = page.locator("#conversation .message.unsaved");
  await kept.waitFor();
  assert.match(await kept.textContent(), /Half an ans[\s\S]*not saved/i);
  assert.equal(await page.locator("#conversation .message.user", { hasText: "Will this be cut off?" }).count(), 1,
    "the cut-off question was not shown again after a reload");
  await page.close();
});

test("keeps a question asked or typed across a reload", async () => {
  const page = await openPage(`${open.origin}/`);
  await page.locator("#new-session").click();
  const held = gate();
  llm.reply("Thinking about ", held.promise.then(() => "it."));
  await ask(page, "Will this survive a reload?");
  await page.locator("#conversation .message.streaming").waitFor();
  await page.reload();
  held.open();
  const kept = page.locator("#conversation .message.user", { hasText: "Will this survive a reload?" });
  await kept.waitFor();
  assert.equal(await page.locator("#conversation .message.unsaved button", { hasText: "Try again" }).count(), 1);

  await page.locator("#question").fill("half a thought");
  await page.reload();
  await page.locator("#conversation .message.unsaved").waitFor();
  assert.equal(await page.inputValue("#question"), "half a thought", "the typed question was lost");
  await page.close();
});

test("shows reasoning folded and pasted code in a fixed font, folded when long", async () => {
  const page = await openPage(`${open.origin}/`);
  await page.locator("#new-session").click();
  await page.setViewportSize(SIZES.phone);
  const pasted = Array.from({ length: 20 }, (_, i) => `    total = total + values[${i}];`).join("\n");
  llm.reply("<think>The learner wants the loop explained.</think>\n\nWhat does `total` hold after one pass?");
  const empty = await page.locator("#question").boundingBox();
  await page.locator("#question").fill(`for (int i = 0; i < n; i++) {\n${pasted}\n}`);
  assert.ok((await page.locator("#question").boundingBox()).height > empty.height + 40,
    "the question box did not grow with its text");
  await page.locator("#send").click();
  await waitForFinishedAnswer(page, "after one pass?");

  const reasoning = page.locator(`${lastAnswer} details.reasoning`);
  assert.equal(await reasoning.locator("summary").textContent(), "Reasoning");
  assert.equal(await reasoning.evaluate((d) => d.open), false, "the reasoning is not folded");
  assert.doesNotMatch(await page.locator(lastAnswer).innerText(), /loop explained/);
  const sessionId = await page.evaluate(() => localStorage.getItem("noven.current"));
  assert.match((await storedMessages(open, sessionId)).messages.at(-1).content, /^<think>/,
    "the stored answer lost its reasoning");

  const code = page.locator("#conversation .message.user .code");
  assert.match(await code.evaluate((el) => getComputedStyle(el).fontFamily), /mono/i);
  const folded = await code.boundingBox();
  await page.locator("#conversation .fold-toggle", { hasText: "Show all 22 lines" }).click();
  assert.ok((await code.boundingBox()).height > folded.height + 40, "the long paste did not unfold");
  await assertNoSidewaysScroll(page, "phone, pasted code");
  await checkAccessibility(page, "pasted code");
  await shoot(page, "phone-pasted-code");
  await page.close();
});

test("forgets a session in this browser with undo, or deletes it with the token", async () => {
  const page = await openPage(`${open.origin}/`);
  await page.locator("#new-session").click();
  llm.reply("Noted.");
  await ask(page, "Forget me");
  await waitForFinishedAnswer(page, "Noted.");
  const listed = page.locator("#session-list li", { hasText: "Forget me" });
  await listed.locator(".forget").click();
  assert.equal(await listed.count(), 0);
  await page.locator("#undo-button").click();
  assert.equal(await listed.count(), 1, "undo did not bring the session back");

  await listed.locator("button", { hasText: "✎" }).click();
  await page.locator("#session-list input.rename").fill("Renamed session");
  await page.locator("#session-list input.rename").press("Enter");
  await page.locator("#session-search").fill("renamed");
  assert.deepEqual(await page.locator("#session-list .session-title").allTextContents(), ["Renamed session"]);
  await page.locator("#session-search").fill("nothing like it");
  assert.equal(await page.locator("#session-list li").count(), 0);
  await page.close();

  const guardedPage = await openPage(`${guarded.origin}/`);
  // A fresh start: the session an earlier test left open would ask for the
  // token before this test does.
  await guardedPage.evaluate(() => localStorage.clear());
  await guardedPage.reload();
  llm.reply("Kept until deleted.");
  await ask(guardedPage, "Delete me later");
  await guardedPage.locator("#token-input").fill("not-the-token");
  await guardedPage.locator("#token-input").press("Enter");
  await guardedPage.locator("#token-refused").waitFor({ state: "visible" });
  await checkAccessibility(guardedPage, "token refused");
  await shoot(guardedPage, "token-refused");
  await guardedPage.locator("#token-input").fill(TOKEN);
  await guardedPage.locator("#token-input").press("Enter");
  await waitForFinishedAnswer(guardedPage, "Kept until deleted.");
  const sessionId = await guardedPage.evaluate(() => localStorage.getItem("noven.current"));
  assert.equal((await storedMessages(guarded, sessionId, TOKEN)).messages.length, 2);

  await guardedPage.locator("#session-list li", { hasText: "Delete me later" }).locator(".forget").click();
  await guardedPage.locator("#confirm-dialog").waitFor({ state: "visible" });
  await checkAccessibility(guardedPage, "confirm delete");
  await shoot(guardedPage, "confirm-delete");
  await guardedPage.locator("#confirm-dialog button", { hasText: "Delete for good" }).click();
  await guardedPage.waitForFunction(() => document.querySelectorAll("#session-list li").length === 0);
  assert.deepEqual((await storedMessages(guarded, sessionId, TOKEN)).messages, [],
    "the service still holds the deleted session");
  assert.deepEqual(unexpectedProblems(guardedPage, 401), []);
  await guardedPage.close();
});

test("every log line the services wrote reads back as logfmt", () => {
  for (const service of [open, guarded]) assert.deepEqual(service.logProblems(), []);
});
