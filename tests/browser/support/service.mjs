// Runs the real service binary for the browser test: a fresh working
// directory with the repository's prompts/ and web/ copied in and its
// node_modules/ linked, a free loopback port, and the environment given.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function prepareWorkdir(sourceDir) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "noven-browser-"));
  fs.cpSync(path.join(sourceDir, "prompts"), path.join(dir, "prompts"), { recursive: true });
  fs.cpSync(path.join(sourceDir, "web"), path.join(dir, "web"), { recursive: true });
  fs.symlinkSync(path.join(sourceDir, "node_modules"), path.join(dir, "node_modules"));
  return dir;
}

export class Service {
  #child;
  #output = "";
  #errors = "";

  constructor({ binary, workdir, env }) {
    this.binary = binary;
    this.workdir = workdir;
    this.env = env;
  }

  async start() {
    this.port = await freePort();
    this.origin = `http://127.0.0.1:${this.port}`;
    this.#child = spawn(this.binary, ["-addr", `127.0.0.1:${this.port}`], {
      cwd: this.workdir,
      env: this.env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.#child.stdout.on("data", (d) => { this.#output += d; });
    this.#child.stderr.on("data", (d) => { this.#output += d; this.#errors += d; });
    const exited = new Promise((resolve) => this.#child.once("exit", resolve));

    // Bounded by the attempts, not by a clock reading.
    for (let attempt = 0; attempt < 200; attempt++) {
      const up = await Promise.race([
        fetch(`${this.origin}/healthz`).then((r) => r.ok, () => false),
        exited.then(() => "exited"),
      ]);
      if (up === "exited") throw new Error(`the service exited at start:\n${this.#output}`);
      if (up) return this;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error(`the service did not answer /healthz:\n${this.#output}`);
  }

  get output() {
    return this.#output;
  }

  // The log lines on standard error that a strict logfmt reader refuses,
  // as the checker that NOVEN_TEST_LOG_CHECKER names reports them; none when
  // no checker is named (the test run by hand).
  logProblems() {
    const checker = process.env.NOVEN_TEST_LOG_CHECKER;
    if (!checker) return [];
    const run = spawnSync(checker, { input: this.#errors, encoding: "utf8" });
    if (run.error) throw run.error;
    return run.status === 0 ? [] : run.stdout.split("\n").filter((line) => line !== "");
  }

  async stop() {
    if (!this.#child || this.#child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.#child.once("exit", resolve));
    this.#child.kill("SIGKILL");
    await exited;
  }
}
