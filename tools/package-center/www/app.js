// The package center page: talks to the back end's /api and polls it while the page is open.
// Its own texts come from /texts/LANG.json in the NAS's language codes, as the wizard's do.
"use strict";

const $ = (id) => document.getElementById(id);

const st = {
  csrf: "", user: "", admin: false, instance: "",
  lang: "enu", textLang: "enu", texts: {}, fallback: {},
  offers: [], offersLoaded: false, upgrades: null,
  pollTimer: null, lost: false, restarted: false,
  shown: { cards: "", jobs: "", messages: "", offers: "" },
  jobStates: null, jobs: [], packages: [],
  wizardJob: null, expanded: new Set(), details: {},
};

// --- texts --------------------------------------------------------------------

// The NAS's language codes for the browser's languages; the page has texts for some of them.
const LANGS = { en: "enu", de: "ger", fr: "fre", it: "ita", es: "spn", nl: "dut", sv: "sve",
  da: "dan", nb: "nor", fi: "fin", pl: "plk", pt: "ptg", ru: "rus", cs: "csy", hu: "hun",
  tr: "trk", ja: "jpn", ko: "krn", zh: "cht" };
const TEXT_LANGS = ["enu", "ger"];
const HTML_LANG = { enu: "en", ger: "de" };

function t(key, args) {
  let s = st.texts[key] ?? st.fallback[key] ?? key;
  for (const [k, v] of Object.entries(args || {})) s = s.split("{" + k + "}").join(String(v));
  return s;
}

async function loadTexts(lang) {
  try {
    const res = await fetch("/texts/" + lang + ".json", { credentials: "same-origin" });
    return res.ok ? await res.json() : {};
  } catch (e) {
    return {};
  }
}

// The owner's language: chosen on the page, else the browser's, else the NAS's.
async function setLanguage(nasLang) {
  const chosen = localStorage.getItem("lang") || "";
  const browser = LANGS[(navigator.language || "en").slice(0, 2).toLowerCase()] || "";
  st.lang = chosen || browser || nasLang || "enu";
  st.textLang = TEXT_LANGS.includes(st.lang) ? st.lang : (TEXT_LANGS.includes(nasLang) ? nasLang : "enu");
  if (!Object.keys(st.fallback).length) st.fallback = await loadTexts("enu");
  st.texts = st.textLang === "enu" ? st.fallback : await loadTexts(st.textLang);
  $("lang-choice").value = chosen;
  applyTexts();
}

function applyTexts() {
  document.documentElement.lang = HTML_LANG[st.textLang] || "en";
  for (const e of document.querySelectorAll("[data-text]")) e.textContent = t(e.dataset.text);
  for (const e of document.querySelectorAll("[data-text-label]")) e.setAttribute("aria-label", t(e.dataset.textLabel));
  for (const e of document.querySelectorAll("[data-text-placeholder]")) e.placeholder = t(e.dataset.textPlaceholder);
  document.title = t("title");
  st.shown = { cards: "", jobs: "", messages: "", offers: "" };
  if (st.user) {
    showWho();
    renderAll();
    if (st.offersLoaded) renderOffers();
  }
}

// --- small helpers --------------------------------------------------------------

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) e.append(c);
  return e;
}

function notice(text) {
  $("notice-text").textContent = text || "";
  $("notice").hidden = !text;
}

function announce(text) {
  $("announce").textContent = text;
}

function sizeText(bytes) {
  if (!bytes) return "";
  if (bytes >= 1048576) return (bytes / 1048576).toFixed(1) + " MiB";
  if (bytes >= 1024) return (bytes / 1024).toFixed(1) + " KiB";
  return bytes + " B";
}

const active = (j) => j.state === "waiting" || j.state === "running" || j.state === "asking";
const dismissed = () => new Set(JSON.parse(sessionStorage.getItem("dismissed") || "[]"));
function dismiss(key) {
  const d = dismissed();
  d.add(key);
  sessionStorage.setItem("dismissed", JSON.stringify([...d]));
  st.shown.jobs = st.shown.messages = "";
  renderAll();
}

function opWord(op) {
  return { install: t("install"), uninstall: t("uninstall"), start: t("start"), stop: t("stop") }[op] || op;
}

// An icon of the package, or its first letter on a colour of its name.
function icon(name, display, src) {
  if (src) return el("img", { class: "icon", src, alt: "" });
  let h = 0;
  for (const c of name) h = (h * 31 + c.charCodeAt(0)) % 360;
  const e = el("span", { class: "icon letter", "aria-hidden": "true" }, (display || name).slice(0, 1).toUpperCase());
  e.style.background = "hsl(" + h + ", 45%, 38%)";
  return e;
}

// --- talking to the back end --------------------------------------------------------

