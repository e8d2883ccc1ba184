// The nodes page of the provider window: the user's ordered list of signalling servers
// (CrossDesk) or web deployments (Osmium), kept in this provider's local storage, and the
// button that leaves for the chosen one. The provider is the page's fragment.

const STORAGE_PREFIX = "chenglan.provider-nodes.v1.";
const MAX_ROWS = 32;
const SLIDE_MS = 130;

const PROVIDERS = {
  crossdesk: {
    name: "CrossDesk",
    defaultAddress: "wss://api.crossdesk.cn:9099",
    scheme: "wss:",
    help: "选择与被控端相同的信令服务器。拖动手柄调整顺序。",
    heading: "CrossDesk 信令节点",
    addLabel: "添加 WSS 信令地址",
    go: "使用所选信令节点",
    multiple: true,
  },
  osmium: {
    name: "Osmium",
    defaultAddress: "https://osmium.run/",
    scheme: "https:",
    help:
      "在澄岚内打开所选 OsmiumWeb 站点，登录后可查看和控制设备。若只想在系统浏览器查看设备，请从澄岚的账号设备来源页打开服务商账号页。浏览器登录后，设备列表仅在服务商页面显示。",
    heading: "Osmium 服务部署",
    addLabel: "添加 HTTPS 服务站点",
    go: "进入所选部署",
    multiple: false,
  },
};

const TEXT_UNKNOWN = "请从连接设置中选择 Osmium 或 CrossDesk。";
const TEXT_DUPLICATE = "该节点已在列表中。";
const TEXT_FULL = "已达到 32 个节点上限。";
const TEXT_NO_STORAGE = "当前环境无法保存节点，选择仅在本次打开期间有效。";

// The normalised address when `text` (trimmed) is a URL of `scheme` without user name,
// password, query or fragment; otherwise null.
export function acceptAddress(text, scheme) {
  let url;
  try {
    url = new URL(String(text).trim());
  } catch {
    return null;
  }
  if (url.protocol !== scheme || !url.host) return null;
  if (url.username !== "" || url.password !== "") return null;
  // An empty query ("?") or fragment ("#") leaves search and hash empty but stays in href.
  if (url.href.includes("?") || url.href.includes("#")) return null;
  return url.href;
}

// The list as stored under `key`, or null when nothing readable is stored.
export function readStored(raw, provider) {
  if (typeof raw !== "string") return null;
  let stored;
  try {
    stored = JSON.parse(raw);
  } catch {
    return null;
  }
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return null;
  const rows = [];
  const storedRows = Array.isArray(stored.rows) ? stored.rows.slice(0, MAX_ROWS) : [];
  for (const row of storedRows) {
    if (row === null || typeof row !== "object") continue;
    const url = typeof row.url === "string" ? acceptAddress(row.url, provider.scheme) : null;
    if (url === null || rows.some((r) => r.url === url)) continue;
    rows.push({ url, selected: row.selected === true });
  }
  if (!provider.multiple && rows.length > 0) {
    let first = rows.findIndex((r) => r.selected);
    if (first < 0) first = 0;
    rows.forEach((r, i) => (r.selected = i === first));
  }
  return { rows, open: stored.open !== false, parallel: stored.parallel === true };
}

function element(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (name === "text") node.textContent = value;
    else if (name in node) node[name] = value;
    else node.setAttribute(name, value);
  }
  for (const child of children) node.append(child);
  return node;
}

