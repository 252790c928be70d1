// The learners' page: sessions kept in the browser, questions asked with the
// answer streamed in under the skill the learner picked, and the stored
// conversation shown again on return.
import {
  ApiError, askStreaming, deleteSession, loadHistory, loadSkills, loadSummary, saveToken, savedToken,
} from "./api.js";
import { markScrollable, renderAnswer, renderMarkdown } from "./markdown.js";
import {
  currentSession, draft, forgetSession, isSessionId, listSessions, newSessionId, pendingAsk,
  rememberAsked, renameSession, restoreSession, saveDraft, savePendingAsk, saveSessionSkill,
  sessionSkill, setCurrentSession, skillsOfMessages, touchSession,
} from "./sessions.js";

const $ = (id) => document.getElementById(id);
const ui = {
  conversation: $("conversation"), empty: $("empty"), notes: $("notes"),
  notesBody: $("notes-body"), notesDetails: $("notes-details"), notesFresh: $("notes-fresh"),
  notesButton: $("notes-button"), alert: $("alert"), alertText: $("alert-text"),
  alertAction: $("alert-action"), composer: $("composer"), question: $("question"),
  send: $("send"), stop: $("stop"), jump: $("jump"), announcer: $("announcer"),
  sessionList: $("session-list"), noSessions: $("no-sessions"), search: $("session-search"),
  undo: $("undo"), undoText: $("undo-text"), undoButton: $("undo-button"), exportButton: $("export"),
  sidebar: $("sidebar"), sessionsToggle: $("sessions-toggle"), newSession: $("new-session"),
  openSession: $("open-session"), openSessionId: $("open-session-id"),
  tokenDialog: $("token-dialog"), tokenForm: $("token-form"), tokenInput: $("token-input"),
  tokenCancel: $("token-cancel"), tokenRefused: $("token-refused"),
  confirmDialog: $("confirm-dialog"), confirmText: $("confirm-text"),
  skillPicker: $("skill-picker"), skill: $("skill"), skillSummary: $("skill-summary"),
};

const state = { sessionId: "", busy: false, controller: null, following: true };

// ---- words for failures -------------------------------------------------

