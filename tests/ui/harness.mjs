// Test harness: a static server for desktop/ui/ on 127.0.0.1 and a headless
// Debian chromium driven by playwright-core.
import http from 'node:http';
import { readFile, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiRoot = path.resolve(here, '../../desktop/ui');
export const shotDir = path.join(here, 'out');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.png': 'image/png' };

// Serves files under root; every request is recorded in hits.
export function serve(root) {
  const hits = [];
  const server = http.createServer(async (req, res) => {
    hits.push(req.url);
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname);
    const file = path.resolve(root, `.${rel}`);
    if (!root || !file.startsWith(root + path.sep)) { res.writeHead(404); res.end(); return; }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      // The browser may keep connections open; drop them so closing never waits.
      const close = () => new Promise((r) => { server.close(r); server.closeAllConnections(); });
      resolve({ hits, port, origin: `http://127.0.0.1:${port}`, close });
    });
  });
}

export async function launch() {
  const dataDir = await mkdtemp(path.join(os.tmpdir(), 'vt-ui-'));
  const ctx = await chromium.launchPersistentContext(dataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return { ctx, close: async () => { await ctx.close(); await rm(dataDir, { recursive: true, force: true }); } };
}