async function api(method, path, body) {
  const opts = { method, headers: {}, credentials: "same-origin" };
  if (body !== undefined) {
    opts.headers["Content-Type"] = "application/json";
    opts.headers["X-CSRF-Token"] = st.csrf;
    opts.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    connectionLost();
    throw new Error(t("connection.lost"));
  }
  connectionBack();
  let data = {};
  try { data = await res.json(); } catch (e) { data = { error: { message: res.statusText } }; }
  if (!res.ok) {
    if (res.status === 401 && path !== "/api/login" && st.user) showLogin();
    throw new Error((data.error && data.error.message) || ("HTTP " + res.status));
  }
  return data;
}

function connectionLost() {
  st.lostSince = true;  // until an answer of the same session shows it was not a restart
  if (st.lost) return;
  st.lost = true;
  const c = $("connection");
  c.textContent = t("connection.lost");
  c.dataset.state = "lost";
  c.hidden = false;
}

function connectionBack() {
  if (!st.lost) return;
  st.lost = false;
  const c = $("connection");
  if (c.dataset.state === "lost") {
    c.textContent = t("connection.back");
    c.dataset.state = "back";
  }
}

// The center answers with another instance: it was restarted since the page was loaded.
function noticeRestart() {
  st.restarted = true;
  const c = $("connection");
  c.textContent = t("connection.restarted");
  c.dataset.state = "restarted";
  c.hidden = false;
}

// --- login ------------------------------------------------------------------------

function showLogin() {
  const wasIn = !!st.user;
  st.user = "";
  st.csrf = "";
  st.admin = false;
  $("login-password").value = "";
  $("login-view").hidden = false;
  $("main-view").hidden = true;
  $("who").hidden = true;
  closeWizard();
  if (st.pollTimer) { clearInterval(st.pollTimer); st.pollTimer = null; }
  // The session ended across a lost connection: the center was restarted.
  if (wasIn && st.lostSince) noticeRestart();
}

function showWho() {
  $("user").textContent = t(st.admin ? "who.admin" : "who.plain", { user: st.user });
  $("who").hidden = false;
  const ro = $("readonly");
  ro.textContent = t("readonly", { user: st.user });
  ro.hidden = st.admin;
  for (const e of document.querySelectorAll(".admin-only")) e.hidden = !st.admin;
  for (const e of document.querySelectorAll("#settings-form input")) e.disabled = !st.admin;
}

async function showMain(session) {
  if (st.instance && session.center && session.center.instance !== st.instance) noticeRestart();
  st.csrf = session.csrf;
  st.user = session.user;
  st.admin = session.admin;
  st.instance = session.center ? session.center.instance : "";
  st.nasLang = session.nas_lang;
  $("login-password").value = "";
  await setLanguage(session.nas_lang);
  showWho();
  $("login-view").hidden = true;
  $("main-view").hidden = false;
  st.jobStates = null;
  refresh();
  if (!st.pollTimer) st.pollTimer = setInterval(refresh, 500);
}

// --- operations ---------------------------------------------------------------------

async function act(op, name, extra) {
  notice("");
  try {
    await api("POST", "/api/action", Object.assign({ op, name, lang: st.lang }, extra || {}));
    refresh();
  } catch (e) {
    notice(e.message);
  }
}

async function stopPackage(p) {
  notice("");
  try {
    const deps = await api("GET", "/api/dependants?name=" + encodeURIComponent(p.name));
    if (deps.running.length && !confirm(t("confirm.stop", { name: p.displayname, names: deps.running.join(", ") })))
      return;
  } catch (e) {
    notice(e.message);
    return;
  }
  act("stop", p.name);
}

async function cancelJob(id) {
  notice("");
  try {
    await api("POST", "/api/cancel", { job: id });
    refresh();
  } catch (e) {
    notice(e.message);
  }
}

// --- installed packages -----------------------------------------------------------------

function namedButton(action, label, p, onclick, cls) {
  return el("button", { type: "button", class: cls, "data-action": action, onclick,
    "aria-label": t("action.named", { action: label, name: p.displayname }) }, label);
}

