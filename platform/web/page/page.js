// The page: checks what the browser can do, asks for the receiver where the
// browser wants a click for it, and starts the program (vantrel-update-web.js)
// with the browser's language. The update itself is the program's; nothing
// of it is decided here.
//
//   ?sim     the simulated receiver behind the same navigator.hid shape
//   ?lang=   a language tag instead of the browser's (zh-CN: Chinese)
//   ?trace   the program's trace on the browser's console
'use strict';

(() => {
  const params = new URLSearchParams(location.search);
  const { language, chinese } = VantrelPage;

  // The page's own words; the dialog's come from the program's resources.
  const texts = chinese ? {
    noWebHid: '此浏览器不支持 WebHID，无法连接接收器。请在电脑上使用 Chrome、Edge 或 Opera（89 或更新版本）打开此页面。',
    notLocal: '此页面必须通过 http://localhost 或 https 打开，不能作为本地文件打开。',
    select: '点击此处选择接收器',
    restartedBoot: '接收器已重新启动并进入引导程序：点击此处选择它',
    restarted: '接收器已重新启动：点击此处再次选择它',
    anotherOne: '要升级另一个接收器，请点击此处选择它',
    leftBoot: '接收器已被拔出，停留在引导程序中：请重新插入接收器，然后点击此处选择它，升级将继续',
    left: '接收器已被拔出：请重新插入接收器，然后点击此处选择它',
    busy: '接收器正忙：另一个打开此页面的标签页或窗口正在更新它。此页面在该更新结束之前不会操作接收器。',
    noneSelected: '未选择接收器：点击此处选择它',
    ended: '更新程序已结束。重新加载页面即可再次开始。',
    aborted: (why) => `更新程序无法启动或意外停止（${why}）。请重新加载页面再试。`,
    ok: '确定', cancel: '取消', close: '关闭', open: '打开', progress: '升级进度',
    chooseFile: '选择固件文件 (.dat)：',
    saveRecording: '保存与接收器往来的记录（报告问题时请附上此文件）',
  } : {
    noWebHid: 'This browser has no WebHID, so it cannot reach the receiver. Open this page in Chrome, Edge or Opera (version 89 or later) on a desktop computer.',
    notLocal: 'This page must be opened over http://localhost or https, not as a local file.',
    select: 'Click here to select the receiver',
    restartedBoot: 'The receiver restarted in its boot loader: click here to select it',
    restarted: 'The receiver restarted: click here to select it again',
    anotherOne: 'To update another receiver, click here to select it',
    leftBoot: 'The receiver was unplugged and waits in its boot loader: plug it in again and click here to select it, and the update continues',
    left: 'The receiver was unplugged: plug it in again and click here to select it',
    busy: 'The receiver is busy: another tab or window with this page is updating it. This page touches nothing until that update has ended.',
    noneSelected: 'No receiver was selected: click here to select it',
    ended: 'The updater has ended. Reload the page to start again.',
    aborted: (why) => `The updater could not start or stopped unexpectedly (${why}). Reload the page to try again.`,
    ok: 'OK', cancel: 'Cancel', close: 'Close', open: 'Open', progress: 'Update progress',
    chooseFile: 'Choose the firmware file (.dat):',
    saveRecording: 'Save the recording of what passed to and from the receiver (attach it to a problem report)',
  };

  // What the page showed and did, in order, for whoever listens (the tests).
  const note = (kind, detail) => {
    if (typeof window.vantrelRecord === 'function') window.vantrelRecord('page', kind, detail);
  };
  VantrelPage.setup(note);

  const notice = document.getElementById('notice');
  function stop(text, kind) {
    notice.textContent = text;
    notice.hidden = false;
    VantrelPage.stopped();
    note('stopped', { why: kind, text });
  }

  // Kept for use offline once loaded (sw.js): a bench with no network opens
  // the page from the browser's cache.
  if ('serviceWorker' in navigator && location.protocol !== 'file:') {
    navigator.serviceWorker.register('sw.js').then(() => navigator.serviceWorker.ready)
      .then(() => note('offline-ready', {}), (e) => note('offline-failed', { message: String(e) }));
  }
  function start() {
    if (!('hid' in navigator)) return stop(texts.noWebHid, 'no-webhid');
    if (location.protocol === 'file:') return stop(texts.notLocal, 'file');

    // The browser shows its chooser only from a click, and a receiver that
    // restarts with the other product ID is a new device to grant: the button
    // shows whenever no granted receiver is present, saying why.
    const select = document.getElementById('select');
    function ask(text, why) {
      select.textContent = text;
      select.dataset.why = why;
      select.hidden = false;
      note('ask', { why, text });
    }
    // What the dialog shows, as the page around it follows it: the success
    // (its label shown), an update begun, and the focus kept on the page
    // whatever the dialog hides, disables or closes.
    let succeeded = false;
    const kDoneLabel = -1;
    const dialogNote = (kind, detail) => {
      note(kind, detail);
      if (kind === 'show' && detail.id === kDoneLabel && detail.on) {
        succeeded = true;
        VantrelPage.succeeded();
        // The receiver may have restarted before: the button says so now.
        if (!select.hidden && select.dataset.why === 'restarted') ask(texts.anotherOne, 'restarted');
      } else if (kind === 'filedialog') {
        succeeded = false;
        VantrelPage.updating();
      }
      setTimeout(VantrelPage.keepFocus, 0);
    };
    select.addEventListener('click', async () => {
      note('request', {});
      let devices = [];
      // However long the user takes over the chooser, no wait of the update
      // runs out meanwhile.
      VantrelWebHid.choosing(true);
      try {
        devices = await navigator.hid.requestDevice({ filters: VantrelWebHid.filters });
      } catch (e) {
        note('request-failed', { name: e.name, message: e.message });
      } finally {
        VantrelWebHid.choosing(false);
      }
      const receivers = devices.filter(VantrelWebHid.isReceiver);
      if (receivers.length === 0) { ask(texts.noneSelected, 'none-selected'); return; }
      select.hidden = true;
      VantrelPage.keepFocus();
      note('granted', { products: receivers.map((d) => d.productId) });
      VantrelWebHid.granted(receivers);
    });
    // A receiver that leaves is asked for again at once, in words that say
    // why it left: told to restart by the update, or pulled out.
    VantrelWebHid.onChange((change, device, restarting, error) => {
      if (change === 'busy' || change === 'free') {
        notice.textContent = texts.busy;
        notice.hidden = change === 'free';
        note(change, change === 'busy' ? { text: texts.busy } : {});
        return;
      }
      // The browser refused to open a receiver that is here: what to do
      // depends on the system (a rule to install on Linux, another program
      // to close elsewhere).
      if (change === 'denied') {
        if (!VantrelWebHid.present().includes(device)) return;
        const kind = VantrelPage.onLinux() ? 'linux' : 'other';
        note('denied', { product: device.productId, error, system: kind });
        VantrelPage.denied(kind);
        return;
      }
      if (change === 'opened') { VantrelPage.deniedCleared(); return; }
      note(change, { product: device.productId, restarting: !!restarting });
      if (change === 'added') { select.hidden = true; VantrelPage.keepFocus(); return; }
      VantrelPage.deniedCleared();
      if (VantrelWebHid.present().length > 0) return;
      const boot = device.productId === 0x3208;
      if (restarting && boot && succeeded) ask(texts.anotherOne, 'restarted');
      else if (restarting) ask(boot ? texts.restarted : texts.restartedBoot, boot ? 'restarted' : 'boot');
      else ask(boot ? texts.leftBoot : texts.left, boot ? 'left-boot' : 'left');
    });
    document.getElementById('ended').textContent = texts.ended;

    const args = [language];
    if (params.has('trace')) args.push('trace');
    window.Module = {
      arguments: args,
      print: (line) => console.log(line),
      printErr: (line) => console.log(line),
      onRuntimeInitialized() {
        running = true;
        VantrelWebHid.attach(window.Module);
        VantrelWebUi.attach(window.Module, texts, dialogNote);
        navigator.hid.getDevices().then((list) => {
          const receivers = list.filter(VantrelWebHid.isReceiver);
          VantrelWebHid.granted(receivers);
          if (receivers.length === 0) ask(texts.select, 'first');
          VantrelPage.ready();
          note('ready', { granted: receivers.length });
        });
      },
      // A program that cannot load or stops says so instead of leaving a
      // dead dialog on the page.
      onAbort(what) {
        document.getElementById('dialog').hidden = true;
        select.hidden = true;
        stop(texts.aborted(what), 'aborted');
      },
      webHid: VantrelWebHid,
      webUi: VantrelWebUi,
    };
    // Until the program runs, a failure to load it (its script or its
    // WebAssembly) is the page's to report.
    let running = false;
    const loadFailed = (e) => {
      if (running) return;
      running = true;
      const reason = e.reason || e.error || e;
      window.Module.onAbort(reason && reason.message ? reason.message : String(reason.type || reason));
    };
    window.addEventListener('error', loadFailed);
    window.addEventListener('unhandledrejection', loadFailed);
    const program = document.createElement('script');
    program.src = 'vantrel-update-web.js';
    program.addEventListener('error', loadFailed);
    document.body.append(program);
  }
  // The simulated receiver is fetched only for ?sim: nobody else pays for it.
  if (!params.has('sim')) {
    start();
  } else {
    const sim = document.createElement('script');
    sim.src = 'sim_hid.js';
    sim.addEventListener('load', () => { VantrelSimHid.install({ paced: true }); start(); });
    sim.addEventListener('error', () => stop(texts.aborted('sim_hid.js'), 'aborted'));
    document.body.append(sim);
  }
})();
