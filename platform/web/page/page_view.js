// The page around the dialog: what the page is, a loading state until the
// program runs, what to do when the browser may not open the receiver, the
// word after a success, help for when something goes wrong, the language
// switch; and the dialog fitted to the window, and the keyboard focus kept
// on the page. The dialog itself is web_ui.js's; nothing here decides any
// of the update.
'use strict';

const VantrelPage = (() => {
  const params = new URLSearchParams(location.search);
  const language = params.get('lang') || navigator.language || 'en';
  const chinese = language.toLowerCase() === 'zh-cn';
  const $ = (id) => document.getElementById(id);

  const texts = chinese ? {
    heading: '接收器固件升级',
    intro: '此页面为游戏手柄的 USB 接收器升级固件。它需要基于 Chromium 的浏览器（Chrome、Edge 或 Opera），'
      + '并且接收器已插入此电脑。无需安装任何程序，固件文件和接收器的数据都不会离开此电脑。',
    loading: '正在载入升级程序…',
    done: '升级已完成：接收器已使用新固件重新启动。只有要升级另一个接收器时，才需要再次选择接收器。',
    deniedTitle: '浏览器无法打开接收器',
    deniedLinux: '在 Linux 上，浏览器需要一条 udev 规则才能访问接收器。请以 root 身份将下面这一行保存为 '
      + '/etc/udev/rules.d/70-vantrel-receiver.rules（vantrel-update 软件包会安装此文件），'
      + '然后重新插入接收器，并点击“重试”。',
    deniedOther: '另一个程序（例如手柄工具或另一个升级程序）正在使用接收器。请关闭该程序，然后点击“重试”。',
    copy: '复制规则',
    copied: '已复制。',
    copyFailed: '无法复制：规则已选中，请按 Ctrl+C 复制。',
    retry: '重试',
    helpTitle: '如果出现问题',
    help: [
      '如果升级中断，接收器会停留在引导程序中，不会损坏：重新插入接收器（如果它已被拔出），'
        + '用页面上的按钮选择它，此页面会继续升级。',
      '每次升级后，页面会提供与接收器往来的记录链接：报告问题时请保存并附上此文件。',
      '如果另一个标签页或窗口打开了此页面，它会占用接收器：请关闭它。',
    ],
    languageSwitch: '语言',
  } : {
    heading: 'Receiver firmware update',
    intro: 'This page updates the firmware of the game controllers\' USB receiver. It needs a '
      + 'Chromium-based browser (Chrome, Edge or Opera) and the receiver plugged into this '
      + 'computer. Nothing is installed, and neither the firmware file nor anything of the '
      + 'receiver leaves this computer.',
    loading: 'Loading the updater…',
    done: 'The update is done: the receiver restarted with its new firmware. Select the receiver '
      + 'again only to update another one.',
    deniedTitle: 'The browser may not open the receiver',
    deniedLinux: 'On Linux the browser needs a udev rule to reach the receiver. Save this line, as '
      + 'root, as /etc/udev/rules.d/70-vantrel-receiver.rules (the vantrel-update package brings '
      + 'it), plug the receiver in again and click "Try again".',
    deniedOther: 'Another program (a controller tool or a second updater) is using the receiver. '
      + 'Close it, then click "Try again".',
    copy: 'Copy the rule',
    copied: 'Copied.',
    copyFailed: 'Could not copy: the rule is selected, press Ctrl+C to copy it.',
    retry: 'Try again',
    helpTitle: 'If something goes wrong',
    help: [
      'An update that stops leaves the receiver waiting in its boot loader, unharmed: plug it in '
        + 'again if it left, select it with the page\'s button, and the page takes it up again.',
      'After each update the page offers a recording of what passed to and from the receiver: '
        + 'save it and attach it to a problem report.',
      'Another tab or window with this page holds the receiver while it is open: close it.',
    ],
    languageSwitch: 'Language',
  };

  let note = () => {};

  // The browser on Linux: its refusal to open a device is a node the user
  // may not use, which the package's rule grants.
  function onLinux() {
    const platform = navigator.userAgentData?.platform || navigator.platform || '';
    return /linux/i.test(platform) && !/android/i.test(navigator.userAgent);
  }

  function fill() {
    document.documentElement.lang = chinese ? 'zh-CN' : 'en';
    $('heading').textContent = texts.heading;
    $('intro').textContent = texts.intro;
    $('loading').textContent = texts.loading;
    $('done').textContent = texts.done;
    $('denied-title').textContent = texts.deniedTitle;
    $('copy').textContent = texts.copy;
    $('retry').textContent = texts.retry;
    $('help-title').textContent = texts.helpTitle;
    $('help-list').replaceChildren(...texts.help.map((t) => {
      const li = document.createElement('li');
      li.textContent = t;
      return li;
    }));
    $('languages').setAttribute('aria-label', texts.languageSwitch);
    // The switch keeps the page's other options (?sim, ?trace).
    for (const link of document.querySelectorAll('#languages a')) {
      const q = new URLSearchParams(location.search);
      q.set('lang', link.dataset.lang);
      link.href = `?${q}`;
      const current = (link.dataset.lang === 'zh-CN') === chinese;
      if (current) link.setAttribute('aria-current', 'page');
      else link.removeAttribute('aria-current');
    }
  }

  // --- the dialog at any window size --------------------------------------------
  // It keeps its look and layout at its own size and is scaled down as a
  // whole when the page is narrower.
  function fit() {
    const dialog = $('dialog');
    if (dialog.hidden) return;
    dialog.style.zoom = '';
    const natural = dialog.offsetWidth;
    const room = $('stage').clientWidth;
    const scale = natural > room && natural > 0 ? room / natural : 1;
    dialog.style.zoom = scale < 1 ? String(Math.floor(scale * 1000) / 1000) : '';
  }

  // --- the keyboard focus ---------------------------------------------------------
  // A control hidden or disabled under the focus hands it on, never to the
  // page's body: to the dialog's first usable button, the page's button, or
  // the dialog itself.
  function usable(e) {
    return e && e !== document.body && !e.disabled && e.checkVisibility();
  }
  function keepFocus() {
    if (document.querySelector('dialog.box[open]')) return;
    if (usable(document.activeElement)) return;
    const candidates = [...document.querySelectorAll('#dialog .push'), $('select'), $('retry'),
      $('dialog')];
    const to = candidates.find(usable);
    if (to) to.focus();
  }

  // --- what the page shows --------------------------------------------------------
  function denied(kind) {
    const linux = kind === 'linux';
    $('denied-text').textContent = linux ? texts.deniedLinux : texts.deniedOther;
    $('denied-linux').hidden = !linux;
    $('copied').textContent = '';
    $('denied').hidden = false;
    note('denied-shown', { system: kind, text: $('denied-text').textContent });
  }
  function deniedCleared() {
    if ($('denied').hidden) return;
    $('denied').hidden = true;
    note('denied-cleared', {});
    keepFocus();
  }
  async function copyRule() {
    const rule = $('udev-rule').textContent;
    // Selected either way, so that a browser that refuses the clipboard
    // still leaves it one key away.
    const range = document.createRange();
    range.selectNodeContents($('udev-rule'));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    try {
      await navigator.clipboard.writeText(rule);
      $('copied').textContent = texts.copied;
      note('rule-copied', { rule });
    } catch (e) {
      $('copied').textContent = texts.copyFailed;
      note('rule-selected', { rule, name: e.name });
    }
  }

  return {
    texts,
    chinese,
    language,
    onLinux,
    setup(record) {
      note = record;
      fill();
      note('loading', { text: texts.loading });
      $('copy').addEventListener('click', copyRule);
      $('retry').addEventListener('click', () => {
        note('retry', {});
        VantrelWebHid.retry();
      });
      new ResizeObserver(fit).observe($('stage'));
      new MutationObserver(fit).observe($('dialog'), { childList: true, attributes: true,
        attributeFilter: ['hidden'] });
    },
    ready() {
      $('loading').hidden = true;
      note('loaded', {});
    },
    stopped() { $('loading').hidden = true; },
    denied,
    deniedCleared,
    succeeded() {
      $('done').hidden = false;
      note('done-shown', { text: texts.done });
    },
    updating() { $('done').hidden = true; },
    keepFocus,
    fit,
  };
})();
