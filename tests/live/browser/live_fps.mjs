// The frame-rate figure: text-layer pictures per second shown by one browser
// page while `yes | head -c 50M` floods the terminal. The newest-only slots
// keep the page current, so the rate stays near the server's --fps instead of
// queueing behind the flood. The flood starts with the first picture that
// is not the blank screen and ends with the one that shows "flood-done".
import { startBrowser, startLiveServer } from './live_harness.mjs';

const server = await startLiveServer(['sh', '-c', 'sleep 2; echo flood-start; yes | head -c 50M; echo flood-done; sleep 60']);
const chrome = await startBrowser();
try {
  const page = await chrome.browser.newPage();
  await page.setViewport({ width: 1000, height: 700 });
  await page.evaluate(() => {});
  await page.goto(`${server.base}/`);
  await page.evaluate(() => {
    window.__frames = [];
    new MutationObserver(() => {
      const text = document.querySelector('#text-layer svg')?.textContent ?? '';
      window.__frames.push({ t: performance.now(), done: text.includes('flood-done'), started: text.trim().length > 0 });
    }).observe(document.querySelector('#text-layer'), { childList: true });
  });
  await page.waitForFunction(() => window.__frames.some((f) => f.done), { timeout: 120000, polling: 200 });
  const frames = await page.evaluate(() => window.__frames);
  const firstFlood = frames.findIndex((f) => f.started);
  const done = frames.findIndex((f) => f.done);
  const span = (frames[done].t - frames[firstFlood].t) / 1000;
  const count = done - firstFlood;
  console.log(`live page frames/s during the flood: ${(count / span).toFixed(1)} (${count} pictures in ${span.toFixed(2)} s, server at its default --fps 12)`);
} finally {
  await chrome.close();
  server.kill();
}
