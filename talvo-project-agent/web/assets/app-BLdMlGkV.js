// The framework's application and image commands: the application's name, version and
// identity, and images held by the shell (created from pixels, encoded bytes or a file,
// read back as pixels and size).

import { invoke } from "./index-BkC46xbR.js";

export function getVersion() {
  return invoke("plugin:app|version");
}

export function getName() {
  return invoke("plugin:app|name");
}

export function getVessaVersion() {
  return invoke("plugin:app|vessa_version");
}

export function getIdentifier() {
  return invoke("plugin:app|identifier");
}

export function getBundleType() {
  return invoke("plugin:app|bundle_type");
}

// An image held by the shell, known to the page by its resource id.
export class Image {
  constructor(rid) {
    this.rid = rid;
  }

  static async new(rgba, width, height) {
    return new Image(await invoke("plugin:image|new", { rgba: Array.from(rgba), width, height }));
  }

  static async fromBytes(bytes) {
    return new Image(await invoke("plugin:image|from_bytes", { bytes: Array.from(bytes) }));
  }

  static async fromPath(path) {
    return new Image(await invoke("plugin:image|from_path", { path }));
  }

  async rgba() {
    return new Uint8Array(await invoke("plugin:image|rgba", { rid: this.rid }));
  }

  async size() {
    return invoke("plugin:image|size", { rid: this.rid });
  }
}
