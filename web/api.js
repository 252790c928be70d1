// Talks to the service: the streamed ask and a session's history. Every
// failure comes back as an ApiError whose `kind` the page turns into words.

const TOKEN_KEY = "noven.token";
const API = "/api/v1/pendrava";

// Kinds of failure: "network", "unauthorized", "forbidden", "invalid",
// "too_large", "internal", "upstream", "timeout", "cut_off", "unexpected".
export class ApiError extends Error {
  constructor(kind, message, status = 0) {
    super(message);
    this.kind = kind;
    this.status = status;
  }
}

// The token lives in this tab's session storage only: never in the page.
export function savedToken() {
  return sessionStorage.getItem(TOKEN_KEY) || "";
}

export function saveToken(token) {
  if (token) sessionStorage.setItem(TOKEN_KEY, token);
  else sessionStorage.removeItem(TOKEN_KEY);
}

function headers(extra = {}) {
  const token = savedToken();
  return token ? { ...extra, Authorization: `Bearer ${token}` } : extra;
}

const KIND_BY_STATUS = { 400: "invalid", 401: "unauthorized", 403: "forbidden", 413: "too_large",
  500: "internal", 502: "upstream", 504: "timeout" };
const KIND_BY_CODE = { invalid_request: "invalid", payload_too_large: "too_large",
  internal_error: "internal", upstream_error: "upstream", llm_timeout: "timeout" };

// The service's JSON error bodies carry "message" (or, for invalid fields,
// "error"); anything else is described by its status alone.
async function errorFrom(response) {
  let detail = "";
  try {
    const body = await response.json();
    detail = body.message || body.error || "";
  } catch {
    // Not JSON: the status says enough.
  }
  const kind = KIND_BY_STATUS[response.status] ||
      (response.status >= 500 ? "internal" : "unexpected");
  return new ApiError(kind, detail, response.status);
}

async function send(url, init) {
  try {
    return await fetch(url, init);
  } catch (err) {
    if (err.name === "AbortError") throw err;
    throw new ApiError("network", String(err.message || err));
  }
}

// Splits a text/event-stream into {event, data} records as bytes arrive.
async function* serverEvents(body) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = "";
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch (err) {
      if (err.name === "AbortError") throw err;
      throw new ApiError("cut_off", String(err.message || err));
    }
    if (chunk.done) return;
    buffer += chunk.value.replace(/\r\n?/g, "\n");
    let end;
    while ((end = buffer.indexOf("\n\n")) >= 0) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      const record = { event: "message", data: [] };
      for (const line of block.split("\n")) {
        if (line === "" || line.startsWith(":")) continue;  // keep-alive comments
        const colon = line.indexOf(":");
        const field = colon < 0 ? line : line.slice(0, colon);
        let value = colon < 0 ? "" : line.slice(colon + 1);
        if (value.startsWith(" ")) value = value.slice(1);
        if (field === "event") record.event = value;
        else if (field === "data") record.data.push(value);
      }
      if (record.data.length > 0) yield { event: record.event, data: record.data.join("\n") };
    }
  }
}

const SKILL_NAME = /^[A-Za-z0-9_-]+$/;

// The skills an ask may name: [{name, title, summary}], sorted by name.
// Entries the page could not send back as they are, are left out.
export async function loadSkills(signal) {
  const response = await send(`${API}/skills`, { headers: headers({ Accept: "application/json" }), signal });
  if (!response.ok) throw await errorFrom(response);
  let body;
  try {
    body = await response.json();
  } catch {
    throw new ApiError("unexpected", "the list of skills was not readable");
  }
  if (!Array.isArray(body?.skills)) throw new ApiError("unexpected", "the list of skills was not readable");
  return body.skills.filter((s) => typeof s?.name === "string" && SKILL_NAME.test(s.name)).map((s) => ({
    name: s.name,
    title: typeof s.title === "string" && s.title.trim() ? s.title.trim() : s.name.replace(/_/g, " "),
    summary: typeof s.summary === "string" ? s.summary.trim() : "",
  }));
}

// Asks and streams the answer: onDelta(text) for each piece as it arrives,
// onStatus(name) when the service says what it is doing before the answer
// ("compressing": it is condensing the session's notes). Resolves with the
// ask route's 200 body; rejects with an ApiError, or an AbortError when
// `signal` stops it.
// `skill` names the skill's prompt; without one the service uses its default.
export async function askStreaming({ sessionId, question, skill, onDelta, onStatus, signal }) {
  const response = await send(`${API}/ask/stream`, {
    method: "POST",
    headers: headers({ "Content-Type": "application/json", Accept: "text/event-stream" }),
    body: JSON.stringify(skill ? { session_id: sessionId, question, skill }
      : { session_id: sessionId, question }),
    signal,
  });
  const type = response.headers.get("Content-Type") || "";
  if (!response.ok || !type.startsWith("text/event-stream")) throw await errorFrom(response);

  const read = (data) => {
    try {
      return JSON.parse(data);
    } catch {
      throw new ApiError("unexpected", "the service sent an unreadable event");
    }
  };
  for await (const { event, data } of serverEvents(response.body)) {
    // Events this page does not know are for newer pages: skipped unread.
    if (event === "delta") onDelta(read(data).content || "");
    else if (event === "status") onStatus?.(read(data).status || "");
    else if (event === "done") return read(data);
    else if (event === "error") {
      const payload = read(data);
      throw new ApiError(KIND_BY_CODE[payload.error_code] || "unexpected", payload.message || "");
    }
  }
  throw new ApiError("cut_off", "the answer stopped before it was complete");
}

// Removes the session and everything stored for it from the service. The
// route exists only where the service asks for a token.
export async function deleteSession(sessionId) {
  const url = `${API}/sessions/${encodeURIComponent(sessionId)}`;
  const response = await send(url, { method: "DELETE", headers: headers() });
  if (!response.ok) throw await errorFrom(response);
}

const PAGE = 1000;

// Only the session's notes (its summary), or null: one message is the
// smallest page the history route gives.
export async function loadSummary(sessionId, signal) {
  const url = `${API}/sessions/${encodeURIComponent(sessionId)}/messages?limit=1`;
  const response = await send(url, { headers: headers({ Accept: "application/json" }), signal });
  if (!response.ok) throw await errorFrom(response);
  try {
    return (await response.json()).summary || null;
  } catch {
    throw new ApiError("unexpected", "the history was not readable");
  }
}

// The whole stored conversation: {summary, messages}, fetched a page at a time.
export async function loadHistory(sessionId, signal) {
  const messages = [];
  let summary = null;
  let after = 0;
  for (;;) {
    const query = new URLSearchParams({ limit: String(PAGE) });
    if (after > 0) query.set("after_id", String(after));
    const url = `${API}/sessions/${encodeURIComponent(sessionId)}/messages?${query}`;
    const response = await send(url, { headers: headers({ Accept: "application/json" }), signal });
    if (!response.ok) throw await errorFrom(response);
    let body;
    try {
      body = await response.json();
    } catch {
      throw new ApiError("unexpected", "the history was not readable");
    }
    if (summary === null) summary = body.summary || null;
    messages.push(...body.messages);
    if (body.messages.length < PAGE) return { summary, messages };
    after = body.messages[body.messages.length - 1].id;
  }
}
