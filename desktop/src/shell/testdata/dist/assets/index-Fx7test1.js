// The shell's test page: reports what it can reach through the bridge.
const log = (line) => { document.getElementById('log').textContent += line + '\n'; };
window.__page = { log };
log('页面已加载 OK');
