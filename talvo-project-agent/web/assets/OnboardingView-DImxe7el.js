// Onboarding view: diagnoses the local kernel (the local API the shell supervises) and repairs
// it. The diagnosis shows its flags, what blocks the kernel and what to do next; the repair
// shows its status and message and the diagnosis it rests on.

import { errorText, h, invoke, jsonText } from "./index-BkC46xbR.js";
import { titledWithTicket } from "./Ticket.es-BhtrX5ap.js";

const FLAGS = [
  ["reachable", "端口可连接"],
  ["healthy", "健康检查通过"],
  ["authenticated", "通过桌面 HMAC 校验"],
  ["compatible", "与当前前端兼容"],
  ["managedByDesktop", "由桌面端托管"],
];

const REPAIR_STATUS = {
  already_ready: "无需修复",
  repaired: "已修复",
  blocked: "被阻止",
  failed: "修复失败",
};

function list(id, items, emptyText) {
  if (!Array.isArray(items) || items.length === 0) return h("p", { id, class: "muted" }, emptyText);
  return h("ul", { id }, items.map((item) => h("li", null, typeof item === "string" ? item : jsonText(item))));
}

function renderDiagnosis(target, diagnosis) {
  if (!diagnosis || typeof diagnosis !== "object") {
    target.replaceChildren(h("p", { class: "error" }, "诊断结果无法识别：" + jsonText(diagnosis)));
    return;
  }
  const flags = h(
    "ul",
    { id: "diagnosis-flags", class: "flags" },
    FLAGS.map(([key, label]) =>
      h(
        "li",
        { class: diagnosis[key] === true ? "ok" : "bad", "data-flag": key },
        (diagnosis[key] === true ? "✓ " : "✗ ") + label,
      ),
    ),
  );
  const facts = h(
    "dl",
    { class: "facts" },
    h("dt", null, "端口"),
    h("dd", { id: "diagnosis-port" }, String(diagnosis.port ?? "—")),
    h("dt", null, "内核版本"),
    h("dd", null, diagnosis.apiVersion ?? "未知"),
    h("dt", null, "能力"),
    h("dd", null, Array.isArray(diagnosis.capabilities) && diagnosis.capabilities.length ? diagnosis.capabilities.join("、") : "—"),
    h("dt", null, "检查时间"),
    h("dd", null, diagnosis.checkedAt ?? "—"),
  );
  const startup = diagnosis.startupDiagnostic
    ? h("p", { id: "diagnosis-startup", class: "muted" }, "上次启动：" + (diagnosis.startupDiagnostic.message ?? jsonText(diagnosis.startupDiagnostic)))
    : null;
  const parts = [
    flags,
    facts,
    startup,
    h("h3", null, "阻碍"),
    list("diagnosis-blockers", diagnosis.blockers, "没有阻碍。"),
    h("h3", null, "下一步"),
    list("diagnosis-next-actions", diagnosis.nextActions, "无需操作。"),
  ];
  target.replaceChildren(...parts.filter(Boolean));
}

export function mount(container) {
  const diagnosisArea = h("div", { id: "diagnosis", "aria-live": "polite" });
  const repairArea = h("div", { id: "repair-result", role: "status" });
  const diagnoseButton = h("button", { id: "diagnose", type: "button", class: "secondary" }, "重新诊断");
  const repairButton = h("button", { id: "repair", type: "button" }, "修复内核");

  async function diagnose() {
    diagnoseButton.disabled = true;
    diagnosisArea.replaceChildren(h("p", { class: "muted" }, "正在诊断内核…"));
    try {
      renderDiagnosis(diagnosisArea, await invoke("talvo_kernel_diagnose"));
    } catch (error) {
      diagnosisArea.replaceChildren(h("p", { class: "error" }, "诊断失败：" + errorText(error)));
    } finally {
      diagnoseButton.disabled = false;
    }
  }

  async function repair() {
    repairButton.disabled = true;
    repairArea.replaceChildren(h("p", { class: "muted" }, "正在修复内核，最长约一分钟…"));
    try {
      const outcome = await invoke("talvo_kernel_repair");
      const status = outcome && typeof outcome.status === "string" ? outcome.status : "";
      repairArea.replaceChildren(
        h(
          "p",
          { id: "repair-status", class: status === "repaired" || status === "already_ready" ? "ok" : "error", "data-status": status },
          (REPAIR_STATUS[status] ?? status) + "（" + status + "）",
        ),
        h("p", { id: "repair-message" }, outcome && outcome.message ? outcome.message : ""),
      );
      if (outcome && outcome.diagnostic) renderDiagnosis(diagnosisArea, outcome.diagnostic);
    } catch (error) {
      repairArea.replaceChildren(h("p", { id: "repair-status", class: "error" }, "修复失败：" + errorText(error)));
    } finally {
      repairButton.disabled = false;
    }
  }

  diagnoseButton.addEventListener("click", diagnose);
  repairButton.addEventListener("click", repair);
  container.append(
    h(
      "section",
      { class: "card" },
      titledWithTicket("h2", "内核引导"),
      h("p", { class: "muted" }, "检查本地内核是否在线、是否通过桌面身份校验并与当前前端兼容；必要时由桌面端修复。"),
      h("div", { class: "row" }, repairButton, diagnoseButton),
      repairArea,
      diagnosisArea,
    ),
  );
  diagnose();
}
