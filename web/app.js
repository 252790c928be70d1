// The learners' page: sessions kept in the browser, questions asked with the
// answer streamed in, and the stored conversation shown again on return.
import { ApiError, askStreaming, loadHistory, saveToken, savedToken } from "./api.js";
import { renderMarkdown } from "./markdown.js";
import {
  currentSession, forgetSession, isSessionId, listSessions, newSessionId, setCurrentSession,
  touchSession,
} from "./sessions.js";

const $ = (id) => document.getElementById(id);
const ui = {
  conversation: $("conversation"), empty: $("empty"), notes: $("notes"),
  notesBody: $("notes-body"), alert: $("alert"), alertText: $("alert-text"),
  alertAction: $("alert-action"), composer: $("composer"), question: $("question"),
  send: $("send"), sessionList: $("session-list"), noSessions: $("no-sessions"),
  sidebar: $("sidebar"), sessionsToggle: $("sessions-toggle"), newSession: $("new-session"),
  openSession: $("open-session"), openSessionId: $("open-session-id"),
  tokenDialog: $("token-dialog"), tokenForm: $("token-form"), tokenInput: $("token-input"),
  tokenCancel: $("token-cancel"),
};

const state = { sessionId: "", busy: false, history: null };

// ---- words for failures -------------------------------------------------

function describe(err) {
  if (!(err instanceof ApiError)) return "Something went wrong in this page. Reload and try again.";
  const detail = err.message ? ` (${err.message})` : "";
  switch (err.kind) {
    case "network":
      return "Noven can't be reached. Check your connection, then try again.";
    case "unauthorized":
      return "This service needs an access token.";
    case "forbidden":
      return "This service does not accept requests from this page's address.";
    case "invalid":
      return `The service could not take that request${detail}.`;
    case "too_large":
      return "That question is too long. Try a shorter one.";
    case "internal":
      return `Noven had a problem on its side${detail}. Try again in a moment.`;
    case "upstream":
      return "The language model did not answer properly. Try again in a moment.";
    case "timeout":
      return "The language model took too long to answer. Try again, perhaps with a shorter question.";
    case "cut_off":
      return "The answer was cut off before it was complete. Try asking again.";
    default:
      return `Unexpected answer from the service${err.status ? ` (HTTP ${err.status})` : ""}.`;
  }
}

function showAlert(text, action) {
  ui.alertText.textContent = text;
  ui.alert.hidden = false;
  ui.alertAction.hidden = !action;
  if (action) {
    ui.alertAction.textContent = action.label;
    ui.alertAction.onclick = action.run;
  }
}

function clearAlert() {
  ui.alert.hidden = true;
  ui.alertAction.onclick = null;
}

// ---- the access token ---------------------------------------------------

// Asks for the token; resolves true once one is saved.
function askForToken() {
  return new Promise((resolve) => {
    ui.tokenInput.value = "";
    const done = (ok) => {
      ui.tokenForm.onsubmit = null;
      ui.tokenCancel.onclick = null;
      ui.tokenDialog.onclose = null;
      if (ui.tokenDialog.open) ui.tokenDialog.close();
      resolve(ok);
    };
    ui.tokenForm.onsubmit = (event) => {
      event.preventDefault();
      const token = ui.tokenInput.value.trim();
      if (!token) return;
      saveToken(token);
      done(true);
    };
    ui.tokenCancel.onclick = () => done(false);
    ui.tokenDialog.onclose = () => done(false);
    ui.tokenDialog.showModal();
    ui.tokenInput.focus();
  });
}

// Runs `call`; on 401 forgets the token, asks for one and runs it again.
async function withToken(call) {
  for (;;) {
    try {
      return await call();
    } catch (err) {
      if (!(err instanceof ApiError) || err.kind !== "unauthorized") throw err;
      if (savedToken()) saveToken("");
      if (!(await askForToken())) throw err;
    }
  }
}

// ---- the conversation ---------------------------------------------------

function messageElement(role) {
  const item = document.createElement("li");
  item.className = `message ${role}`;
  const who = document.createElement("p");
  who.className = "who";
  who.textContent = role === "user" ? "You" : "Noven";
  const body = document.createElement("div");
  body.className = role === "user" ? "body plain" : "body markdown";
  item.append(who, body);
  ui.conversation.append(item);
  ui.empty.hidden = true;
  return body;
}

function showMessage(role, content) {
  const body = messageElement(role);
  if (role === "user") body.textContent = content;
  else body.replaceChildren(renderMarkdown(content));
  return body;
}

function showNotes(summary) {
  const text = summary && summary.text ? summary.text : "";
  ui.notes.hidden = text === "";
  ui.notesBody.replaceChildren(text ? renderMarkdown(text) : "");
}

function scrollToEnd() {
  ui.conversation.lastElementChild?.scrollIntoView({ block: "end", behavior: "smooth" });
}

function resetConversation() {
  ui.conversation.replaceChildren();
  ui.empty.hidden = false;
  showNotes(null);
  clearAlert();
}

