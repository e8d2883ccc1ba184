// Connection to a signalling server: each candidate is probed by opening a secure web socket;
// the first that opens is kept. In order: one after the other; parallel: all at once.
"use strict";

window.CrossDeskClient = (function () {
  const status = () => document.getElementById("status");
  let socket = null;

  function probe(server) {
    return new Promise((resolve) => {
      let ws;
      try {
        ws = new WebSocket(server);
      } catch (_) {
        resolve(null);
        return;
      }
      ws.onopen = () => resolve(ws);
      ws.onerror = () => resolve(null);
      ws.onclose = () => resolve(null);
    });
  }

  async function inOrder(servers) {
    for (const server of servers) {
      const ws = await probe(server);
      if (ws !== null) return { server, ws };
    }
    return null;
  }

  function allAtOnce(servers) {
    return new Promise((resolve) => {
      let pending = servers.length;
      let chosen = null;
      servers.forEach((server) => {
        probe(server).then((ws) => {
          pending -= 1;
          if (ws !== null && chosen === null) {
            chosen = { server, ws };
            resolve(chosen);
          } else if (ws !== null) {
            ws.close();
          }
          if (pending === 0 && chosen === null) resolve(null);
        });
      });
    });
  }

  async function connect(servers, parallel) {
    if (socket !== null) socket.close();
    socket = null;
    window.CrossDeskClient.chosen = null;
    status().textContent = "正在连接信令服务器…";
    const result = servers.length === 0 ? null : parallel ? await allAtOnce(servers) : await inOrder(servers);
    if (result === null) {
      status().textContent = "无法连接所选信令服务器。";
      window.CrossDeskClient.chosen = "";
      return;
    }
    socket = result.ws;
    window.CrossDeskClient.chosen = result.server;
    status().textContent = "已连接：" + result.server;
    document.getElementById("control").disabled = false;
  }

  return { connect, chosen: null };
})();
