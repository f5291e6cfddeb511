// Administration console: raw access to the local API through the shell's bridge. A request
// form (method, path, JSON body) shows the reply's status and body; a stream panel lists the
// server-sent events of a stream as they arrive; a download shows the byte count and SHA-256
// of a file; and the shell can be quit for good. Every request carries the stored session
// token.

import { channel, errorText, h, invoke, jsonText } from "./index-BkC46xbR.js";
import { titledWithTicket } from "./Ticket.es-BhtrX5ap.js";

const METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE"];

// The method, path and body inputs of one panel; read() gives the request record, or throws
// with a text for the user when the body is not JSON.
function requestFields(prefix, { method = "GET", path = "/api/health", withBody = true } = {}) {
  const methodInput = h(
    "select",
    { id: prefix + "-method", "aria-label": "方法" },
    METHODS.map((m) => h("option", { value: m, selected: m === method }, m)),
  );
  const pathInput = h("input", { id: prefix + "-path", type: "text", value: path, spellcheck: "false", "aria-label": "路径" });
  const bodyInput = withBody
    ? h("textarea", { id: prefix + "-body", rows: 4, spellcheck: "false", placeholder: "JSON 请求体（可留空）", "aria-label": "请求体" })
    : null;
  return {
    element: h("div", { class: "stack" }, h("div", { class: "row" }, methodInput, pathInput), bodyInput),
    read(sessionToken) {
      let body = null;
      const text = bodyInput ? bodyInput.value.trim() : "";
      if (text !== "") {
        try {
          body = JSON.parse(text);
        } catch (error) {
          throw new Error("请求体不是合法的 JSON：" + errorText(error));
        }
      }
      return { method: methodInput.value, path: pathInput.value.trim(), body, sessionToken };
    },
  };
}

function toBytes(reply) {
  if (reply instanceof Uint8Array) return reply;
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  if (Array.isArray(reply)) return Uint8Array.from(reply);
  throw new Error("下载结果不是字节数据");
}

async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

function requestPanel(context) {
  const fields = requestFields("request", { method: "GET", path: "/api/health" });
  const status = h("p", { id: "request-status", role: "status" });
  const body = h("pre", { id: "request-response", class: "output" });
  const send = h("button", { id: "request-send", type: "submit" }, "发送");
  async function submit(event) {
    event.preventDefault();
    status.classList.remove("error");
    let request;
    try {
      request = fields.read(context.sessionToken);
    } catch (error) {
      status.textContent = errorText(error);
      status.classList.add("error");
      return;
    }
    send.disabled = true;
    status.textContent = "请求中…";
    body.textContent = "";
    try {
      const reply = await invoke("talvo_api_request", { request });
      status.textContent = "HTTP " + (reply && reply.status);
      body.textContent = jsonText(reply ? reply.body : null);
    } catch (error) {
      status.textContent = "请求失败：" + errorText(error);
      status.classList.add("error");
    } finally {
      send.disabled = false;
    }
  }
  return h(
    "form",
    { class: "card", id: "request-form", onsubmit: submit },
    h("h3", null, "API 请求"),
    fields.element,
    h("div", { class: "row" }, send),
    status,
    body,
  );
}

function streamPanel(context) {
  const fields = requestFields("stream", { method: "POST", path: "/api/chat/stream" });
  const status = h("p", { id: "stream-status", role: "status" });
  const events = h("ol", { id: "stream-events", class: "events" });
  const start = h("button", { id: "stream-start", type: "submit" }, "开始");
  async function submit(event) {
    event.preventDefault();
    status.classList.remove("error");
    let request;
    try {
      request = fields.read(context.sessionToken);
    } catch (error) {
      status.textContent = errorText(error);
      status.classList.add("error");
      return;
    }
    start.disabled = true;
    events.replaceChildren();
    status.textContent = "接收中…";
    const onEvent = channel((message) => {
      const name = message && typeof message.event === "string" ? message.event : "message";
      events.append(h("li", null, h("span", { class: "event-name" }, name || "（无名）"), " ", jsonText(message ? message.data : null)));
      status.textContent = "接收中… 已收到 " + events.children.length + " 个事件";
    });
    try {
      await invoke("talvo_api_stream", { request, onEvent });
      status.textContent = "流已结束，共 " + events.children.length + " 个事件。";
    } catch (error) {
      status.textContent = "流失败：" + errorText(error);
      status.classList.add("error");
    } finally {
      start.disabled = false;
    }
  }
  return h(
    "form",
    { class: "card", id: "stream-form", onsubmit: submit },
    h("h3", null, "事件流"),
    fields.element,
    h("div", { class: "row" }, start),
    status,
    events,
  );
}

function downloadPanel(context) {
  const pathInput = h("input", { id: "download-path", type: "text", value: "/api/exports/latest", spellcheck: "false", "aria-label": "路径" });
  const status = h("p", { id: "download-status", role: "status" });
  const size = h("dd", { id: "download-size" }, "—");
  const digest = h("dd", { id: "download-sha256", class: "mono" }, "—");
  const fetchButton = h("button", { id: "download-start", type: "submit" }, "下载");
  async function submit(event) {
    event.preventDefault();
    status.classList.remove("error");
    fetchButton.disabled = true;
    status.textContent = "下载中…";
    size.textContent = "—";
    digest.textContent = "—";
    try {
      const request = { method: "GET", path: pathInput.value.trim(), body: null, sessionToken: context.sessionToken };
      const bytes = toBytes(await invoke("talvo_api_download", { request }));
      size.textContent = String(bytes.byteLength);
      digest.textContent = await sha256Hex(bytes);
      status.textContent = "下载完成。";
    } catch (error) {
      status.textContent = "下载失败：" + errorText(error);
      status.classList.add("error");
    } finally {
      fetchButton.disabled = false;
    }
  }
  return h(
    "form",
    { class: "card", id: "download-form", onsubmit: submit },
    h("h3", null, "下载"),
    h("div", { class: "row" }, pathInput, fetchButton),
    h("dl", { class: "facts" }, h("dt", null, "字节数"), size, h("dt", null, "SHA-256"), digest),
    status,
  );
}

function exitPanel() {
  const status = h("p", { id: "exit-status", role: "status" });
  const button = h(
    "button",
    {
      id: "background-exit",
      type: "button",
      class: "danger",
      onclick: async () => {
        button.disabled = true;
        status.textContent = "正在退出…";
        try {
          await invoke("talvo_background_exit");
        } catch (error) {
          status.textContent = "退出失败：" + errorText(error);
          status.classList.add("error");
          button.disabled = false;
        }
      },
    },
    "完全退出",
  );
  return h(
    "section",
    { class: "card" },
    h("h3", null, "后台运行"),
    h("p", { class: "muted" }, "关闭窗口后 Zavik 会留在托盘中；“完全退出”会停止本地内核并结束程序。"),
    h("div", { class: "row" }, button),
    status,
  );
}

export function mount(container, context) {
  container.append(
    titledWithTicket("h2", "管理控制台"),
    h("div", { class: "grid" }, requestPanel(context), streamPanel(context), downloadPanel(context), exitPanel()),
  );
}