async function showHistory(sessionId) {
  resetConversation();
  if (!listSessions().some((s) => s.id === sessionId)) return;
  ui.conversation.setAttribute("aria-busy", "true");
  try {
    const history = await withToken(() => loadHistory(sessionId));
    if (state.sessionId !== sessionId) return;
    showNotes(history.summary);
    for (const m of history.messages) showMessage(m.role === "user" ? "user" : "assistant", m.content);
    scrollToEnd();
  } catch (err) {
    if (state.sessionId !== sessionId) return;
    showAlert(`The earlier conversation could not be loaded. ${describe(err)}`, {
      label: "Try again",
      run: () => showHistory(sessionId),
    });
  } finally {
    ui.conversation.removeAttribute("aria-busy");
  }
}

// Renders at most once a frame however fast the pieces come.
function streamingRenderer(body) {
  let text = "";
  let pending = false;
  const paint = () => {
    pending = false;
    body.replaceChildren(renderMarkdown(text));
  };
  return {
    add(piece) {
      text += piece;
      if (!pending) {
        pending = true;
        requestAnimationFrame(paint);
      }
    },
    finish(final) {
      text = final;
      paint();
    },
    get text() {
      return text;
    },
  };
}

function setBusy(busy) {
  state.busy = busy;
  ui.send.disabled = busy;
  ui.send.textContent = busy ? "Answering…" : "Send";
  ui.composer.setAttribute("aria-busy", String(busy));
}

async function ask(question) {
  const sessionId = state.sessionId;
  clearAlert();
  setBusy(true);
  const asked = showMessage("user", question);
  const item = messageElement("assistant");
  item.parentElement.classList.add("streaming");
  const answer = streamingRenderer(item);
  scrollToEnd();
  try {
    const done = await withToken(() => askStreaming({
      sessionId, question, onDelta: (piece) => answer.add(piece),
    }));
    answer.finish(done.answer ?? answer.text);
    touchSession(sessionId, question);
    renderSessions();
  } catch (err) {
    // Nothing is stored for a failed ask: with no answer shown either, the
    // question goes back to the box to be sent again.
    item.parentElement.classList.add("failed");
    if (!answer.text) {
      item.parentElement.remove();
      asked.parentElement.remove();
      ui.empty.hidden = ui.conversation.childElementCount > 0;
      ui.question.value = ui.question.value || question;
    }
    showAlert(describe(err), err.kind === "unauthorized" ? {
      label: "Enter token", run: () => askForToken(),
    } : null);
  } finally {
    item.parentElement?.classList.remove("streaming");
    setBusy(false);
    scrollToEnd();
    ui.question.focus();
  }
}

// ---- sessions -----------------------------------------------------------

function renderSessions() {
  const sessions = listSessions();
  ui.noSessions.hidden = sessions.length > 0;
  ui.sessionList.replaceChildren(...sessions.map((s) => {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "session";
    button.textContent = s.title || s.id;
    button.title = s.id;
    if (s.id === state.sessionId) button.setAttribute("aria-current", "true");
    button.onclick = () => openSession(s.id);
    // Forgetting only drops the session from this browser's list; what the
    // service stored stays, and the id opens it again.
    const forget = document.createElement("button");
    forget.type = "button";
    forget.className = "forget";
    forget.textContent = "×";
    forget.title = "Forget this session in this browser";
    forget.setAttribute("aria-label", `Forget “${s.title || s.id}” in this browser`);
    forget.onclick = () => {
      if (state.busy) return;
      forgetSession(s.id);
      if (s.id === state.sessionId) startSession();
      else renderSessions();
    };
    item.append(button, forget);
    return item;
  }));
}

function closeSidebar() {
  ui.sidebar.classList.remove("open");
  ui.sessionsToggle.setAttribute("aria-expanded", "false");
}

function openSession(id, { known = true } = {}) {
  if (state.busy) return;
  state.sessionId = id;
  setCurrentSession(id);
  if (!known) touchSession(id, "");
  renderSessions();
  closeSidebar();
  showHistory(id);
  ui.question.focus();
}

function startSession() {
  if (state.busy) return;
  state.sessionId = newSessionId();
  setCurrentSession(state.sessionId);
  resetConversation();
  renderSessions();
  closeSidebar();
  ui.question.focus();
}

// ---- wiring -------------------------------------------------------------

function submitQuestion() {
  const question = ui.question.value.trim();
  if (!question || state.busy) return;
  ui.question.value = "";
  ask(question);
}

ui.composer.addEventListener("submit", (event) => {
  event.preventDefault();
  submitQuestion();
});

ui.question.addEventListener("keydown", (event) => {
  if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    submitQuestion();
  }
});

ui.newSession.addEventListener("click", startSession);

ui.sessionsToggle.addEventListener("click", () => {
  const open = ui.sidebar.classList.toggle("open");
  ui.sessionsToggle.setAttribute("aria-expanded", String(open));
  if (open) ui.sidebar.querySelector("button, input")?.focus();
});

ui.openSession.addEventListener("submit", (event) => {
  event.preventDefault();
  const id = ui.openSessionId.value.trim();
  if (!isSessionId(id)) return;
  ui.openSessionId.value = "";
  openSession(id, { known: false });
});

document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && ui.sidebar.classList.contains("open")) {
    closeSidebar();
    ui.sessionsToggle.focus();
  }
});

const remembered = currentSession();
if (remembered) {
  openSession(remembered);
} else {
  startSession();
}
