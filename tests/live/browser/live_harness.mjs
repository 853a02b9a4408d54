// Starts the program's live server and a headless Chromium for the browser
// tests and the frame-rate figure.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The live server running `command`; its standard input stays open (the
// session would end at the end of it) and is what `type` writes to.
export async function startLiveServer(command) {
  const port = await freePort();
  const child = spawn(process.env.SCRIVETTE_PROGRAM,
    ['live-server', `127.0.0.1:${port}`, '--width', '80', '--height', '24', '--', ...command],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  child.stdout.on('data', () => {});
  child.stderr.on('data', (chunk) => { err += chunk; });
  const base = `http://127.0.0.1:${port}`;
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no listening line: ${err}`)), 15000);
    const check = () => {
      if (err.includes(`Live terminal: ${base}/`)) {
        clearTimeout(timer);
        child.stderr.off('data', check);
        resolve();
      }
    };
    child.stderr.on('data', check);
    child.on('exit', (code) => reject(new Error(`live server exited with ${code}: ${err}`)));
    check();
  });
  return {
    base,
    type: (text) => child.stdin.write(text),
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve(child.exitCode);
      child.on('exit', (code) => resolve(code));
      child.stdin.end();
    }),
    kill: () => child.kill('SIGKILL'),
  };
}

export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'scv-browser-'));
  const browser = await puppeteer.launch({
    executablePath: process.env.SCRIVETTE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`],
  });
  return {
    browser,
    close: async () => {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