function describe(err) {
  if (err?.name === "AbortError") return "You stopped the answer. Nothing was saved.";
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

// Short words for screen readers; the streamed text itself is not read out
// piece by piece.
function announce(text) {
  ui.announcer.textContent = "";
  requestAnimationFrame(() => {
    ui.announcer.textContent = text;
  });
}

// ---- the access token ---------------------------------------------------

// Asks for the token; resolves true once one is saved. `refused` says the
// last one was not accepted, so that the same dialog does not just return.
function askForToken(refused = false) {
  return new Promise((resolve) => {
    ui.tokenInput.value = "";
    ui.tokenRefused.hidden = !refused;
    if (refused) ui.tokenInput.setAttribute("aria-describedby", "token-refused");
    else ui.tokenInput.removeAttribute("aria-describedby");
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
      const refused = savedToken() !== "";
      if (refused) saveToken("");
      if (!(await askForToken(refused))) throw err;
      renderSessions();
      // The list of skills needs the token too: with it, the ask sent
      // again can carry the session's skill.
      if (!skills.live) await refreshSkills();
    }
  }
}

// ---- the skill picker ---------------------------------------------------

// What the service asks with when an ask names no skill.
const DEFAULT_SKILL = "code_learn";

// `live`: the service listed its skills, so the picker shows and asks name
// one. Until then, or when the list cannot be had, asks name none.
const skills = { list: [], live: false, loading: null };

function skillTitle(name) {
  return skills.list.find((s) => s.name === name)?.title || name.replace(/_/g, " ");
}

function offered(name) {
  return skills.list.some((s) => s.name === name);
}

// The session's choice while the service still offers it, else the default.
function pickFor(sessionId) {
  const chosen = sessionSkill(sessionId);
  if (offered(chosen)) return chosen;
  return offered(DEFAULT_SKILL) ? DEFAULT_SKILL : skills.list[0]?.name || "";
}

function showSkillSummary() {
  ui.skillSummary.textContent = skills.list.find((s) => s.name === ui.skill.value)?.summary || "";
}

function showPick(sessionId) {
  if (!skills.live) return;
  ui.skill.value = pickFor(sessionId);
  showSkillSummary();
}

// The skill an ask sends now: none while the picker is hidden.
function chosenSkill() {
  return skills.live ? ui.skill.value : "";
}

// Fills the picker from the service. It never asks for the token itself:
// a page opened without one waits for the first call that does.
function refreshSkills() {
  skills.loading ??= (async () => {
    try {
      skills.list = await loadSkills();
    } catch {
      skills.list = [];
    }
    skills.live = skills.list.length > 0;
    ui.skill.replaceChildren(...skills.list.map((s) => {
      const option = new Option(s.title, s.name);
      if (s.summary) option.title = s.summary;
      return option;
    }));
    ui.skillPicker.hidden = !skills.live;
    showPick(state.sessionId);
    // Labels drawn before the titles were known get them now.
    for (const tag of ui.conversation.querySelectorAll(".skill-tag")) fillTag(tag);
  })().finally(() => {
    skills.loading = null;
  });
  return skills.loading;
}

ui.skill.addEventListener("change", () => {
  saveSessionSkill(state.sessionId, ui.skill.value);
  showSkillSummary();
});

function fillTag(tag) {
  const said = document.createElement("span");
  said.className = "visually-hidden";
  said.textContent = " asked with the skill ";
  tag.replaceChildren(said, skillTitle(tag.dataset.skill));
}

// Labels a learner's message with the skill it was asked with; none when
// this browser does not know it.
function tagQuestion(body, skill) {
  const who = body.parentElement.querySelector(".who");
  who.querySelector(".skill-tag")?.remove();
  if (!skill) return;
  const tag = document.createElement("span");
  tag.className = "skill-tag";
  tag.dataset.skill = skill;
  fillTag(tag);
  who.append(tag);
}

// The skill to ask again with: the one first used while it is still on
// offer, else (undefined) whatever the picker says then.
function againWith(skill) {
  return skills.live && offered(skill) ? skill : undefined;
}

// ---- keeping the newest text in view ------------------------------------

// The question box sticks to the bottom of the window, over the page's
// end. Scrolling the document to its very end puts the box back in its own
// place below the conversation, so nothing it would cover is hidden.
function atBottom() {
  const doc = document.scrollingElement;
  return doc.scrollHeight - (doc.scrollTop + window.innerHeight) < 48;
}

function scrollToEnd() {
  const doc = document.scrollingElement;
  doc.scrollTo({ top: doc.scrollHeight, behavior: "instant" });
  state.following = true;
  ui.jump.hidden = true;
}

// While an answer grows, the view follows it only if the learner is at its
// end: one who scrolled up to read is left there, with a way back.
function followIfReading() {
  if (state.following) scrollToEnd();
  else ui.jump.hidden = false;
}

window.addEventListener("scroll", () => {
  state.following = atBottom();
  if (state.following) ui.jump.hidden = true;
  else if (state.busy) ui.jump.hidden = false;
}, { passive: true });

ui.jump.addEventListener("click", () => {
  scrollToEnd();
  ui.question.focus({ preventScroll: true });
});

window.addEventListener("resize", () => markScrollable(document));

// The question box grows with what is typed, and with the skill picker
// when the list of skills arrives after the conversation: a learner at the
// end stays there rather than have the box cover the last line.
new ResizeObserver(() => {
  if (state.following) scrollToEnd();
}).observe(ui.composer);

// ---- the conversation ---------------------------------------------------

// A message: a heading saying who speaks, then the body.
function messageElement(role) {
  const item = document.createElement("article");
  item.className = `message ${role}`;
  const who = document.createElement("h3");
  who.className = "who";
  who.textContent = role === "user" ? "You" : "Noven";
  const body = document.createElement("div");
  body.className = role === "user" ? "body plain" : "body markdown";
  item.append(who, body);
  ui.conversation.append(item);
  ui.empty.hidden = true;
  return body;
}

// Code a learner pasted: fenced, or most lines shaped like code.
const CODE_LINE = /^(\s{2,}|\t)|[;{}]\s*$|^\s*(def|class|import|from|#include|for|while|if|return|function|const|let|var|public|private|fn|func)\b/;
const FOLD_LINES = 12;

function looksLikeCode(text) {
  const lines = text.split("\n");
  return lines.length >= 3 && lines.filter((l) => CODE_LINE.test(l)).length * 2 >= lines.length;
}

function codeElement(text) {
  const pre = document.createElement("pre");
  pre.className = "code";
  pre.textContent = text;
  const lines = text.split("\n").length;
  if (lines <= FOLD_LINES) return pre;
  const wrap = document.createElement("div");
  wrap.className = "fold folded";
  const toggle = document.createElement("button");
  toggle.type = "button";
  toggle.className = "ghost fold-toggle";
  toggle.setAttribute("aria-expanded", "false");
  toggle.textContent = `Show all ${lines} lines`;
  toggle.onclick = () => {
    const folded = wrap.classList.toggle("folded");
    toggle.setAttribute("aria-expanded", String(!folded));
    toggle.textContent = folded ? `Show all ${lines} lines` : "Fold";
    markScrollable(wrap);
  };
  wrap.append(pre, toggle);
  return wrap;
}

// A question is shown as typed; pasted code keeps its layout in a fixed
// font, and a long paste is folded.
function showQuestion(body, text) {
  const parts = text.split(/^```[^\n]*\n?/m);
  if (parts.length >= 3) {
    body.replaceChildren(...parts.map((part, i) => {
      if (i % 2 === 0) {
        const p = document.createElement("div");
        p.textContent = part.replace(/^\n+|\n+$/g, "");
        return p;
      }
      return codeElement(part.replace(/\n$/, ""));
    }).filter((el) => el.textContent !== ""));
  } else if (looksLikeCode(text)) {
    body.replaceChildren(codeElement(text));
  } else {
    body.textContent = text;
  }
}

function showMessage(role, content, skill = "") {
  const body = messageElement(role);
  if (role === "user") {
    showQuestion(body, content);
    tagQuestion(body, skill);
  } else {
    body.replaceChildren(renderAnswer(content));
  }
  return body;
}

function showNotes(summary, { fresh = false } = {}) {
  const text = summary && summary.text ? summary.text : "";
  ui.notes.hidden = text === "";
  ui.notesButton.hidden = text === "";
  ui.notesBody.replaceChildren(text ? renderMarkdown(text) : "");
  ui.notesFresh.hidden = !fresh;
  ui.notesButton.textContent = fresh ? "Notes · updated" : "Notes";
  if (fresh) announce("Study notes updated");
}

function resetConversation() {
  ui.conversation.replaceChildren();
  ui.empty.hidden = false;
  showNotes(null);
  clearAlert();
}

// An ask the service did not store, shown where it was asked: the
// question, what arrived of the answer, and why it is not kept.
function showUnsaved(pending) {
  const asked = showMessage("user", pending.question, pending.skill);
  let item = null;
  if (pending.answer) {
    const body = showMessage("assistant", pending.answer);
    item = body.parentElement;
  } else {
    item = messageElement("assistant").parentElement;
    item.querySelector(".body").textContent = "No answer arrived.";
  }
  markUnsaved(item, pending.reason || "The answer was interrupted.", pending.question, asked, pending.skill);
}

function markUnsaved(item, reason, question, asked, skill) {
  item.classList.add("unsaved");
  const note = document.createElement("div");
  note.className = "unsaved-note";
  const words = document.createElement("p");
  words.textContent = `Incomplete, not saved. ${reason}`;
  const retry = document.createElement("button");
  retry.type = "button";
  retry.className = "ghost";
  retry.textContent = "Try again";
  retry.onclick = () => {
    if (state.busy) return;
    asked.parentElement.remove();
    item.remove();
    ask(question, againWith(skill));
  };
  note.append(words, retry);
  item.append(note);
}

async function showHistory(sessionId) {
  resetConversation();
  const pending = pendingAsk(sessionId);
  if (!listSessions().some((s) => s.id === sessionId)) return;
  ui.conversation.setAttribute("aria-busy", "true");
  try {
    const history = await withToken(() => loadHistory(sessionId));
    // The skills' titles label the questions: drawn once, not renamed later.
    await skills.loading;
    if (state.sessionId !== sessionId) return;
    showNotes(history.summary);
    // A reload just as the answer was stored leaves a copy of a turn the
    // service has: the stored one wins, and its skill is noted as for any
    // stored ask.
    const [q, a] = history.messages.slice(-2);
    const stored = pending && q?.role === "user" && q.content === pending.question && a?.role === "assistant";
    if (stored) {
      rememberAsked(sessionId, pending.question, pending.skill);
      savePendingAsk(sessionId, null);
    }
    const used = skillsOfMessages(sessionId, history.messages);
    history.messages.forEach((m, i) => showMessage(m.role === "user" ? "user" : "assistant", m.content, used[i]));
    if (pending && !stored) showUnsaved(pending);
    markScrollable(ui.conversation);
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

// Renders at most once a frame however fast the pieces come, and keeps a
// copy in the browser at most once a second for a reload to find.
function streamingRenderer(body, keep) {
  let text = "";
  let pending = false;
  let kept = 0;
  const paint = () => {
    pending = false;
    body.replaceChildren(renderAnswer(text));
    markScrollable(body);
    followIfReading();
    if (Date.now() - kept > 1000) {
      kept = Date.now();
      keep(text);
    }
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

// What the tutor is doing, in the conversation while it works: thinking,
// condensing the notes, or writing, with the time taken once it is long
// enough to wonder about.
function workIndicator(item) {
  const line = document.createElement("p");
  line.className = "working";
  const dots = document.createElement("span");
  dots.className = "dots";
  dots.setAttribute("aria-hidden", "true");
  const words = document.createElement("span");
  const clock = document.createElement("span");
  clock.className = "elapsed";
  line.append(dots, words, clock);
  item.append(line);
  const started = Date.now();
  let doing = "Noven is thinking…";
  const tick = () => {
    const seconds = Math.floor((Date.now() - started) / 1000);
    words.textContent = doing;
    clock.textContent = seconds >= 3 ? ` ${seconds} s` : "";
  };
  tick();
  const timer = setInterval(tick, 1000);
  return {
    set(what) {
      doing = what;
      tick();
    },
    end() {
      clearInterval(timer);
      line.remove();
    },
  };
}

function setBusy(busy) {
  state.busy = busy;
  ui.send.hidden = busy;
  ui.stop.hidden = !busy;
  ui.composer.setAttribute("aria-busy", String(busy));
  if (busy) ui.conversation.setAttribute("aria-busy", "true");
  else ui.conversation.removeAttribute("aria-busy");
}

// `skill` undefined: the one picked when the ask is sent (the list of
// skills may arrive only with the token the first attempt asks for).
async function ask(question, skill) {
  const sessionId = state.sessionId;
  const pick = () => (skill === undefined ? chosenSkill() : skill);
  clearAlert();
  setBusy(true);
  const controller = new AbortController();
  state.controller = controller;
  const pending = { question, skill: pick(), answer: "", reason: "" };
  savePendingAsk(sessionId, pending);
  saveDraft(sessionId, "");
  // Listed from the start: a reload mid-answer must find the session to
  // show what it kept of this ask.
  touchSession(sessionId, question);
  renderSessions();
  const asked = showMessage("user", question, pending.skill);
  const body = messageElement("assistant");
  const item = body.parentElement;
  item.classList.add("streaming");
  const work = workIndicator(item);
  const answer = streamingRenderer(body, (text) => savePendingAsk(sessionId, { ...pending, answer: text }));
  let compressed = false;
  scrollToEnd();
  announce("Noven is answering");
  try {
    const done = await withToken(() => {
      if (pending.skill !== pick()) {
        pending.skill = pick();
        savePendingAsk(sessionId, pending);
        tagQuestion(asked, pending.skill);
      }
      return askStreaming({
        sessionId, question, skill: pending.skill, signal: controller.signal,
        onDelta: (piece) => {
          if (!answer.text) work.set("Noven is writing…");
          answer.add(piece);
        },
        onStatus: (status) => {
          if (status === "compressing") {
            compressed = true;
            work.set("Condensing notes…");
          }
        },
      });
    });
    work.end();
    answer.finish(done.answer ?? answer.text);
    rememberAsked(sessionId, question, pending.skill);
    savePendingAsk(sessionId, null);
    touchSession(sessionId, question);
    renderSessions();
    announce("Answer ready");
    if (compressed) refreshNotes(sessionId);
  } catch (err) {
    work.end();
    const stopped = err?.name === "AbortError";
    if (!answer.text) {
      // Nothing arrived: the question goes back to the box to be sent
      // again, and it is kept there across a reload like any draft.
      item.remove();
      asked.parentElement.remove();
      ui.empty.hidden = ui.conversation.childElementCount > 0;
      ui.question.value = ui.question.value || question;
      saveDraft(sessionId, ui.question.value);
      savePendingAsk(sessionId, null);
    } else {
      answer.finish(answer.text);
      const reason = stopped ? "You stopped it." : describe(err);
      savePendingAsk(sessionId, { ...pending, answer: answer.text, reason });
      markUnsaved(item, reason, question, asked, pending.skill);
    }
    announce(stopped ? "Answer stopped" : "The answer failed");
    let action = { label: "Try again", run: () => retry(question, asked, item, pending.skill) };
    if (err instanceof ApiError && err.kind === "unauthorized") {
      action = { label: "Enter token", run: () => askForToken() };
    }
    showAlert(describe(err), action);
  } finally {
    item.classList.remove("streaming");
    state.controller = null;
    setBusy(false);
    if (state.following) scrollToEnd();
    ui.question.focus({ preventScroll: true });
  }
}

// Sends a failed question again, in place of what the failure left.
function retry(question, asked, item, skill) {
  if (state.busy) return;
  if (ui.question.value.trim() === question) ui.question.value = "";
  asked.parentElement?.remove();
  item.remove();
  ask(question, againWith(skill));
}

async function refreshNotes(sessionId) {
  try {
    const summary = await withToken(() => loadSummary(sessionId));
    if (state.sessionId === sessionId) showNotes(summary, { fresh: true });
  } catch {
    // The notes show at the next visit; the answer is what matters now.
  }
}

// ---- export -------------------------------------------------------------

function sessionTitle(id) {
  return listSessions().find((s) => s.id === id)?.title || id;
}

async function exportSession() {
  const id = state.sessionId;
  try {
    const history = await withToken(() => loadHistory(id));
    const lines = [`# ${sessionTitle(id)}`, ""];
    if (history.summary?.text) lines.push("## Study notes", "", history.summary.text.trim(), "");
    lines.push("## Conversation", "");
    const used = skillsOfMessages(id, history.messages);
    history.messages.forEach((m, i) => {
      lines.push(m.role === "user" ? "### You" : "### Noven", "", m.content.trim(), "");
      if (used[i]) lines.push(`*Asked with the skill “${skillTitle(used[i])}”.*`, "");
    });
    const file = new Blob([lines.join("\n")], { type: "text/markdown" });
    const link = document.createElement("a");
    link.href = URL.createObjectURL(file);
    link.download = `noven-${id}.md`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  } catch (err) {
    showAlert(`The session could not be exported. ${describe(err)}`, null);
  }
}

// ---- sessions -----------------------------------------------------------

const DAY = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });
const TIME = new Intl.DateTimeFormat(undefined, { timeStyle: "short" });

