// The self-service page: lists the platform addresses the agent offers, tests a candidate address
// and switches the agent to it. Everything goes through the agent's four /service/ endpoints.
'use strict';

(function () {
  const PROBE_TIMEOUT_MS = 8000;

  const list = document.getElementById('addresses');
  const rowTemplate = document.getElementById('address-row');
  const message = document.getElementById('message');
  const helpLink = document.getElementById('help-link');
  const customForm = document.getElementById('custom');
  const customUrl = document.getElementById('custom-url');
  const customTest = document.getElementById('custom-test');

  function show(kind, text) {
    message.className = 'message ' + kind;
    message.textContent = text;
    message.hidden = false;
  }

  // A JSON answer of the agent, or an Error that says what went wrong.
  async function agentJson(path, options) {
    let answer;
    try {
      answer = await fetch(path, Object.assign({ cache: 'no-store', headers: { accept: 'application/json' } }, options));
    } catch (e) {
      throw new Error('无法连接到本机终端服务');
    }
    let body = null;
    try {
      body = await answer.json();
    } catch (e) {
      body = null;
    }
    if (!answer.ok) {
      const reason = body && (body.error || body.err);
      throw new Error(reason ? reason : '终端服务返回错误（HTTP ' + answer.status + '）');
    }
    return body;
  }

  function placeholder(text) {
    const item = document.createElement('li');
    item.className = 'placeholder';
    item.textContent = text;
    list.appendChild(item);
  }

  function renderList(entries) {
    list.replaceChildren();
    // A terminal whose platform address is not set yet, and whose build names none, is offered nothing.
    if (entries.length === 0) placeholder('尚未配置平台地址。');
    for (const entry of entries) {
      const row = rowTemplate.content.firstElementChild.cloneNode(true);
      row.querySelector('.name').textContent = entry.name || '（未命名地址）';
      row.querySelector('.url').textContent = entry.url;
      row.dataset.url = entry.url;
      if (entry.isSel) {
        row.classList.add('selected');
        row.querySelector('.badge').hidden = false;
        row.querySelector('.switch').remove();
      }
      row.querySelector('.test').addEventListener('click', (event) => testAddress(entry.url, event.currentTarget));
      const switchButton = row.querySelector('.switch');
      if (switchButton) switchButton.addEventListener('click', (event) => switchTo(entry.url, event.currentTarget));
      list.appendChild(row);
    }
    list.setAttribute('aria-busy', 'false');
  }

  async function loadList() {
    list.setAttribute('aria-busy', 'true');
    try {
      renderList(await agentJson('/service/getUrlsInfo'));
    } catch (e) {
      list.replaceChildren();
      placeholder('无法读取平台地址列表。');
      list.setAttribute('aria-busy', 'false');
      show('bad', '读取平台地址列表失败：' + e.message);
    }
  }

  async function loadHelp() {
    try {
      const answer = await agentJson('/service/getHelpUrl');
      if (answer && answer.HelpUrl) {
        helpLink.href = answer.HelpUrl;
        helpLink.setAttribute('aria-disabled', 'false');
      }
    } catch (e) {
      helpLink.title = '帮助地址暂时不可用';
    }
  }

  // Runs `work` with the button disabled, so that a slow answer cannot be asked for twice.
  async function busy(button, work) {
    if (button) button.disabled = true;
    try {
      return await work();
    } finally {
      if (button) button.disabled = false;
    }
  }

  function checkAddress(url) {
    let parsed;
    try {
      parsed = new URL(url);
    } catch (e) {
      return '请输入完整的地址，例如 http://192.0.2.10:8099';
    }
    if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return '地址须以 http:// 或 https:// 开头';
    return '';
  }

  // Asks the candidate platform for its address list, as the agent would. A platform that does not
  // let this page read its answer is still reported as reachable.
  async function probe(base) {
    const check = await agentJson('/service/getCheckPassUrl');
    const target = base + check.Path;
    const stop = new AbortController();
    const timer = setTimeout(() => stop.abort(), PROBE_TIMEOUT_MS);
    try {
      let answer;
      try {
        answer = await fetch(target, { signal: stop.signal, cache: 'no-store' });
      } catch (e) {
        if (stop.signal.aborted) return { kind: 'bad', text: '连接超时：' + base };
        await fetch(target, { signal: stop.signal, cache: 'no-store', mode: 'no-cors' });
        return { kind: 'warn', text: '地址可以连接，但浏览器无法读取平台的应答：' + base };
      }
      let body = null;
      try {
        body = await answer.json();
      } catch (e) {
        body = null;
      }
      if (answer.ok && body && Array.isArray(body.result)) return { kind: 'ok', text: '地址可用：' + base };
      return { kind: 'bad', text: '该地址的应答不是管理平台的应答（HTTP ' + answer.status + '）：' + base };
    } catch (e) {
      return { kind: 'bad', text: (stop.signal.aborted ? '连接超时：' : '无法连接到该地址：') + base };
    } finally {
      clearTimeout(timer);
    }
  }

  async function testAddress(url, button) {
    const problem = checkAddress(url);
    if (problem) return show('bad', problem);
    show('info', '正在测试 ' + url + ' ……');
    await busy(button, async () => {
      try {
        const result = await probe(url);
        show(result.kind, result.text);
      } catch (e) {
        show('bad', '测试失败：' + e.message);
      }
    });
  }

  async function switchTo(url, button) {
    const problem = checkAddress(url);
    if (problem) return show('bad', problem);
    if (!window.confirm('确定将本终端切换到以下平台地址吗？\n' + url)) return;
    await busy(button, async () => {
      try {
        const answer = await agentJson('/service/addRemoteUrl', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', accept: 'application/json' },
          body: JSON.stringify({ urlPath: url }),
        });
        if (answer && answer.status === '200') {
          show('ok', '已切换到 ' + url);
        } else {
          show('warn', '已在本次运行中切换到 ' + url + '，但未能写入配置文件，重启后将恢复原地址：' +
            (answer && answer.err ? answer.err : '未知原因'));
        }
      } catch (e) {
        show('bad', '切换失败：' + e.message);
      }
    });
    await loadList();
    loadHelp();
  }

  customForm.addEventListener('submit', (event) => {
    event.preventDefault();
    switchTo(customUrl.value.trim(), document.getElementById('custom-switch'));
  });
  customTest.addEventListener('click', () => testAddress(customUrl.value.trim(), customTest));
  document.getElementById('reload').addEventListener('click', () => {
    message.hidden = true;
    loadList();
  });

  loadList();
  loadHelp();
})();
