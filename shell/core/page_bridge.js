(() => {
  if (window.__shell) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell;
  const listeners = new Map();

  // UTF-8 cannot carry a lone surrogate, which JSON.stringify writes as an escape that no strict
  // reader takes: texts are made well-formed first (U+FFFD in its place), keys as well as values.
  const wellFormed = function (key, value) {
    if (typeof value === 'string') return value.isWellFormed() ? value : value.toWellFormed();
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return value;
    if (Object.keys(value).every((name) => name.isWellFormed())) return value;
    return Object.fromEntries(Object.entries(value).map(([name, item]) => [name.toWellFormed(), item]));
  };

  const text = (error) => String(error && error.message ? error.message : error);

  // A call goes out as JSON text, and its answer comes back as text too, as the message of the
  // promise's rejection: "ok:" and the reply's JSON, or "error:" and the error text as a JSON
  // string. Any other rejection is the channel's own failure.
  const answer = (error) => {
    const reply = text(error);
    let value;
    try {
      if (reply.startsWith('ok:')) return JSON.parse(reply.slice(3));
      if (!reply.startsWith('error:')) return Promise.reject(reply);
      value = JSON.parse(reply.slice(6));
    } catch {
      value = "the command's reply is not JSON";
    }
    return Promise.reject(String(value));
  };

  const invoke = (cmd, args) => {
    if (!channel) return Promise.reject('the shell bridge is not available');
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args }, wellFormed);
    } catch (error) {
      return Promise.reject(text(error));
    }
    return channel.postMessage(message).then(() => Promise.reject('no reply'), answer);
  };

  // The handler stands before the shell hears of the subscription: an event that the shell
  // sends as soon as it has it (a panel already shown) may come before the answer does.
  const listen = async (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Map());
    const waiting = Symbol(event);
    listeners.get(event).set(waiting, handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' } });
    } finally {
      listeners.get(event).delete(waiting);
    }
    listeners.get(event).set(eventId, handler);
    return async () => {
      const forEvent = listeners.get(event);
      if (!forEvent || !forEvent.delete(eventId)) return;
      await invoke('plugin:event|unlisten', { event, eventId });
    };
  };

  const emit = (event, payload) => {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const handler of [...forEvent.values()]) {
      try {
        handler(payload);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  };

  Object.defineProperty(window, '__shell', {
    value: Object.freeze({ invoke, listen, __emit: emit }),
    writable: false,
    configurable: false,
  });
})();