function card(p, jobs) {
  const pending = jobs.find((j) => j.name === p.name && active(j));
  const word = pending ? (pending.state === "waiting" ? t("status.waiting") : t("status.busy", { op: opWord(pending.op) }))
    : t("status." + p.status);
  const meta = [p.version, p.size ? t("size.installed", { size: sizeText(p.size) }) : "",
    p.maintainer ? t("by", { maintainer: p.maintainer }) : ""].filter(Boolean).join(" · ");
  const actions = el("div", { class: "actions" });
  if (st.admin && !pending) {
    if (p.startable && p.status === "stopped")
      actions.append(namedButton("start", t("start"), p, () => act("start", p.name)));
    if (p.startable && p.status === "running")
      actions.append(namedButton("stop", t("stop"), p, () => stopPackage(p)));
  }
  if (p.open)
    actions.append(el("a", { class: "button", href: p.open, target: "_blank", rel: "noopener noreferrer",
      "data-action": "open", "aria-label": t("action.named", { action: t("open"), name: p.displayname }) }, t("open")));
  actions.append(el("button", { type: "button", "data-action": "details", "aria-expanded": String(st.expanded.has(p.name)),
    "aria-controls": "details-" + p.name, "aria-label": t("action.named", { action: t("details"), name: p.displayname }),
    onclick: () => toggleDetails(p) }, t("details")));
  if (st.admin && !pending)
    actions.append(namedButton("uninstall", t("uninstall"), p, () => {
      if (confirm(t("confirm.uninstall", { name: p.displayname }))) act("uninstall", p.name);
    }));
  const box = el("article", { class: "card", "data-package": p.name, "aria-labelledby": "title-" + p.name },
    el("div", { class: "head" }, icon(p.name, p.displayname, p.icon),
      el("div", {}, el("h3", { id: "title-" + p.name }, p.displayname), el("div", { class: "version" }, meta))),
    el("span", { class: "status " + (pending ? "waiting" : p.status), "data-status": pending ? "waiting" : p.status }, word),
    el("p", { class: "desc" }, p.description || ""),
    p.problem ? el("p", { class: "problem" }, p.problem) : null,
    p.state && typeof p.state === "string" ? el("p", { class: "problem" }, p.state) : null,
    !p.startable ? el("p", { class: "meta" }, t("not.startable")) : null,
    actions);
  const details = el("div", { class: "details", id: "details-" + p.name, hidden: !st.expanded.has(p.name) });
  box.append(details);
  if (st.expanded.has(p.name)) {
    const d = st.details[p.name + " " + p.version];
    if (d) fillDetails(details, d);
    else loadDetails(p);  // another version than the one shown before
  }
  return box;
}

function fillDetails(box, d) {
  if (!d) return;
  const dl = el("dl");
  const add = (label, value) => dl.append(el("dt", {}, label), el("dd", {}, value));
  const safe = (u) => /^https?:\/\//i.test(u || "");
  add(t("maintainer"), d.maintainer_url && safe(d.maintainer_url)
    ? el("a", { href: d.maintainer_url, target: "_blank", rel: "noopener noreferrer" }, d.maintainer || d.maintainer_url)
    : (d.maintainer || t("none")));
  const deps = (d.dependants && d.dependants.installed) || [];
  add(t("dependants"), deps.length ? deps.join(", ") : t("none"));
  if (d.changelog) add(t("changelog"), el("pre", {}, d.changelog));
  if (d.license) add(t("licence"), el("pre", { class: "licence" }, d.license));
  box.replaceChildren(dl);
}

async function loadDetails(p) {
  const key = p.name + " " + p.version;
  if (key in st.details) return;
  st.details[key] = null;  // asked for once
  try {
    st.details[key] = await api("GET", "/api/details?name=" + encodeURIComponent(p.name));
  } catch (e) {
    notice(e.message);
    st.expanded.delete(p.name);
  }
  st.shown.cards = "";
  renderAll();
}

function toggleDetails(p) {
  if (st.expanded.has(p.name)) st.expanded.delete(p.name);
  else st.expanded.add(p.name);
  st.shown.cards = "";
  renderAll();
  if (st.expanded.has(p.name)) loadDetails(p);
}

// --- operations list ---------------------------------------------------------------

function stateText(s) {
  if (!s) return "";
  if (typeof s === "string") return s;
  return s.installed ? t("state.installed", { name: s.name, version: s.version, status: s.status_text || t("status.unknown") })
    : t("state.absent", { name: s.name });
}