function when(ms) {
  const date = new Date(ms);
  return date.toDateString() === new Date().toDateString() ? TIME.format(date) : DAY.format(date);
}

function renderSessions() {
  const all = listSessions();
  const query = ui.search.value.trim().toLowerCase();
  const sessions = query ? all.filter((s) => (s.title || s.id).toLowerCase().includes(query)) : all;
  ui.noSessions.hidden = all.length > 0;
  // With a token the service removes sessions for good; without, only this
  // browser's list changes and the id opens the session again.
  const deletes = savedToken() !== "";
  ui.sessionList.replaceChildren(...sessions.map((s) => {
    const title = s.title || s.id;
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "session";
    const name = document.createElement("span");
    name.className = "session-title";
    name.textContent = title;
    button.append(name);
    if (s.updated) {
      const time = document.createElement("time");
      time.dateTime = new Date(s.updated).toISOString();
      time.textContent = when(s.updated);
      button.append(time);
    }
    button.title = title;
    if (s.id === state.sessionId) button.setAttribute("aria-current", "true");
    button.onclick = () => openSession(s.id);

    const rename = document.createElement("button");
    rename.type = "button";
    rename.className = "icon";
    rename.textContent = "✎";
    rename.setAttribute("aria-label", `Rename “${title}”`);
    rename.onclick = () => startRename(item, s);

    const forget = document.createElement("button");
    forget.type = "button";
    forget.className = "icon forget";
    forget.textContent = "×";
    forget.setAttribute("aria-label", deletes ? `Delete “${title}”` : `Forget “${title}” in this browser`);
    forget.title = deletes ? "Delete from Noven" : "Forget in this browser";
    forget.onclick = () => (deletes ? deleteForGood(s) : forgetHere(s));
    item.append(button, rename, forget);
    return item;
  }));
}

