// Main module of the Zavik desktop UI. It renders into #root, loads the three views and the
// update modules only when they are opened, and is the one place that talks to the desktop
// bridge, the object the host installs in the page as window.__VESSA_BRIDGE__:
//
//   invoke(command, args) -> Promise of the reply (JSON value, or bytes for downloads);
//                            rejected with the command's error text
//   new Channel()         -> a channel to pass as an argument; the host delivers each
//                            message to its onmessage, in order
//
// Tests install a fake bridge under the same name.

const BRIDGE_NAME = "__VESSA_BRIDGE__";

function bridge() {
  const found = window[BRIDGE_NAME];
  if (!found || typeof found.invoke !== "function") {
    throw new Error("桌面桥接不可用：请在 Zavik 桌面端中打开此页面。");
  }
  return found;
}

export function invoke(command, args) {
  try {
    return Promise.resolve(args === undefined ? bridge().invoke(command) : bridge().invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// A channel whose messages go to onMessage; messages sent as JSON text are parsed first.
export function channel(onMessage) {
  const created = new (bridge().Channel)();
  created.onmessage = (message) => {
    if (typeof message === "string") {
      try {
        message = JSON.parse(message);
      } catch {
        // Not JSON: handed on as it came.
      }
    }
    onMessage(message);
  };
  return created;
}

export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

export function jsonText(value) {
  if (value === undefined) return "";
  if (typeof value === "string") return value;
  return JSON.stringify(value, null, 2);
}

// Builds an element. Text always goes in as text, never as markup: replies of the local API
// are shown as they came.
export function h(tag, props, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") {
      element.addEventListener(key.slice(2), value);
    } else if (key === "value") {
      element.value = value;
    } else {
      element.setAttribute(key, value === true ? "" : String(value));
    }
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child instanceof Node ? child : String(child));
  }
  return element;
}

const VIEWS = {
  login: { label: "登录", load: () => import("./LoginView-XRvRHYDg.js") },
  onboarding: { label: "内核引导", load: () => import("./OnboardingView-DImxe7el.js") },
  admin: { label: "管理控制台", load: () => import("./AdminConsole-O-Dglpsu.js") },
};

const session = { token: null, error: null, loaded: false };
let sessionBadge = null;

function renderSessionBadge() {
  if (!sessionBadge) return;
  if (!session.loaded) {
    sessionBadge.textContent = "正在读取会话…";
  } else if (session.error) {
    sessionBadge.textContent = "读取会话失败：" + session.error;
  } else {
    sessionBadge.textContent = session.token ? "会话：已登录" : "会话：未登录";
  }
  sessionBadge.classList.toggle("error", Boolean(session.error));
}

const sessionReady = invoke("zavik_session_get")
  .then(
    (token) => {
      session.token = typeof token === "string" ? token : null;
    },
    (error) => {
      session.error = errorText(error);
    },
  )
  .finally(() => {
    session.loaded = true;
    renderSessionBadge();
  });

// What a view gets: the stored session token (passed on as sessionToken) and a way to change
// it after a login or a logout.
const viewContext = {
  get sessionToken() {
    return session.token;
  },
  setSessionToken(token) {
    session.token = token;
    session.error = null;
    renderSessionBadge();
  },
};

let viewArea = null;
let navButtons = {};
let shownView = null;

function viewOfPath(pathname) {
  const name = pathname.replace(/^\/+|\/+$/g, "");
  return Object.hasOwn(VIEWS, name) ? name : null;
}

function markCurrent(name) {
  for (const [key, button] of Object.entries(navButtons)) {
    if (key === name) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  }
}

async function showView(name, { push } = { push: false }) {
  shownView = name;
  markCurrent(name);
  if (push && location.pathname !== "/" + name) history.pushState({ view: name }, "", "/" + name);
  viewArea.replaceChildren(h("p", { class: "muted" }, "加载中…"));
  try {
    const module = await VIEWS[name].load();
    await sessionReady;
    if (shownView !== name) return;
    const container = h("div", { class: "view", "data-view": name });
    viewArea.replaceChildren(container);
    module.mount(container, viewContext);
  } catch (error) {
    if (shownView !== name) return;
    viewArea.replaceChildren(h("p", { class: "error", role: "alert" }, "无法加载视图：" + errorText(error)));
  }
}

