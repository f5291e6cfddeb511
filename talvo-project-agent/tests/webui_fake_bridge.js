// Test double of the desktop bridge, loaded before anything else on the page. The query
// string says what to do:
//   storage=dark | legacy-light | throws   what local storage holds (or that it throws)
//   view=none | login | onboarding | admin | update   the view to click through
//   fail=COMMAND (repeatable)   that command's call is rejected
// Every call is recorded; when the flow is done (or stuck), the record goes into the page as
// <pre id="bridge-log"> JSON, for the test to read from the dumped DOM.
(function () {
  "use strict";
  const params = new URLSearchParams(location.search);

  const storage = params.get("storage");
  if (storage === "throws") {
    Object.defineProperty(window, "localStorage", {
      configurable: true,
      get() {
        throw new DOMException("storage is disabled", "SecurityError");
      },
    });
  } else if (storage === "dark") {
    localStorage.setItem("zavik:theme", "dark");
  } else if (storage === "legacy-light") {
    localStorage.setItem("talvo-agent:theme", "light");
  }

  // Script errors, unhandled rejections and policy violations of the page.
  const problems = [];
  const text = (value) => (value && value.message) || String(value);
  window.addEventListener("error", (event) => problems.push("error: " + event.message));
  window.addEventListener("unhandledrejection", (event) => problems.push("unhandled rejection: " + text(event.reason)));
  window.addEventListener("securitypolicyviolation", (event) =>
    problems.push("policy: " + event.effectiveDirective + " blocked " + event.blockedURI),
  );

  const calls = [];
  let nextChannel = 1;
  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = null;
    }
  }

  // The arguments as JSON, each channel written as {"$channel": id}.
  function describe(value) {
    if (value instanceof Channel) return { $channel: value.id };
    if (Array.isArray(value)) return value.map(describe);
    if (value && typeof value === "object") {
      const out = {};
      for (const key of Object.keys(value)) out[key] = describe(value[key]);
      return out;
    }
    return value === undefined ? null : value;
  }

  const pause = () => new Promise((resolve) => setTimeout(resolve, 5));
  async function send(channel, messages) {
    for (const message of messages) {
      await pause();
      channel.onmessage(message);
    }
    return null;
  }

  function diagnosis(healthy) {
    return {
      environment: "desktop",
      port: 48321,
      reachable: true,
      healthy,
      authenticated: healthy,
      compatible: healthy,
      managedByDesktop: healthy,
      apiVersion: healthy ? "0.1.12" : "0.1.9",
      capabilities: ["health_capabilities"],
      checkedAt: "unix:1700000000",
      startupDiagnostic: null,
      blockers: healthy ? [] : ["当前内核版本是 0.1.9，需要 0.1.12。请关闭旧版 Zavik 后重试，或在设置里修复内核。"],
      nextActions: healthy ? [] : ["点击修复内核，让桌面端启动 Talvo 管理的本地 API。"],
    };
  }

  const replies = {
    zavik_session_get: () => "tok-from-vault",
    zavik_session_set: () => null,
    zavik_session_delete: () => null,
    talvo_kernel_diagnose: () => diagnosis(false),
    talvo_kernel_repair: () => ({
      status: "repaired",
      message: "内核已启动并通过兼容性检查。",
      diagnostic: diagnosis(true),
    }),
    talvo_api_request: (args) => ({ status: 201, body: { echoed: args.request.path } }),
    talvo_api_stream: (args) =>
      send(args.onEvent, [
        { event: "delta", data: { text: "你好" } },
        { event: "delta", data: { text: "世界" } },
        { event: "done", data: { tokens: 2 } },
      ]),
    talvo_api_download: () => new TextEncoder().encode("hello"),
    talvo_background_exit: () => null,
    "plugin:app|version": () => "0.1.12",
    "plugin:updater|check": () => ({
      rid: 7,
      currentVersion: "0.1.12",
      version: "0.1.13",
      date: "2025-01-02",
      body: "修复若干问题",
    }),
    "plugin:updater|download_and_install": (args) =>
      send(args.onEvent, [
        { event: "Started", data: { contentLength: 10 } },
        { event: "Progress", data: { chunkLength: 6 } },
        { event: "Progress", data: { chunkLength: 4 } },
        { event: "Finished", data: {} },
      ]),
  };
  const failing = new Set(params.getAll("fail"));

  window.__VESSA_BRIDGE__ = {
    Channel,
    invoke(command, args) {
      calls.push({ command, args: describe(args) });
      if (failing.has(command)) return Promise.reject("模拟失败：" + command);
      const reply = replies[command];
      if (!reply) return Promise.reject("Command " + command + " not found");
      return pause().then(() => reply(args));
    },
  };

  // --- clicking through ------------------------------------------------------------------
  const texts = {};
  const query = (selector) => document.querySelector(selector);
  async function waitFor(find, what) {
    for (let i = 0; i < 500; i++) {
      const found = find();
      if (found) return found;
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    throw new Error("timed out waiting for " + what);
  }
  const element = (selector) => waitFor(() => query(selector), selector);
  const click = async (selector) => (await element(selector)).click();
  async function fill(selector, value) {
    (await element(selector)).value = value;
  }
  // Waits until the element's text contains `part`, and keeps that text under `name`.
  async function expectText(name, selector, part) {
    const found = await waitFor(() => {
      const e = query(selector);
      return e && e.textContent.includes(part) ? e : null;
    }, selector + " to show " + JSON.stringify(part));
    texts[name] = found.textContent;
  }

  const flows = {
    none: async () => {
      await expectText("session", "#session-state", "会话：");
    },
    login: async () => {
      await click("#nav-login");
      await expectText("state before", "#login-state", "已保存");
      await fill("#login-token", "new-token-42");
      await click("#login-save");
      await expectText("saved", "#login-status", "已保存");
      await click("#login-delete");
      await expectText("deleted", "#login-status", "已删除");
      await expectText("state after", "#login-state", "未保存");
      await expectText("session", "#session-state", "未登录");
    },
    onboarding: async () => {
      await click("#nav-onboarding");
      await expectText("blockers", "#diagnosis-blockers", "需要 0.1.12");
      await expectText("next actions", "#diagnosis-next-actions", "点击修复内核");
      texts["flags before"] = query("#diagnosis-flags").textContent;
      await click("#repair");
      await expectText("repair status", "#repair-status", "repaired");
      await expectText("repair message", "#repair-message", "内核已启动");
      await expectText("flags after", "#diagnosis-flags", "✓ 健康检查通过");
    },
    admin: async () => {
      await click("#nav-admin");
      (await element("#request-method")).value = "POST";
      await fill("#request-path", "/api/projects?limit=5");
      await fill("#request-body", '{"name": "试点"}');
      await click("#request-send");
      await expectText("request status", "#request-status", "HTTP 201");
      await expectText("response body", "#request-response", "/api/projects?limit=5");
      await fill("#stream-path", "/api/chat/stream");
      await click("#stream-start");
      await expectText("stream status", "#stream-status", "流已结束");
      texts["stream events"] = query("#stream-events").textContent;
      await fill("#download-path", "/api/exports/7");
      await click("#download-start");
      await expectText("download size", "#download-size", "5");
      await expectText("download sha256", "#download-sha256", "2cf24dba");
      await click("#background-exit");
      await expectText("exit", "#exit-status", "正在退出");
    },
    update: async () => {
      await click("#check-update");
      await expectText("version", "#app-version", "0.1.12");
      if (failing.has("plugin:updater|check")) {
        await expectText("check", "#update-result", "检查更新失败");
        return;
      }
      await expectText("check", "#update-result", "0.1.13");
      await click("#update-install");
      await expectText("install", "#update-progress", "更新已安装");
    },
  };

  function readStorage() {
    try {
      return {
        "zavik:theme": localStorage.getItem("zavik:theme"),
        "talvo-agent:theme": localStorage.getItem("talvo-agent:theme"),
      };
    } catch (error) {
      return "unavailable";
    }
  }

  function finish(error) {
    // Words that only show up when the UI prints a value it should have formatted.
    const root = document.getElementById("root");
    const stray = ((root && root.innerText) || "").match(/\b(null|undefined|NaN)\b|\[object Object\]/g) || [];
    const record = {
      calls,
      problems,
      stray,
      texts,
      error: error ? String((error && error.stack) || error) : null,
      theme: document.documentElement.getAttribute("data-theme"),
      storage: readStorage(),
    };
    const log = document.createElement("pre");
    log.id = "bridge-log";
    log.hidden = true;
    // No "<", ">" or "&" in the text, so the dumped DOM holds the JSON unchanged.
    log.textContent = JSON.stringify(record).replace(
      /[<>&]/g,
      (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"),
    );
    document.body.append(log);
  }

  window.addEventListener("load", () => {
    const flow = flows[params.get("view") || "none"];
    if (!flow) return finish(new Error("unknown view " + params.get("view")));
    flow().then(() => finish(null), finish);
  });
})();