function jobView(j) {
  const label = { waiting: t("job.waiting"), running: j.step || "running", asking: t("job.asking"), done: j.step,
    failed: t("job.failed"), cancelled: t("job.cancelled"), interrupted: t("job.interrupted") }[j.state] || j.state;
  const named = { op: j.op, name: j.name };
  const ended = !active(j);
  const line = el("div", { class: "line" },
    el("strong", {}, t("job.title", named)),
    el("progress", { max: "1", "aria-label": t("job.progress", named),
      value: String(ended && j.state !== "done" ? 0 : j.fraction) }),
    el("span", { class: "job-state" }, label));
  if (st.admin && j.cancellable)
    line.append(el("button", { type: "button", class: "job-cancel",
      "aria-label": t("job.cancel.named", named) + " (" + label + ", " + j.id + ")",
      onclick: () => cancelJob(j.id) }, t("job.cancel")));
  if (ended)
    line.append(el("button", { type: "button", class: "dismiss job-dismiss", "aria-label": t("dismiss.named", { what: t("job.title", named) }),
      onclick: () => dismiss("job " + j.id) }, "×"));
  const box = el("div", { class: "job " + j.state, "data-job": j.id, "data-state": j.state }, line);
  if ((j.state === "cancelled" || j.state === "interrupted") && j.error)
    box.append(el("div", { class: "job-message" }, j.error.message || j.state));
  if (j.after) box.append(el("div", { class: "job-after" }, j.after));
  if (j.state === "failed" && j.error) {
    const e = j.error;
    const dl = el("dl", {}, el("dt", {}, t("what.failed")),
      el("dd", { class: "job-message" }, (e.operation ? e.operation + ": " : "") + (e.message || "")));
    if (e.name && e.code !== undefined) dl.append(el("dt", {}, t("result.code")), el("dd", { class: "job-code" }, e.name + " (" + e.code + ")"));
    if (e.step) dl.append(el("dt", {}, t("step")), el("dd", { class: "job-step" }, e.step));
    const problem = e.problem || (e.params && e.params.problem);
    if (problem) dl.append(el("dt", {}, t("problem")), el("dd", { class: "job-problem" }, typeof problem === "string" ? problem : JSON.stringify(problem)));
    if (e.state) dl.append(el("dt", {}, t("state.now")), el("dd", { class: "job-after" }, stateText(e.state)));
    if (e.log) dl.append(el("dt", {}, t("full.output")), el("dd", {}, e.log));
    box.append(dl);
    if (e.script && e.script.command) {
      box.append(el("div", {}, t(e.script.problem ? "script.unrunnable" : "script.exited",
        { command: e.script.command, status: e.script.exit_status })),
      el("pre", { class: "job-lines" }, (e.script.last_lines || []).join("\n")));
    }
  }
  return box;
}

// What an operation that just ended changed, shown again.
function ended(j) {
  announce(t("job.announce", { op: j.op, name: j.name, state: j.state === "done" ? j.step : t("job." + j.state) }));
  if (j.op === "install" || j.op === "uninstall") {
    if (st.offersLoaded) loadCatalogue(false, true);
    if (st.upgrades && j.state === "done") {
      st.upgrades = st.upgrades.filter((u) => u.name !== j.name);
      renderUpgrades();
    }
  }
  if (!$("log").hidden) loadLog();
}

function renderAll() {
  const jobs = st.jobs;
  const pending = jobs.filter(active).map((j) => [j.name, j.op, j.state]);
  // Redrawn only when something changed, so that a button is not replaced under the pointer.
  const cardsKey = JSON.stringify([st.packages, pending, st.admin, [...st.expanded]]);
  if (cardsKey !== st.shown.cards) {
    st.shown.cards = cardsKey;
    $("cards").replaceChildren(...st.packages.map((p) => card(p, jobs)));
    $("no-packages").hidden = st.packages.length !== 0;
  }
  const gone = dismissed();
  const said = jobs.filter((j) => j.message && !gone.has("message " + j.id)).reverse();
  const saidKey = JSON.stringify(said.map((j) => [j.id, j.message]));
  if (saidKey !== st.shown.messages) {
    st.shown.messages = saidKey;
    $("messages").hidden = said.length === 0;
    $("message-list").replaceChildren(...said.map((j) => el("li", { "data-package": j.name },
      el("span", {}, el("strong", {}, j.name), " (" + j.op + "): ", el("span", { class: "message-text" }, j.message)),
      el("button", { type: "button", class: "dismiss", "aria-label": t("dismiss.named", { what: j.name + ": " + j.message }),
        onclick: () => dismiss("message " + j.id) }, "×"))));
  }
  // Everything under way, and the newest three that have ended and were not dismissed; of
  // those on one package, the newest.
  const over = jobs.filter((j, i) => !active(j) && !gone.has("job " + j.id) &&
    !jobs.slice(i + 1).some((k) => !active(k) && k.name === j.name && k.op === j.op)).slice(-3);
  const list = jobs.filter((j) => active(j) || over.includes(j)).reverse();
  const jobsKey = JSON.stringify([list, st.admin]);
  if (jobsKey !== st.shown.jobs) {
    st.shown.jobs = jobsKey;
    $("jobs").replaceChildren(...list.map(jobView));
  }
  if (st.offersLoaded) renderOffers();
}

async function refresh() {
  let data;
  try { data = await api("GET", "/api/packages"); } catch (e) { return; }
  st.lostSince = false;
  if (data.center && st.instance && data.center.instance !== st.instance) {
    noticeRestart();
    st.instance = data.center.instance;
  }
  st.packages = data.packages || [];
  st.jobs = data.jobs || [];
  const before = st.jobStates;
  st.jobStates = {};
  for (const j of st.jobs) {
    st.jobStates[j.id] = j.state;
    if (before && before[j.id] && active({ state: before[j.id] }) && !active(j)) ended(j);
  }
  renderAll();
  // A server install whose downloaded file has a wizard waits for the owner who asked for it.
  const asking = st.jobs.find((j) => j.state === "asking" && j.user === st.user && j.pages);
  if (asking && st.wizardJob !== asking.id && $("wizard").hidden) {
    st.wizardJob = asking.id;
    askWizard({ displayname: asking.displayname || asking.name, pages: asking.pages, license: asking.license,
      note: t("wizard.answer", { name: asking.displayname || asking.name }) },
      async (answers) => {
        try { await api("POST", "/api/answer", { job: asking.id, wizard: answers }); refresh(); } catch (e) { notice(e.message); }
      },
      () => cancelJob(asking.id));
  }
}