function reducedMotion() {
  return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

class NodesPage {
  constructor(id, provider, root) {
    this.id = id;
    this.provider = provider;
    this.root = root;
    this.key = STORAGE_PREFIX + id;
    this.storageWorks = true;
    this.drag = null;
    this.state = this.load();
    this.build();
    this.renderRows();
  }

  load() {
    let raw = null;
    try {
      raw = window.localStorage.getItem(this.key);
    } catch {
      this.storageWorks = false;
    }
    const stored = readStored(raw, this.provider);
    if (stored !== null) return stored;
    const url = acceptAddress(this.provider.defaultAddress, this.provider.scheme);
    return { rows: [{ url, selected: true }], open: true, parallel: false };
  }

  save() {
    try {
      if (!this.storageWorks) throw new Error("storage unavailable");
      window.localStorage.setItem(
        this.key,
        JSON.stringify({ rows: this.state.rows, open: this.state.open, parallel: this.state.parallel }),
      );
    } catch {
      this.storageWorks = false;
      this.setStatus(TEXT_NO_STORAGE);
    }
  }

  setStatus(text) {
    this.status.textContent = text;
  }

  build() {
    const p = this.provider;
    this.address = element("input", { id: "address", type: "text", placeholder: p.defaultAddress, autocomplete: "off", spellcheck: false });
    this.address.addEventListener("keydown", (event) => {
      if (event.key === "Enter") this.add();
    });
    const addButton = element("button", { id: "add", type: "button", text: "添加节点" });
    addButton.addEventListener("click", () => this.add());
    this.list = element("ul", { id: "rows", className: "rows" });
    this.details = element("details", { id: "nodes", open: this.state.open }, [
      element("summary", { text: "节点和连接顺序" }),
      element("div", { className: "add" }, [element("label", { htmlFor: "address", text: p.addLabel }), this.address, addButton]),
      this.list,
    ]);
    this.details.addEventListener("toggle", () => {
      if (this.state.open === this.details.open) return;
      this.state.open = this.details.open;
      this.save();
    });
    if (p.multiple) {
      this.parallel = element("input", { id: "parallel", type: "checkbox", checked: this.state.parallel });
      this.parallel.addEventListener("change", () => {
        this.state.parallel = this.parallel.checked;
        this.save();
      });
      this.details.append(element("label", { className: "parallel" }, [this.parallel, " 并行尝试所选节点"]));
    }
    this.status = element("p", { id: "status", className: "status", role: "status" });
    this.go = element("button", { id: "go", type: "button", className: "primary", text: p.go });
    this.go.addEventListener("click", () => this.leave());
    this.root.replaceChildren(
      element("h1", { id: "heading", text: p.heading }),
      element("p", { id: "help", className: "help", text: p.help }),
      this.details,
      this.status,
      element("div", { className: "actions" }, [this.go]),
    );
    if (!this.storageWorks) this.setStatus(TEXT_NO_STORAGE);
  }

  renderRows(focusIndex = -1) {
    const p = this.provider;
    const items = this.state.rows.map((row, index) => {
      const handle = element("button", { type: "button", className: "handle", text: "☰", title: "拖动调整顺序" });
      handle.setAttribute("aria-label", "拖动调整顺序");
      handle.addEventListener("keydown", (event) => this.onHandleKey(event, index));
      handle.addEventListener("pointerdown", (event) => this.startDrag(event, index));
      const choice = element("input", {
        type: p.multiple ? "checkbox" : "radio",
        name: "node",
        checked: row.selected,
        id: "node-" + index,
      });
      choice.addEventListener("change", () => this.choose(index, choice.checked));
      const remove = element("button", { type: "button", className: "remove", text: "移除" });
      remove.addEventListener("click", () => this.remove(index));
      return element("li", { className: "row" }, [handle, choice, element("label", { htmlFor: "node-" + index, text: row.url }), remove]);
    });
    this.list.replaceChildren(...items);
    this.go.disabled = !this.state.rows.some((r) => r.selected);
    if (focusIndex >= 0 && items[focusIndex]) items[focusIndex].querySelector(".handle").focus();
  }

  changed(focusIndex = -1) {
    this.save();
    this.renderRows(focusIndex);
  }

  choose(index, checked) {
    if (this.provider.multiple) {
      this.state.rows[index].selected = checked;
    } else {
      this.state.rows.forEach((r, i) => (r.selected = i === index));
    }
    this.changed();
  }

  remove(index) {
    const [removed] = this.state.rows.splice(index, 1);
    if (!this.provider.multiple && removed.selected && this.state.rows.length > 0) this.state.rows[0].selected = true;
    this.changed();
  }

  add() {
    const p = this.provider;
    const url = acceptAddress(this.address.value, p.scheme);
    if (url === null) {
      this.setStatus("请输入 " + p.scheme + "// 开头的地址，不要包含账号、密码、查询参数或片段。");
      return;
    }
    if (this.state.rows.some((r) => r.url === url)) {
      this.setStatus(TEXT_DUPLICATE);
      return;
    }
    if (this.state.rows.length >= MAX_ROWS) {
      this.setStatus(TEXT_FULL);
      return;
    }
    if (!p.multiple) this.state.rows.forEach((r) => (r.selected = false));
    this.state.rows.push({ url, selected: true });
    this.address.value = "";
    this.setStatus(this.storageWorks ? "" : TEXT_NO_STORAGE);
    this.changed();
  }

  move(from, to) {
    if (to < 0 || to >= this.state.rows.length || to === from) return false;
    const [row] = this.state.rows.splice(from, 1);
    this.state.rows.splice(to, 0, row);
    return true;
  }

  onHandleKey(event, index) {
    const step = event.key === "ArrowUp" ? -1 : event.key === "ArrowDown" ? 1 : 0;
    if (step === 0) return;
    event.preventDefault();
    if (this.move(index, index + step)) this.changed(index + step);
  }

  // Dragging a handle: the row follows the pointer, the others slide to their new places.
  startDrag(event, index) {
    if (event.button !== 0 || this.drag !== null) return;
    const items = Array.from(this.list.children);
    const rects = items.map((item) => item.getBoundingClientRect());
    const handle = event.currentTarget;
    handle.setPointerCapture(event.pointerId);
    this.drag = { index, target: index, startY: event.clientY, items, rects, handle, pointerId: event.pointerId };
    items[index].classList.add("dragging");
    const animate = !reducedMotion();
    for (const [i, item] of items.entries()) {
      if (i !== index) item.style.transition = animate ? `transform ${SLIDE_MS}ms ease-out` : "none";
    }
    const onMove = (e) => this.dragMove(e);
    const onEnd = () => {
      handle.removeEventListener("pointermove", onMove);
      handle.removeEventListener("pointerup", onEnd);
      handle.removeEventListener("pointercancel", onEnd);
      handle.removeEventListener("lostpointercapture", onEnd);
      this.endDrag();
    };
    handle.addEventListener("pointermove", onMove);
    handle.addEventListener("pointerup", onEnd);
    handle.addEventListener("pointercancel", onEnd);
    handle.addEventListener("lostpointercapture", onEnd);
  }

  dragMove(event) {
    const d = this.drag;
    if (d === null) return;
    const dy = event.clientY - d.startY;
    const own = d.rects[d.index];
    const centre = own.top + own.height / 2 + dy;
    let target = 0;
    d.rects.forEach((rect, i) => {
      if (i !== d.index && rect.top + rect.height / 2 < centre) target += 1;
    });
    d.target = target;
    d.items[d.index].style.transform = `translateY(${dy}px)`;
    d.items.forEach((item, i) => {
      if (i === d.index) return;
      let shift = 0;
      if (d.index < target && i > d.index && i <= target) shift = -own.height;
      if (d.index > target && i < d.index && i >= target) shift = own.height;
      item.style.transform = shift === 0 ? "" : `translateY(${shift}px)`;
    });
  }

  endDrag() {
    const d = this.drag;
    if (d === null) return;
    this.drag = null;
    this.move(d.index, d.target);
    this.changed();
  }

  leave() {
    const selected = this.state.rows.filter((r) => r.selected);
    if (selected.length === 0) return;
    if (!this.provider.multiple) {
      window.location.assign(selected[0].url);
      return;
    }
    const params = new URLSearchParams();
    for (const row of selected) params.append("server", row.url);
    if (this.state.parallel) params.append("mode", "parallel");
    window.location.assign("../crossdesk/index.html#" + params.toString());
  }
}

function start() {
  const root = document.getElementById("page");
  const id = window.location.hash.slice(1);
  const provider = Object.prototype.hasOwnProperty.call(PROVIDERS, id) ? PROVIDERS[id] : null;
  if (provider === null) {
    root.replaceChildren(element("p", { className: "empty", text: TEXT_UNKNOWN }));
    return;
  }
  document.title = "第三方节点 · 澄岚";
  new NodesPage(id, provider, root);
}

start();