function welcome() {
  return h(
    "div",
    { class: "welcome" },
    h("h2", null, "欢迎使用 Zavik"),
    h("p", { class: "muted" }, "在左侧选择：登录会话、检查本地内核，或打开管理控制台。"),
  );
}

// The update check: both wrapper modules are loaded only now.
async function checkForUpdate(panel) {
  panel.replaceChildren(h("p", { class: "muted" }, "正在检查更新…"));
  let updater, app;
  try {
    [updater, app] = await Promise.all([import("./index-B-XxgFaX.js"), import("./app-BLdMlGkV.js")]);
  } catch (error) {
    panel.replaceChildren(h("p", { class: "error" }, "无法加载更新模块：" + errorText(error)));
    return;
  }
  const versionLine = h("p", { id: "app-version" }, "当前版本：…");
  const resultLine = h("p", { id: "update-result", role: "status" }, "正在检查更新…");
  panel.replaceChildren(versionLine, resultLine);
  try {
    versionLine.textContent = "当前版本：" + (await app.getVersion());
  } catch (error) {
    versionLine.textContent = "无法读取当前版本：" + errorText(error);
    versionLine.classList.add("error");
  }
  let update;
  try {
    update = await updater.check();
  } catch (error) {
    resultLine.textContent = "检查更新失败：" + errorText(error);
    resultLine.classList.add("error");
    return;
  }
  if (!update) {
    resultLine.textContent = "已是最新版本。";
    return;
  }
  resultLine.textContent = "发现新版本：" + update.version + (update.date ? "（" + update.date + "）" : "");
  const progress = h("p", { id: "update-progress", role: "status" });
  let received = 0;
  const install = h(
    "button",
    {
      id: "update-install",
      type: "button",
      onclick: async () => {
        install.disabled = true;
        progress.classList.remove("error");
        progress.textContent = "正在下载更新…";
        try {
          await update.downloadAndInstall((event) => {
            if (event && event.event === "Progress") {
              received += Number(event.data && event.data.chunkLength) || 0;
              progress.textContent = "已下载 " + received + " 字节";
            } else if (event && event.event === "Finished") {
              progress.textContent = "下载完成，正在安装…";
            }
          });
          progress.textContent = "更新已安装，重新启动 Zavik 后生效。";
        } catch (error) {
          progress.textContent = "安装更新失败：" + errorText(error);
          progress.classList.add("error");
          install.disabled = false;
        }
      },
    },
    "下载并安装",
  );
  if (update.body) panel.append(h("p", { class: "muted notes" }, update.body));
  panel.append(install, progress);
}

function renderApp(root) {
  sessionBadge = h("span", { id: "session-state", class: "badge" });
  renderSessionBadge();
  navButtons = {};
  const nav = h("nav", { class: "sidebar", "aria-label": "视图" });
  for (const [name, view] of Object.entries(VIEWS)) {
    navButtons[name] = h(
      "button",
      { type: "button", class: "nav-item", id: "nav-" + name, onclick: () => showView(name, { push: true }) },
      view.label,
    );
    nav.append(navButtons[name]);
  }
  const updatePanel = h("section", { id: "update-panel", class: "update-panel", "aria-live": "polite" });
  nav.append(
    h("div", { class: "spacer" }),
    h("button", { type: "button", class: "nav-item secondary", id: "check-update", onclick: () => checkForUpdate(updatePanel) }, "检查更新"),
    updatePanel,
  );
  viewArea = h("main", { id: "view", class: "content" }, welcome());
  root.replaceChildren(
    h(
      "div",
      { class: "app" },
      h("header", { class: "topbar" }, h("h1", { class: "brand" }, "Zavik 获客智能体"), sessionBadge),
      h("div", { class: "body" }, nav, viewArea),
    ),
  );
}

window.addEventListener("popstate", () => {
  const name = viewOfPath(location.pathname);
  if (name) showView(name);
  else {
    shownView = null;
    markCurrent(null);
    viewArea.replaceChildren(welcome());
  }
});

const root = document.getElementById("root");
renderApp(root);
const initial = viewOfPath(location.pathname);
if (initial) showView(initial);
