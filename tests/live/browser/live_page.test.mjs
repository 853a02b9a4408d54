// The live page in headless Chromium: it shows the command's screen, follows
// it as the command prints, and opens its settings page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, startLiveServer } from './live_harness.mjs';

let server;
let chrome;

before(async () => {
  server = await startLiveServer(['sh']);
  chrome = await startBrowser();
});

after(async () => {
  if (chrome) await chrome.close();
  if (server) {
    const code = await Promise.race([server.stop(), new Promise((r) => setTimeout(() => r('timeout'), 10000))]);
    if (code === 'timeout') server.kill();
  }
});

function textLayerHas(page, text, timeout = 15000) {
  return page.waitForFunction(
    (t) => (document.querySelector('#text-layer svg')?.textContent ?? '').includes(t),
    { timeout }, text);
}

test('the page shows the screen and follows the command', async () => {
  const page = await chrome.browser.newPage();
  await page.setViewport({ width: 1000, height: 700 });
  server.type('echo browser-first\n');
  await page.goto(`${server.base}/`);
  await textLayerHas(page, 'browser-first');
  // All three layers arrived and are stacked at the top left.
  const layers = await page.evaluate(() => ['#background-layer', '#window-layer', '#text-layer']
    .map((s) => document.querySelector(`${s} svg`) !== null));
  assert.deepEqual(layers, [true, true, true]);
  assert.equal(await page.$eval('#screen', (e) => e.className), 'contain');
  assert.equal(await page.$eval('#status', (e) => getComputedStyle(e).display), 'none');

  server.type('echo browser-second\n');
  await textLayerHas(page, 'browser-second');
  await page.close();
});

test('the settings page opens from the live page and changes it', async () => {
  const page = await chrome.browser.newPage();
  await page.setViewport({ width: 1000, height: 700 });
  await page.goto(`${server.base}/`);
  await textLayerHas(page, 'browser-first');
  await page.hover('#screen');
  assert.equal(await page.$eval('#settings-button', (e) => getComputedStyle(e).visibility), 'visible');
  const popupTarget = chrome.browser.waitForTarget((t) => t.url().endsWith('/settings'));
  await page.click('#settings-button');
  const popup = await (await popupTarget).page();
  await popup.waitForSelector('input[name="fit"]');
  assert.equal(await popup.title(), 'Terminal display settings');
  assert.equal(await popup.$eval('input[value="contain"]', (e) => e.checked), true);
  const labels = await popup.$$eval('label', (all) => all.map((l) => l.textContent.trim()));
  assert.deepEqual(labels, ['Contain', 'Fit to width', 'Fit to height', '1:1 display', 'Debug Mode']);

  await popup.click('input[value="width"]');
  await page.waitForFunction(() => document.querySelector('#screen').className === 'width');
  assert.equal(await page.evaluate(() => localStorage.getItem('scrivette.live.fit')), 'width');

  await popup.click('#debug');
  await page.waitForFunction(() => document.querySelector('#debug').classList.contains('shown'));
  assert.equal(await page.evaluate(() => localStorage.getItem('scrivette.live.debug')), '1');
  await popup.close();
  await page.close();
});

test('a stored fit mode that is not one of the four starts in contain', async () => {
  const page = await chrome.browser.newPage();
  await page.goto(`${server.base}/health`);
  await page.evaluate(() => localStorage.setItem('scrivette.live.fit', 'sideways'));
  await page.goto(`${server.base}/`);
  await textLayerHas(page, 'browser-first');
  assert.equal(await page.$eval('#screen', (e) => e.className), 'contain');
  await page.close();
});