// --- the package server's catalogue ------------------------------------------------------

function offerButton(o) {
  const busy = st.jobs.find((j) => j.name === o.name && active(j));
  const action = !o.installed_version ? "install" : o.upgradable ? "upgrade" : "reinstall";
  const label = busy ? t("status.busy", { op: opWord(busy.op) }) : t(action);
  return el("button", { type: "button", class: "primary", "data-action": action, disabled: !!busy,
    "aria-label": t("action.named", { action: t(action), name: o.displayname }),
    onclick: () => act("install", o.name, { source: "server" }) }, label);
}

function renderOffers() {
  const q = $("search").value.trim().toLowerCase();
  const filter = $("filter").value;
  const category = $("category").value;
  const list = st.offers.filter((o) => (!q || o.name.toLowerCase().includes(q) ||
      o.displayname.toLowerCase().includes(q) || (o.description || "").toLowerCase().includes(q)) &&
    (filter === "all" || (filter === "available" && !o.installed_version) ||
      (filter === "installed" && o.installed_version) || (filter === "upgradable" && o.upgradable)) &&
    (!category || o.category === category));
  const busy = st.jobs.filter(active).map((j) => j.name);
  const key = JSON.stringify([list, busy, st.admin, st.textLang]);
  if (key === st.shown.offers) return;
  st.shown.offers = key;
  const none = $("no-results");
  none.textContent = st.offers.length ? t("no.results") : t("no.offers");
  none.hidden = list.length !== 0;
  $("offers").replaceChildren(...list.map((o) => {
    const meta = [o.version, o.size ? t("size.download", { size: sizeText(o.size) }) : "",
      o.maintainer ? t("by", { maintainer: o.maintainer }) : ""].filter(Boolean).join(" · ");
    return el("article", { class: "card", "data-offer": o.name, "aria-labelledby": "offer-" + o.name },
      el("div", { class: "head" }, icon(o.name, o.displayname, o.icon),
        el("div", {}, el("h3", { id: "offer-" + o.name }, o.displayname), el("div", { class: "version" }, meta))),
      o.installed_version ? el("div", { class: "meta installed-version" }, t("installed.version", { version: o.installed_version })) : null,
      el("p", { class: "desc" }, o.description || ""),
      o.changelog ? el("details", {}, el("summary", {}, t("changelog")), el("pre", {}, o.changelog)) : null,
      st.admin ? el("div", { class: "actions" }, offerButton(o)) : null);
  }));
}

async function loadCatalogue(fresh, quiet) {
  if (!quiet) notice("");
  try {
    const data = await api("GET", "/api/catalogue?lang=" + st.lang + (fresh ? "&refresh=1" : ""));
    st.offers = data.packages;
    st.offersLoaded = true;
    const cats = [...new Set(st.offers.map((o) => o.category).filter(Boolean))].sort();
    const sel = $("category");
    const was = sel.value;
    sel.replaceChildren(el("option", { value: "" }, t("category.all")), ...cats.map((c) => el("option", { value: c }, c)));
    sel.value = cats.includes(was) ? was : "";
    $("category-box").hidden = cats.length === 0;
    st.shown.offers = "";
    renderOffers();
  } catch (e) {
    if (!quiet) notice(e.message);
  }
}

async function loadLog() {
  try {
    const data = await api("GET", "/api/log");
    $("log-table").tBodies[0].replaceChildren(...data.entries.slice().reverse().map((e) => el("tr", {},
      el("td", {}, e.time), el("td", {}, e.user), el("td", {}, e.action), el("td", {}, e.name),
      el("td", {}, e.version), el("td", { class: e.outcome }, e.outcome))));
  } catch (e) {
    notice(e.message);
  }
}

// --- installs and their wizard ---------------------------------------------------------

// Asks the install wizard's questions of a package file on the NAS, then installs that file.
async function installFile(file) {
  notice("");
  let wiz;
  try {
    wiz = await api("POST", "/api/wizard", { file, lang: st.lang });
  } catch (e) {
    notice(e.message);
    return;
  }
  askKept(wiz);
}

