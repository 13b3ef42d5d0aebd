chrome.runtime.sendMessage({ popup: 'state' }, (reply) => {
  document.getElementById('state').textContent =
    reply && reply.connected ? 'Connected to Kestrove.' : 'Waiting for Kestrove (run /chrome on).';
});
