// The package center page: talks to the back end's /api, polls while operations run.
"use strict";

let csrf = "";
let pollTimer = null;
let offers = [];
let user = "";
let askedJob = null;
const shown = { cards: "", jobs: "", messages: "" };

const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

function notice(text) {
  const n = $("notice");
  n.textContent = text || "";
  n.hidden = !text;
}

async function api(method, path, body) {
  const opts = { method, headers: {}, credentials: "same-origin" };
  if (body !== undefined) {
    opts.headers["Content-Type"] = "application/json";
    opts.headers["X-CSRF-Token"] = csrf;
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(path, opts);
  let data = {};
  try { data = await res.json(); } catch (e) { data = { error: { message: res.statusText } }; }
  if (!res.ok) {
    if (res.status === 401 && path !== "/api/login") showLogin();
    throw new Error((data.error && data.error.message) || ("HTTP " + res.status));
  }
  return data;
}

function showLogin() {
  $("login-view").hidden = false;
  $("main-view").hidden = true;
  $("who").hidden = true;
  if (pollTimer) { clearInterval(pollTimer); pollTimer = null; }
}

function showMain(session) {
  csrf = session.csrf;
  user = session.user;
  $("user").textContent = session.user + (session.admin ? " (administrator)" : "");
  $("who").hidden = false;
  $("login-view").hidden = true;
  $("main-view").hidden = false;
  refresh();
  if (!pollTimer) pollTimer = setInterval(refresh, 500);
}

async function act(op, name, extra) {
  notice("");
  try {
    await api("POST", "/api/action", Object.assign({ op, name }, extra || {}));
    refresh();
  } catch (e) {
    notice(e.message);
  }
}

function card(p, jobs) {
  const pending = jobs.find((j) => j.name === p.name && (j.state === "waiting" || j.state === "running"));
  const icon = p.icon ? el("img", { src: p.icon, alt: "" }) : el("div", { class: "noicon" });
  const status = pending ? (pending.state === "waiting" ? "waiting" : pending.op + "…") : p.status;
  const actions = el("div", { class: "actions" },
    el("button", { type: "button", "data-action": "start", onclick: () => act("start", p.name) }, "Start"),
    el("button", { type: "button", "data-action": "stop", onclick: () => act("stop", p.name) }, "Stop"),
    el("button", { type: "button", "data-action": "uninstall", onclick: () => {
      if (confirm("Uninstall " + p.displayname + "?")) act("uninstall", p.name);
    } }, "Uninstall"));
  if (p.open) actions.append(el("a", { href: p.open, target: "_blank", rel: "noopener noreferrer" }, "Open"));
  return el("div", { class: "card", "data-package": p.name },
    el("div", { class: "head" }, icon,
      el("div", {}, el("div", { class: "title" }, p.displayname), el("div", { class: "version" }, p.version))),
    el("span", { class: "status " + (pending ? "waiting" : p.status), "data-status": status }, status),
    el("div", { class: "desc" }, p.description || ""),
    actions);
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

function jobView(j) {
  const label = { waiting: "waiting", running: j.step || "running", asking: "waiting for your answers",
    done: j.step, failed: "failed", cancelled: "cancelled", interrupted: "interrupted" }[j.state];
  const line = el("div", { class: "line" },
    el("strong", {}, j.op + " " + j.name),
    el("progress", { max: "1", value: String(j.state === "failed" || j.state === "cancelled" ? 0 : j.fraction) }),
    el("span", { class: "job-state" }, label));
  if (j.cancellable)
    line.append(el("button", { type: "button", class: "job-cancel", onclick: () => cancelJob(j.id) }, "Cancel"));
  const box = el("div", { class: "job " + j.state, "data-job": j.id, "data-state": j.state }, line);
  if ((j.state === "cancelled" || j.state === "interrupted") && j.error)
    box.append(el("div", { class: "job-message" }, j.error.message || "cancelled"));
  if (j.after) box.append(el("div", { class: "job-after" }, j.after));
  if (j.state === "failed" && j.error) {
    const e = j.error;
    const dl = el("dl", {}, el("dt", {}, "What failed"), el("dd", { class: "job-message" }, (e.operation ? e.operation + ": " : "") + (e.message || "")));
    if (e.step) dl.append(el("dt", {}, "Step"), el("dd", { class: "job-step" }, e.step));
    if (e.state) {
      const s = e.state;
      dl.append(el("dt", {}, "State now"), el("dd", { class: "job-after" },
        s.installed ? (s.name + " " + s.version + " is installed; it is " + (s.status_text || "in an unknown state")) : (s.name + " is not installed")));
    }
    if (e.log) dl.append(el("dt", {}, "Full output"), el("dd", {}, e.log));
    box.append(dl);
    if (e.script && e.script.last_lines) {
      box.append(el("div", {}, e.script.command + " exited with " + e.script.exit_status + "; its last lines:"),
        el("pre", { class: "job-lines" }, e.script.last_lines.join("\n")));
    }
  }
  return box;
}

async function refresh() {
  let data;
  try { data = await api("GET", "/api/packages"); } catch (e) { return; }
  const jobs = data.jobs || [];
  // Redrawn only when something changed, so that a button is not replaced under the pointer.
  const pending = jobs.filter((j) => j.state === "waiting" || j.state === "running")
    .map((j) => [j.name, j.op, j.state]);
  const cardsKey = JSON.stringify([data.packages, pending]);
  if (cardsKey !== shown.cards) {
    shown.cards = cardsKey;
    $("cards").replaceChildren(...data.packages.map((p) => card(p, jobs)));
    $("no-packages").hidden = data.packages.length !== 0;
  }
  const said = jobs.filter((j) => j.message).reverse();
  const saidKey = JSON.stringify(said.map((j) => [j.id, j.message]));
  if (saidKey !== shown.messages) {
    shown.messages = saidKey;
    $("messages").hidden = said.length === 0;
    $("message-list").replaceChildren(...said.map((j) => el("li", { "data-package": j.name },
      el("strong", {}, j.name), " (" + j.op + "): ", el("span", { class: "message-text" }, j.message))));
  }
  // Everything under way, and the newest three that have ended.
  const active = (j) => j.state === "waiting" || j.state === "running";
  const ended = jobs.filter((j) => !active(j)).slice(-3);
  const list = jobs.filter((j) => active(j) || ended.includes(j)).reverse();
  const jobsKey = JSON.stringify(list);
  if (jobsKey !== shown.jobs) {
    shown.jobs = jobsKey;
    $("jobs").replaceChildren(...list.map(jobView));
  }
  // A server install whose downloaded file has a wizard waits for the owner who asked for it.
  const asking = jobs.find((j) => j.state === "asking" && j.user === user && j.pages);
  if (asking && askedJob !== asking.id) {
    askedJob = asking.id;
    askWizard({ displayname: asking.displayname || asking.name, pages: asking.pages }, $("offer-wizard"),
      async (answers) => {
        try { await api("POST", "/api/answer", { job: asking.id, wizard: answers }); refresh(); } catch (e) { notice(e.message); }
      }, () => cancelJob(asking.id));
  }
}

function renderOffers() {
  const q = $("search").value.trim().toLowerCase();
  const shown = offers.filter((o) => !q || o.name.toLowerCase().includes(q) ||
    o.displayname.toLowerCase().includes(q) || (o.description || "").toLowerCase().includes(q));
  $("offers").replaceChildren(...shown.map((o) => el("div", { class: "card", "data-offer": o.name },
    el("div", { class: "title" }, o.displayname),
    el("div", { class: "version" }, o.version + (o.installed_version ? " (installed: " + o.installed_version + ")" : "")),
    el("div", { class: "desc" }, o.description || ""),
    el("div", { class: "actions" },
      el("button", { type: "button", class: "primary", "data-action": "install",
        onclick: () => installOffer(o.name) },
        o.installed_version ? (o.installed_version === o.version ? "Reinstall" : "Upgrade") : "Install")))));
}

async function loadCatalogue(fresh) {
  notice("");
  try {
    const data = await api("GET", "/api/catalogue" + (fresh ? "?refresh=1" : ""));
    offers = data.packages;
    renderOffers();
  } catch (e) {
    notice(e.message);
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

// The NAS's language codes for the browser's languages.
const LANGS = { en: "enu", de: "ger", fr: "fre", it: "ita", es: "spn", nl: "dut", sv: "sve",
  da: "dan", nb: "nor", fi: "fin", pl: "plk", pt: "ptg", ru: "rus", cs: "csy", hu: "hun",
  tr: "trk", ja: "jpn", ko: "krn", zh: "cht" };
const lang = LANGS[(navigator.language || "en").slice(0, 2).toLowerCase()] || "enu";

// Asks the install wizard's questions, if the package has any, then installs.
async function installFile(file) {
  notice("");
  let wiz;
  try {
    wiz = await api("POST", "/api/wizard", { file, lang });
  } catch (e) {
    notice(e.message);
    return;
  }
  askWizard(wiz, $("wizard"), (answers) => act("install", wiz.name, answers ? { source: "upload", upload: wiz.upload, wizard: answers, lang } : { source: "upload", upload: wiz.upload }));
}

// A package file from the browser's computer: sent as it is, then installed like a file on
// the NAS (the back end keeps it under a name of its own and removes it after).
async function uploadFile(file) {
  if (!file) { notice("Choose a package file first."); return; }
  notice("Uploading " + file.name + " …");
  let up;
  try {
    const res = await fetch("/api/upload?lang=" + lang, { method: "POST", credentials: "same-origin",
      headers: { "Content-Type": "application/octet-stream", "X-CSRF-Token": csrf }, body: file });
    up = await res.json().catch(() => ({ error: { message: res.statusText } }));
    if (!res.ok) throw new Error((up.error && up.error.message) || ("HTTP " + res.status));
  } catch (e) {
    notice(e.message);
    return;
  }
  notice("");
  askWizard(up, $("wizard"), (answers) => act("install", "", answers ? { source: "upload", upload: up.upload, wizard: answers, lang } : { source: "upload", upload: up.upload }));
}

// A package of the package server: its one download gives the wizard pages, which the page
// shows once the operation asks for the answers.
function installOffer(name) {
  act("install", name, { source: "server", lang });
}

// Shows wiz's pages in form, one at a time; done(answers) at the end, done(null) when there
// are no pages.
function askWizard(wiz, form, done, cancelled) {
  if (!wiz.pages.length) {
    done(null);
    return;
  }
  let page = 0;
  const answers = {};
  const inputs = [];
  // One page at a time; every page's inputs are kept, so Back keeps the answers.
  const pages = wiz.pages.map((p, i) => {
    const box = el("div", { class: "wizard-page", "data-page": String(i) },
      el("h3", {}, wiz.displayname + ": " + (p.step_title || "Installation")));
    for (const item of p.items || []) {
      const type = item.type || "textfield";
      const group = "wiz-" + i + "-" + inputs.length;
      box.append(el("p", {}, item.desc || ""));
      for (const sub of item.subitems || []) {
        if (!sub.key) continue;
        let input;
        if (type === "singleselect") {
          input = el("input", { type: "radio", name: group, "data-key": sub.key });
          if (sub.defaultValue === true || sub.defaultValue === "true") input.checked = true;
        } else if (type === "multiselect") {
          input = el("input", { type: "checkbox", "data-key": sub.key });
          if (sub.defaultValue === true || sub.defaultValue === "true") input.checked = true;
        } else {
          input = el("input", { type: type === "password" ? "password" : "text", "data-key": sub.key });
          input.value = sub.defaultValue === undefined ? "" : String(sub.defaultValue);
        }
        inputs.push(input);
        box.append(el("label", {}, input, " " + (sub.desc || sub.key)));
      }
    }
    return box;
  });
  const back = el("button", { type: "button", id: "wizard-back" }, "Back");
  const next = el("button", { type: "submit", id: "wizard-next", class: "primary" }, "Next");
  const cancel = el("button", { type: "button", id: "wizard-cancel" }, "Cancel");
  function show() {
    pages.forEach((b, i) => { b.hidden = i !== page; });
    back.disabled = page === 0;
    next.textContent = page === pages.length - 1 ? "Install" : "Next";
  }
  back.addEventListener("click", () => { page -= 1; show(); });
  cancel.addEventListener("click", () => { form.hidden = true; form.replaceChildren(); if (cancelled) cancelled(); });
  form.onsubmit = (ev) => {
    ev.preventDefault();
    if (page < pages.length - 1) { page += 1; show(); return; }
    for (const i of inputs)
      answers[i.dataset.key] = i.type === "radio" || i.type === "checkbox" ? String(i.checked) : i.value;
    form.hidden = true;
    form.replaceChildren();
    done(answers);
  };
  form.replaceChildren(...pages, el("div", { class: "actions" }, back, next, cancel));
  form.hidden = false;
  show();
}

// The update settings as stored; the package list offers the installed packages.
async function loadSettings(stored) {
  let st = stored;
  try {
    if (!st) st = await api("GET", "/api/settings");
  } catch (e) {
    notice(e.message);
    return;
  }
  let names = [];
  try { names = (await api("GET", "/api/packages")).packages.map((p) => p.name); } catch (e) { /* shown elsewhere */ }
  // All at once, when both answers are here.
  $("set-desktop").checked = st.desktop_notification;
  $("set-email").checked = st.email_notification;
  $("auto-" + st.auto_update).checked = true;
  for (const n of st.auto_update_packages) if (!names.includes(n)) names.push(n);
  $("auto-packages").replaceChildren(...names.map((n) => {
    const box = el("input", { type: "checkbox", "data-package": n });
    box.checked = st.auto_update_packages.includes(n);
    return el("label", {}, box, " " + n);
  }));
  $("settings-state").textContent = "Periodic upgrade check: " + (st.periodic_check ? "scheduled" : "off");
}

async function saveSettings() {
  notice("");
  const mode = document.querySelector("input[name=auto]:checked");
  const body = { desktop: $("set-desktop").checked, email: $("set-email").checked,
    auto_update: mode ? mode.value : "off",
    packages: [...document.querySelectorAll("#auto-packages input:checked")].map((i) => i.dataset.package) };
  try {
    await loadSettings(await api("POST", "/api/settings", body));
    $("settings-state").textContent += " (saved)";
  } catch (e) {
    notice(e.message);
  }
}

async function checkUpgrades() {
  notice("");
  $("upgrade-result").textContent = "Asking the package servers …";
  $("upgrade-list").replaceChildren();
  try {
    const data = await api("POST", "/api/upgrade-check", {});
    const ups = data.upgradable || [];
    $("upgrade-result").textContent = ups.length ? ups.length + " upgrade(s) available:" : "Every installed package is up to date.";
    $("upgrade-list").replaceChildren(...ups.map((u) => el("li", { "data-upgrade": u.name },
      (u.displayname || u.name) + " " + u.installed_version + " → " + u.version + " ",
      el("button", { type: "button", onclick: () => act("install", u.name, { source: "server" }) }, "Upgrade"))));
  } catch (e) {
    $("upgrade-result").textContent = "";
    notice(e.message);
  }
}

function showView(name) {
  for (const t of document.querySelectorAll(".tab")) t.classList.toggle("active", t.dataset.view === name);
  for (const v of document.querySelectorAll(".view")) v.hidden = v.id !== name;
  if (name === "catalogue") loadCatalogue(false);
  if (name === "log") loadLog();
  if (name === "updates") loadSettings(null);
}

document.addEventListener("DOMContentLoaded", async () => {
  $("login-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    notice("");
    try {
      showMain(await api("POST", "/api/login", { user: $("login-user").value, password: $("login-password").value }));
    } catch (e) {
      notice(e.message);
    }
  });
  $("logout").addEventListener("click", async () => {
    try { await api("POST", "/api/logout", {}); } catch (e) { /* gone anyway */ }
    showLogin();
  });
  $("file-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    installFile($("file-path").value.trim());
  });
  $("upload-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    uploadFile($("upload-file").files[0]);
  });
  $("search").addEventListener("input", renderOffers);
  $("search-form").addEventListener("submit", (ev) => ev.preventDefault());
  $("refresh").addEventListener("click", () => loadCatalogue(true));
  $("check-upgrades").addEventListener("click", checkUpgrades);
  $("settings-form").addEventListener("submit", (ev) => { ev.preventDefault(); saveSettings(); });
  for (const t of document.querySelectorAll(".tab")) t.addEventListener("click", () => showView(t.dataset.view));
  try { showMain(await api("GET", "/api/session")); } catch (e) { showLogin(); notice(""); }
});