function startRename(item, session) {
  const input = document.createElement("input");
  input.className = "rename";
  input.value = session.title || session.id;
  input.maxLength = 200;
  input.setAttribute("aria-label", "New title (Enter saves, Escape cancels)");
  item.replaceChildren(input);
  input.focus();
  input.select();
  let finished = false;
  const finish = (save) => {
    if (finished) return;
    finished = true;
    if (save && input.value.trim()) renameSession(session.id, input.value);
    renderSessions();
  };
  input.onkeydown = (event) => {
    if (event.key === "Enter") finish(true);
    else if (event.key === "Escape") {
      event.stopPropagation();
      finish(false);
    }
  };
  input.onblur = () => finish(true);
}

function afterRemoval(id) {
  if (id === state.sessionId) startSession();
  else renderSessions();
}

function forgetHere(session) {
  if (state.busy && session.id === state.sessionId) return;
  const undo = forgetSession(session.id);
  afterRemoval(session.id);
  ui.undoText.textContent = `“${session.title || session.id}” is forgotten in this browser.`;
  ui.undo.hidden = false;
  ui.undoButton.onclick = () => {
    if (undo) restoreSession(undo);
    ui.undo.hidden = true;
    renderSessions();
  };
}

function confirmDelete(title) {
  return new Promise((resolve) => {
    ui.confirmText.textContent =
      `“${title}”, its conversation and its notes will be removed from Noven. This cannot be undone.`;
    ui.confirmDialog.returnValue = "";
    ui.confirmDialog.onclose = () => resolve(ui.confirmDialog.returnValue === "delete");
    ui.confirmDialog.showModal();
  });
}

