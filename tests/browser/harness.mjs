// What the browser tests share: loopback ports, waiting with a bound, the
// bridge started with a launcher that opens nothing, and playwright-core.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

export let chromium;
try {
    ({ chromium } = await import('playwright-core'));
} catch {
    throw new Error('playwright-core is missing: run scripts/setup (npm ci in tests/browser)');
}

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

// Switches for a headless Chromium that reaches nothing but loopback.
export const CHROMIUM_ARGS = [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function freePort() {
    return new Promise((resolve, reject) => {
        const s = net.createServer();
        s.once('error', reject);
        s.listen(0, '127.0.0.1', () => {
            const { port } = s.address();
            s.close(() => resolve(port));
        });
    });
}

export async function until(what, fn, ms = 10000) {
    const end = Date.now() + ms;
    for (;;) {
        const v = await fn();
        if (v) return v;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await new Promise(r => setTimeout(r, 25));
    }
}

// The status code of a GET, 0 when nothing answers.
export function get(url) {
    return new Promise(resolve => {
        const req = http.get(url, res => {
            res.resume();
            res.on('end', () => resolve(res.statusCode));
        });
        req.on('error', () => resolve(0));
        req.setTimeout(1000, () => req.destroy());
    });
}

// The default-handler launcher the bridge finds first on PATH, in dir/bin:
// it writes each argument it got, NUL-terminated, and opens nothing.
// launched() is every argument so far.
export function fakeLauncher(dir) {
    const bin = path.join(dir, 'bin');
    const log = path.join(dir, 'launched');
    fs.mkdirSync(bin, { recursive: true });
    for (const name of ['xdg-open', 'open']) {
        fs.writeFileSync(path.join(bin, name), `#!/bin/sh\nprintf '%s\\0' "$@" >> '${log}'\n`, { mode: 0o755 });
    }
    return {
        bin,
        launched: () => fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\0').slice(0, -1) : [],
    };
}

// Starts the bridge headless on a free loopback port and waits until /health
// answers. The child gets stop(), which ends it by its id.
export async function startBridge(bridgePath, launcherBin) {
    const port = await freePort();
    const child = spawn(bridgePath, ['-no-tray', '-port', String(port)], {
        env: { ...process.env, PATH: `${launcherBin}:${process.env.PATH}` },
        stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', d => { stderr += d; });
    const exited = new Promise(r => child.once('exit', (code, sig) => r(`bridge exited (${code ?? sig}): ${stderr}`)));
    const up = until('the bridge to answer /health', async () => (await get(`http://127.0.0.1:${port}/health`)) === 200);
    const first = await Promise.race([up, exited]);
    if (typeof first === 'string') throw new Error(first);
    child.port = port;
    child.stop = async () => {
        if (child.exitCode !== null || child.signalCode !== null) return;
        const gone = new Promise(r => child.once('exit', r));
        child.kill('SIGTERM');
        await Promise.race([gone, new Promise(r => setTimeout(r, 2000))]);
        if (child.exitCode === null && child.signalCode === null) {
            child.kill('SIGKILL');
            await gone;
        }
    };
    return child;
}
