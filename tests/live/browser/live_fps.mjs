// The frame-rate figure: text-layer pictures per second that one browser
// page shows while a flood of output runs under the live server, and how far
// behind the page is when the flood ends. The newest-only slots keep the page
// current: the last picture arrives about one frame after the flood, instead
// of after a queue of every frame in between.
//   node live_fps.mjs [flood command]   (default: yes | head -c 50M)
// A picture is counted only when it differs from the one before (unchanged
// layers are not resent), so a flood whose screen keeps looking the same, as
// yes does, shows few pictures; `seq` shows a new picture every frame.
import { startBrowser, startLiveServer } from './live_harness.mjs';

const flood = process.argv[2] || 'yes | head -c 50M';
const server = await startLiveServer(['sh', '-c',
  `sleep 2; echo flood-start; ${flood}; echo flood-done $(date +%s%3N); sleep 60`]);
const chrome = await startBrowser();
try {
  const page = await chrome.browser.newPage();
  await page.setViewport({ width: 1000, height: 700 });
  await page.goto(`${server.base}/`);
  await page.evaluate(() => {
    window.__frames = [];
    new MutationObserver(() => {
      const text = document.querySelector('#text-layer svg')?.textContent ?? '';
      const done = /flood-done (\d+)/.exec(text);
      window.__frames.push({ t: performance.now(), now: Date.now(), started: text.trim().length > 0,
        printed: done ? Number(done[1]) : null });
    }).observe(document.querySelector('#text-layer'), { childList: true });
  });
  await page.waitForFunction(() => window.__frames.some((f) => f.printed !== null), { timeout: 300000, polling: 200 });
  const frames = await page.evaluate(() => window.__frames);
  const first = frames.findIndex((f) => f.started);
  const done = frames.findIndex((f) => f.printed !== null);
  const span = (frames[done].t - frames[first].t) / 1000;
  const count = done - first;
  const lag = frames[done].now - frames[done].printed;
  console.log(`flood \`${flood}\`: ${(count / span).toFixed(1)} pictures/s on the page (${count} in ${span.toFixed(2)} s, server --fps 12); ` +
    `the end of the flood reached the page ${lag} ms after it was printed`);
} finally {
  await chrome.close();
  server.kill();
}