async function deleteForGood(session) {
  if (state.busy && session.id === state.sessionId) return;
  if (!(await confirmDelete(session.title || session.id))) return;
  try {
    await withToken(() => deleteSession(session.id));
    forgetSession(session.id);
    afterRemoval(session.id);
    announce("Session deleted");
  } catch (err) {
    showAlert(`The session could not be deleted. ${describe(err)}`, null);
  }
}

function closeSidebar() {
  ui.sidebar.classList.remove("open");
  ui.sessionsToggle.setAttribute("aria-expanded", "false");
}

function showDraft(id) {
  ui.question.value = draft(id);
}

function openSession(id, { known = true } = {}) {
  if (state.busy) return;
  state.sessionId = id;
  setCurrentSession(id);
  if (!known) touchSession(id, "");
  renderSessions();
  closeSidebar();
  showDraft(id);
  showPick(id);
  showHistory(id);
  ui.question.focus({ preventScroll: true });
}

function startSession() {
  if (state.busy) return;
  state.sessionId = newSessionId();
  setCurrentSession(state.sessionId);
  resetConversation();
  renderSessions();
  closeSidebar();
  showDraft(state.sessionId);
  showPick(state.sessionId);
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

// What is typed survives a reload until it is sent.
ui.question.addEventListener("input", () => saveDraft(state.sessionId, ui.question.value));

ui.stop.addEventListener("click", () => state.controller?.abort());

ui.conversation.addEventListener("click", async (event) => {
  const copy = event.target.closest("button.copy");
  if (!copy) return;
  // As it reads: without the line feed that ends every block.
  const code = (copy.parentElement.querySelector("pre")?.textContent ?? "").replace(/\n$/, "");
  try {
    await navigator.clipboard.writeText(code);
    copy.textContent = "Copied";
  } catch {
    copy.textContent = "Copy failed";
  }
  setTimeout(() => {
    copy.textContent = "Copy";
  }, 2000);
});

ui.notesButton.addEventListener("click", () => {
  ui.notesDetails.open = true;
  ui.notes.scrollIntoView({ block: "start", behavior: "instant" });
  ui.notes.focus({ preventScroll: true });
  ui.notesFresh.hidden = true;
  ui.notesButton.textContent = "Notes";
});

ui.search.addEventListener("input", renderSessions);
ui.exportButton.addEventListener("click", exportSession);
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

refreshSkills();
const remembered = currentSession();
if (remembered) {
  openSession(remembered);
} else {
  startSession();
}
