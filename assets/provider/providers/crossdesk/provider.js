// Server selection handed over by 澄岚远程's nodes page: the fragment carries one "server"
// parameter per chosen signalling server, in order, and "mode=parallel" when they are to be
// tried all at once. The fragment is read once and then removed from the address bar.
"use strict";

(function () {
  const MAX_SERVERS = 32;

  function acceptServer(text) {
    let url;
    try {
      url = new URL(String(text).trim());
    } catch (_) {
      return null;
    }
    if (url.protocol !== "wss:" || !url.host || url.username !== "" || url.password !== "") return null;
    if (url.href.includes("?") || url.href.includes("#")) return null;
    return url.href;
  }

  const params = new URLSearchParams(window.location.hash.slice(1));
  const servers = [];
  for (const value of params.getAll("server")) {
    const server = acceptServer(value);
    if (server !== null && !servers.includes(server) && servers.length < MAX_SERVERS) servers.push(server);
  }
  const parallel = params.get("mode") === "parallel";
  if (window.location.hash !== "" || window.location.href.endsWith("#")) {
    window.history.replaceState(window.history.state, "", window.location.pathname + window.location.search);
  }

  const field = document.getElementById("server");
  const parallelBox = document.getElementById("parallel");
  field.value = servers.join("\n");
  parallelBox.checked = parallel;
  window.CrossDeskProvider = { servers, parallel, acceptServer };
  if (servers.length > 0) window.CrossDeskClient.connect(servers, parallel);
})();
