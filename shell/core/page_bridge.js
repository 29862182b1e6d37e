(() => {
  if (window.__shell) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shell;
  const listeners = new Map();

  // The native side always answers {ok, value}: a rejection carries the error text as a string.
  const invoke = (cmd, args) => {
    if (!channel) return Promise.reject('the shell bridge is not available');
    return channel.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args }).then(
      (reply) => (reply && reply.ok ? reply.value : Promise.reject(reply ? String(reply.value) : 'no reply')),
      (error) => Promise.reject(String(error && error.message ? error.message : error)),
    );
  };

  const listen = async (event, handler) => {
    const eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' } });
    if (!listeners.has(event)) listeners.set(event, new Map());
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
