// The updater's commands, as the UI uses them: check() asks the update server (through the
// shell) for a newer release; an Update can then be downloaded, installed, or both at once.
// Download progress arrives on a channel as { event: "Started" | "Progress" | "Finished",
// data }.

import { channel, invoke } from "./index-BkC46xbR.js";

function progressChannel(onEvent) {
  return channel((event) => {
    if (typeof onEvent === "function") onEvent(event);
  });
}

export class Update {
  constructor(release) {
    this.rid = release.rid;
    this.currentVersion = release.currentVersion;
    this.version = release.version;
    this.date = release.date ?? null;
    this.body = release.body ?? null;
  }

  async download(onEvent) {
    await invoke("plugin:updater|download", { rid: this.rid, onEvent: progressChannel(onEvent) });
  }

  async install() {
    await invoke("plugin:updater|install", { rid: this.rid });
  }

  async downloadAndInstall(onEvent) {
    await invoke("plugin:updater|download_and_install", {
      rid: this.rid,
      onEvent: progressChannel(onEvent),
    });
  }
}

// The newer release, or null when the running version is the latest.
export async function check() {
  const release = await invoke("plugin:updater|check", {});
  return release ? new Update(release) : null;
}