// A package file from the browser's computer: sent as it is, then installed like one on the NAS.
async function uploadFile(file) {
  if (!file) { notice(t("upload.choose")); return; }
  notice(t("upload.sending", { file: file.name }));
  let up;
  try {
    const res = await fetch("/api/upload?lang=" + st.lang, { method: "POST", credentials: "same-origin",
      headers: { "Content-Type": "application/octet-stream", "X-CSRF-Token": st.csrf }, body: file });
    up = await res.json().catch(() => ({ error: { message: res.statusText } }));
    if (!res.ok) throw new Error((up.error && up.error.message) || ("HTTP " + res.status));
  } catch (e) {
    notice(e.message);
    return;
  }
  notice("");
  askKept(up);
}

function askKept(found) {
  // The licence is agreed to when a package is new to the NAS, not at its upgrade.
  const wiz = Object.assign({}, found, { license: found.mode === "install" ? found.license : "" });
  const go = (answers) => act("install", wiz.name, answers ? { source: "upload", upload: wiz.upload, wizard: answers }
    : { source: "upload", upload: wiz.upload });
  if ((!wiz.pages || !wiz.pages.length) && !wiz.license) go(null);
  else askWizard(wiz, go, () => {});
}

function closeWizard() {
  const form = $("wizard");
  form.hidden = true;
  form.replaceChildren();
  form.onsubmit = null;
}

// The validation rules of a text field: on the field itself or in its "validator".
function rulesOf(sub) {
  const v = Object.assign({}, sub, sub.validator && typeof sub.validator === "object" ? sub.validator : {});
  let regex = null, regexText = v.regexText || v.invalidText;
  let r = v.regex;
  if (r && typeof r === "object") { regexText = r.errorText || regexText; r = r.expr; }
  if (typeof r === "string" && r) {
    const m = /^\/(.*)\/([gimsuy]*)$/s.exec(r);
    try { regex = m ? new RegExp(m[1], m[2].replace("g", "")) : new RegExp(r); } catch (e) { regex = null; }
  }
  return { allowBlank: v.allowBlank !== false, minLength: Number(v.minLength) || 0,
    maxLength: Number(v.maxLength) || 0, regex, blankText: v.blankText, regexText };
}

// What is wrong with a text answer, or "".
function problemOf(input) {
  const r = input._rules;
  const v = input.value;
  if (!v) return r.allowBlank ? "" : (r.blankText || t("wizard.blank"));
  if (r.minLength && v.length < r.minLength) return t("wizard.short", { count: r.minLength });
  if (r.maxLength && v.length > r.maxLength) return t("wizard.long", { count: r.maxLength });
  if (r.regex && !r.regex.test(v)) return r.regexText || t("wizard.invalid");
  return "";
}

// The choices of a combobox: a list of values, of [value, text] pairs, or of objects.
function choicesOf(sub) {
  const store = Array.isArray(sub.store) ? sub.store : Array.isArray(sub.options) ? sub.options
    : sub.store && Array.isArray(sub.store.data) ? sub.store.data : [];
  return store.map((c) => Array.isArray(c) ? [String(c[0]), String(c.length > 1 ? c[1] : c[0])]
    : c && typeof c === "object" ? [String(c.value ?? c[sub.valueField] ?? ""), String(c.label ?? c.display ?? c[sub.displayField] ?? c.value ?? "")]
      : [String(c), String(c)]);
}

