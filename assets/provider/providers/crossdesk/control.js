// The connect button: reads the server field (one address per line) and connects.
"use strict";

document.getElementById("connect").addEventListener("click", () => {
  const servers = [];
  for (const line of document.getElementById("server").value.split("\n")) {
    const server = window.CrossDeskProvider.acceptServer(line);
    if (server !== null && !servers.includes(server)) servers.push(server);
  }
  window.CrossDeskClient.connect(servers, document.getElementById("parallel").checked);
});
