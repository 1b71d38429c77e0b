// Opens one page of the hub in headless Chromium, signed in with a link,
// and prints the time until the share page shows its timeline and file
// tree, and the bytes the hub sent (as the browser's network log counts
// them, headers included). Used by web_bench.py:
//   node web_render.cjs CHROMIUM SIGN_IN_LINK PAGE_URL
'use strict';
const path = require('path');
const puppeteer = require(path.join(__dirname, '..', '..', 'tests', 'web', 'node_modules', 'puppeteer-core'));

(async () => {
  const [chromium, link, pageUrl] = process.argv.slice(2);
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    await page.goto(link);
    await Promise.all([page.waitForNavigation(), page.click('#signin')]);
    await page.goto('about:blank');
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    let bytes = 0;
    cdp.on('Network.loadingFinished', (e) => { bytes += e.encodedDataLength; });
    const t0 = Date.now();
    await page.goto(pageUrl);
    await page.waitForSelector('tr[data-id]');
    await page.waitForSelector('tr.dir, tr.file');
    const ms = Date.now() - t0;
    const atRender = bytes;
    // The change counts of the timeline follow the first render.
    await page.waitForFunction(() => !document.querySelector('td.changes') ||
      ![...document.querySelectorAll('td.changes')].some((t) => t.textContent === '…'));
    console.log(`first render ${ms} ms, ${atRender} bytes sent until then, ${bytes} with the change counts`);
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