// Shows wiz's pages one at a time; done(answers) at the end, cancelled() on Cancel.
function askWizard(wiz, done, cancelled) {
  const form = $("wizard");
  let page = 0;
  const inputs = [];
  let n = 0;
  const pages = wiz.pages.map((p, i) => {
    const box = el("div", { class: "wizard-page", "data-page": String(i) },
      el("h3", { id: i === 0 ? "wizard-title" : undefined }, wiz.displayname + ": " + (p.step_title || t("wizard.installation"))));
    if (wiz.note) box.append(el("p", { class: "wizard-note" }, wiz.note));
    for (const item of p.items || []) {
      const type = item.type || "textfield";
      const group = "wiz-" + i + "-" + (n++);
      const fieldset = el("fieldset", {}, el("legend", {}, item.desc || ""));
      for (const sub of item.subitems || []) {
        if (!sub.key) continue;
        const id = "wiz-" + (n++);
        const checkedByDefault = sub.defaultValue === true || sub.defaultValue === "true";
        let input;
        if (type === "singleselect" || type === "multiselect") {
          input = el("input", { type: type === "singleselect" ? "radio" : "checkbox", id, "data-key": sub.key,
            name: type === "singleselect" ? group : undefined });
          input.checked = checkedByDefault;
          fieldset.append(el("div", { class: "choice" }, input, el("label", { for: id }, sub.desc || sub.key)));
        } else {
          const err = el("p", { class: "error", id: id + "-error", hidden: true });
          if (type === "combobox") {
            input = el("select", { id, "data-key": sub.key, "aria-describedby": id + "-error" },
              ...choicesOf(sub).map(([v, text]) => el("option", { value: v }, text)));
            if (sub.defaultValue !== undefined) input.value = String(sub.defaultValue);
            input._rules = { allowBlank: sub.allowBlank !== false };
          } else {
            input = el("input", { type: type === "password" ? "password" : "text", id, "data-key": sub.key,
              placeholder: sub.emptyText || undefined, "aria-describedby": id + "-error" });
            input.value = sub.defaultValue === undefined ? "" : String(sub.defaultValue);
            input._rules = rulesOf(sub);
            if (!input._rules.allowBlank) input.setAttribute("aria-required", "true");
          }
          input._error = err;
          fieldset.append(el("div", { class: "field" }, el("label", { for: id }, sub.desc || sub.key), input, err));
        }
        input._page = i;
        inputs.push(input);
      }
      box.append(fieldset);
    }
    return box;
  });
  // A package's licence comes first, and is agreed to before anything else is asked.
  let accept = null;
  if (wiz.license) {
    accept = el("input", { type: "checkbox", id: "wizard-accept", "aria-describedby": "wizard-accept-error" });
    accept._error = el("p", { class: "error", id: "wizard-accept-error", hidden: true });
    const box = el("div", { class: "wizard-page", "data-page": "licence" },
      el("h3", { id: "wizard-title" }, wiz.displayname + ": " + t("licence")));
    if (wiz.note) box.append(el("p", { class: "wizard-note" }, wiz.note));
    box.append(el("pre", { class: "licence", tabindex: "0", "aria-label": t("licence") }, wiz.license),
      el("div", { class: "choice" }, accept, el("label", { for: "wizard-accept" }, t("licence.accept"))), accept._error);
    pages.unshift(box);
    for (const i of inputs) i._page += 1;
    for (const b of pages.slice(1)) { const h = b.querySelector("#wizard-title"); if (h) h.removeAttribute("id"); }
  }
  const back = el("button", { type: "button", id: "wizard-back" }, t("wizard.back"));
  const next = el("button", { type: "submit", id: "wizard-next", class: "primary" }, t("wizard.next"));
  const cancel = el("button", { type: "button", id: "wizard-cancel" }, t("wizard.cancel"));
  function show() {
    pages.forEach((b, i) => { b.hidden = i !== page; });
    back.disabled = page === 0;
    next.textContent = page === pages.length - 1 ? t("wizard.install") : t("wizard.next");
  }
  // The answers of the page shown must be right before it is left.
  function pageValid() {
    let first = null;
    if (accept && page === 0) {
      accept._error.textContent = accept.checked ? "" : t("licence.required");
      accept._error.hidden = accept.checked;
      if (accept.checked) accept.removeAttribute("aria-invalid"); else accept.setAttribute("aria-invalid", "true");
      if (!accept.checked) first = accept;
    }
    for (const i of inputs) {
      if (i._page !== page || !i._rules) continue;
      const problem = i.tagName === "SELECT" ? (!i.value && !i._rules.allowBlank ? t("wizard.blank") : "") : problemOf(i);
      i._error.textContent = problem;
      i._error.hidden = !problem;
      if (problem) i.setAttribute("aria-invalid", "true"); else i.removeAttribute("aria-invalid");
      if (problem && !first) first = i;
    }
    if (first) first.focus();
    return !first;
  }
  back.addEventListener("click", () => { page -= 1; show(); });
  cancel.addEventListener("click", () => { closeWizard(); cancelled(); });
  form.onsubmit = (ev) => {
    ev.preventDefault();
    if (!pageValid()) return;
    if (page < pages.length - 1) { page += 1; show(); return; }
    const answers = {};
    for (const i of inputs)
      answers[i.dataset.key] = i.type === "radio" || i.type === "checkbox" ? String(i.checked) : i.value;
    closeWizard();
    done(answers);
  };
  form.replaceChildren(...pages, el("div", { class: "actions" }, back, next, cancel));
  form.hidden = false;
  show();
  form.scrollIntoView({ block: "nearest" });
}

// --- updates ---------------------------------------------------------------------------

async function loadSettings(stored) {
  let s = stored;
  try {
    if (!s) s = await api("GET", "/api/settings");
  } catch (e) {
    notice(e.message);
    return;
  }
  const names = st.packages.map((p) => p.name);
  $("set-desktop").checked = s.desktop_notification;
  $("set-email").checked = s.email_notification;
  $("auto-" + s.auto_update).checked = true;
  for (const n of s.auto_update_packages) if (!names.includes(n)) names.push(n);
  $("auto-packages").replaceChildren(...names.map((n) => {
    const box = el("input", { type: "checkbox", "data-package": n, id: "auto-pkg-" + n, disabled: !st.admin });
    box.checked = s.auto_update_packages.includes(n);
    return el("label", { for: "auto-pkg-" + n }, box, " " + n);
  }));
  $("settings-state").textContent = t("periodic", { state: t(s.periodic_check ? "periodic.on" : "periodic.off") });
}

async function saveSettings() {
  notice("");
  const mode = document.querySelector("input[name=auto]:checked");
  const body = { desktop: $("set-desktop").checked, email: $("set-email").checked,
    auto_update: mode ? mode.value : "off",
    packages: [...document.querySelectorAll("#auto-packages input:checked")].map((i) => i.dataset.package) };
  try {
    await loadSettings(await api("POST", "/api/settings", body));
    $("settings-state").textContent += " " + t("saved");
  } catch (e) {
    notice(e.message);
  }
}

function renderUpgrades() {
  const ups = st.upgrades || [];
  $("upgrade-result").textContent = st.upgrades === null ? "" : ups.length ? t("upgrades.found", { count: ups.length }) : t("upgrades.none");
  $("upgrade-list").replaceChildren(...ups.map((u) => el("li", { "data-upgrade": u.name },
    el("span", {}, (u.displayname || u.name) + " " + u.installed_version + " → " + u.version),
    st.admin ? el("button", { type: "button", "data-action": "upgrade",
      "aria-label": t("action.named", { action: t("upgrade"), name: u.displayname || u.name }),
      onclick: () => act("install", u.name, { source: "server" }) }, t("upgrade")) : null)));
  $("upgrade-all").hidden = !st.admin || ups.length < 1;
}

async function checkUpgrades() {
  notice("");
  st.upgrades = null;
  renderUpgrades();
  $("upgrade-result").textContent = t("checking");
  try {
    const data = await api("POST", "/api/upgrade-check", {});
    st.upgrades = data.upgradable || [];
  } catch (e) {
    st.upgrades = null;
    notice(e.message);
  }
  renderUpgrades();
}

async function upgradeAll() {
  for (const u of st.upgrades || []) await act("install", u.name, { source: "server" });
}

// --- views ---------------------------------------------------------------------------

function showView(name, focus) {
  for (const tab of document.querySelectorAll(".tab")) {
    const on = tab.dataset.view === name;
    tab.classList.toggle("active", on);
    tab.setAttribute("aria-selected", String(on));
    tab.tabIndex = on ? 0 : -1;
    if (on && focus) tab.focus();
  }
  for (const v of document.querySelectorAll(".view")) v.hidden = v.id !== name;
  if (name === "catalogue") loadCatalogue(false);
  if (name === "log") loadLog();
  if (name === "updates") loadSettings(null);
}

document.addEventListener("DOMContentLoaded", async () => {
  await setLanguage("");
  $("lang-choice").addEventListener("change", async () => {
    localStorage.setItem("lang", $("lang-choice").value);
    await setLanguage(st.nasLang || "");
  });
  $("notice-close").addEventListener("click", () => notice(""));
  $("login-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    notice("");
    try {
      await showMain(await api("POST", "/api/login", { user: $("login-user").value, password: $("login-password").value }));
    } catch (e) {
      notice(e.message);
    }
  });
  $("logout").addEventListener("click", async () => {
    try { await api("POST", "/api/logout", {}); } catch (e) { /* gone anyway */ }
    showLogin();
  });
  $("file-form").addEventListener("submit", (ev) => { ev.preventDefault(); installFile($("file-path").value.trim()); });
  $("upload-form").addEventListener("submit", (ev) => { ev.preventDefault(); uploadFile($("upload-file").files[0]); });
  for (const id of ["search", "filter", "category"]) $(id).addEventListener("input", renderOffers);
  $("search-form").addEventListener("submit", (ev) => ev.preventDefault());
  $("refresh").addEventListener("click", () => loadCatalogue(true));
  $("check-upgrades").addEventListener("click", checkUpgrades);
  $("upgrade-all").addEventListener("click", upgradeAll);
  $("settings-form").addEventListener("submit", (ev) => { ev.preventDefault(); saveSettings(); });
  const tabs = [...document.querySelectorAll(".tab")];
  for (const tab of tabs) {
    tab.addEventListener("click", () => showView(tab.dataset.view));
    tab.addEventListener("keydown", (ev) => {
      const i = tabs.indexOf(tab);
      const to = ev.key === "ArrowRight" ? (i + 1) % tabs.length : ev.key === "ArrowLeft" ? (i + tabs.length - 1) % tabs.length
        : ev.key === "Home" ? 0 : ev.key === "End" ? tabs.length - 1 : -1;
      if (to >= 0) { ev.preventDefault(); showView(tabs[to].dataset.view, true); }
    });
  }
  try {
    const session = await api("GET", "/api/session");
    st.nasLang = session.nas_lang;
    await showMain(session);
  } catch (e) {
    showLogin();
    notice("");
  }
});
