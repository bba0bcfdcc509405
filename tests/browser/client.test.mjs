// The JavaScript client (clients/js) in a real Chromium, on pages that Local
// Network Access treats as a public https site, as it treats the hosted
// clinic application: every call against the bridge with the permission
// granted, and each way a call can fail.
//
//   BRIDGE=path/to/korvex-bridge node --test client.test.mjs
//
// Chromium is told that the page server's port is in the public address
// space and that its origins are secure. The bridge allows the page at
// http://127.0.0.1:PORT and refuses the same page at http://clinic.test:PORT.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium, CHROMIUM, CHROMIUM_ARGS, freePort, until, fakeLauncher, startBridge } from './harness.mjs';

const BRIDGE = process.env.BRIDGE;
const CLIENT = new URL('../../clients/js/bridge-client.js', import.meta.url);
const TESTS = [
    ['testPrint', 'Thermal receipt test print succeeded'],
    ['testBarcode', 'Barcode label test print succeeded'],
    ['testFingerprint', 'Fingerprint sample scanned successfully'],
    ['testEfd', 'TRA EFD fiscal signing verified'],
];

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvex-client-'));
const { bin, launched } = fakeLauncher(work);
let bridge, pageServer, silent, browser;
let allowed, refused, insecure; // the page's three origins

// The page imports the module, as an application would.
const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>clinic app</title>
<script type="module">import * as bridge from '/bridge-client.js'; window.bridge = bridge;</script>
</head><body></body></html>`;

function startPageServer(port) {
    const server = http.createServer((req, res) => {
        if (req.url === '/bridge-client.js') {
            res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(fs.readFileSync(CLIENT));
        } else if (req.url === '/') {
            res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(PAGE);
        } else {
            res.writeHead(404).end();
        }
    });
    return new Promise(resolve => server.listen(port, '127.0.0.1', () => resolve(server)));
}

// A bridge that accepts connections and never answers. It counts the
// requests it got: Chromium connects before it looks at the address it
// reached, so a blocked request may still open a connection, but sends nothing.
function startSilent() {
    const sockets = new Set();
    const server = net.createServer(s => {
        sockets.add(s);
        s.once('data', () => { server.requests++; });
        s.on('close', () => sockets.delete(s));
        s.on('error', () => {});
    });
    server.requests = 0;
    server.closeAll = () => { for (const s of sockets) s.destroy(); server.close(); };
    return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
    assert.ok(BRIDGE && fs.existsSync(BRIDGE), `BRIDGE must name the built korvex-bridge (got ${BRIDGE})`);
    assert.ok(fs.existsSync(CLIENT), `${CLIENT.pathname} is missing`);
    const port = await freePort();
    pageServer = await startPageServer(port);
    allowed = `http://127.0.0.1:${port}`;
    refused = `http://clinic.test:${port}`;
    insecure = `http://insecure.test:${port}`;
    silent = await startSilent();
    bridge = await startBridge(BRIDGE, bin);
    browser = await chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: [
            ...CHROMIUM_ARGS,
            '--host-resolver-rules=MAP clinic.test 127.0.0.1, MAP insecure.test 127.0.0.1',
            `--ip-address-space-overrides=127.0.0.1:${port}=public`,
            `--unsafely-treat-insecure-origin-as-secure=${allowed},${refused}`,
        ],
    });
});

after(async () => {
    await browser?.close();
    await bridge?.stop();
    silent?.closeAll();
    pageServer?.close();
    fs.rmSync(work, { recursive: true, force: true });
});

// A page of origin in a fresh profile whose local network access is
// 'granted', 'denied' or left at 'prompt'.
async function openPage(origin, access) {
    const context = await browser.newContext();
    if (access === 'granted')
        await context.grantPermissions(['local-network-access'], { origin });
    const page = await context.newPage();
    if (access === 'denied') {
        const cdp = await context.newCDPSession(page);
        const { targetInfo } = await cdp.send('Target.getTargetInfo');
        for (const name of ['local-network-access', 'loopback-network']) {
            await cdp.send('Browser.setPermission', {
                permission: { name }, setting: 'denied', origin, browserContextId: targetInfo.browserContextId,
            });
        }
    }
    await page.goto(`${origin}/`);
    await page.waitForFunction(() => window.bridge);
    return page;
}

// Calls client[method](...args) in the page, for a client of the given
// options. A rejection comes back as { error } with the error's fields
// (name, message, reason, origin, status, timeoutMs).
async function call(page, options, method, ...args) {
    return page.evaluate(async ([options, method, args]) => {
        const client = new window.bridge.BridgeClient(options);
        try {
            return { value: await client[method](...args) };
        } catch (e) {
            return { error: { ...e, message: e.message, isBridgeError: e instanceof window.bridge.BridgeError } };
        }
    }, [options, method, args]);
}

const at = server => ({ baseUrl: `http://127.0.0.1:${typeof server === 'number' ? server : server.address().port}` });

test('with the permission granted, every call reaches the bridge and returns its reply', async () => {
    const page = await openPage(allowed, 'granted');
    const bridgeAt = at(bridge.port);
    assert.deepEqual(await call(page, bridgeAt, 'access'), { value: 'granted' });

    for (const method of ['connect', 'health', 'devices']) {
        const { value, error } = await call(page, bridgeAt, method);
        assert.ok(value, `${method}: ${JSON.stringify(error)}`);
        assert.equal(value.status, 'ok');
        assert.equal(value.version, process.env.KORVEX_VERSION);
        assert.equal(value.devices.length, 5);
    }
    for (const [method, message] of TESTS) {
        const { value, error } = await call(page, bridgeAt, method);
        assert.equal(value?.status, 'ok', `${method}: ${JSON.stringify(error)}`);
        assert.equal(value.message, message);
    }

    const address = 'https://example.org/visit?id=7&name="A B"';
    assert.deepEqual(await call(page, bridgeAt, 'openUrl', address), { value: { status: 'ok' } });
    await until('the launcher to run', () => launched().includes(address), 5000);
    const bad = await call(page, bridgeAt, 'openUrl', 'file:///etc/passwd');
    assert.equal(bad.error?.name, 'BridgeReplyError', JSON.stringify(bad));
    assert.equal(bad.error.status, 400);

    assert.deepEqual(await call(page, bridgeAt, 'statusPageUrl'), { value: `${bridgeAt.baseUrl}/status` });
    await page.context().close();
});

test('the browser\'s block is a BrowserBlockedError, and no request reaches the bridge', async () => {
    // The pages are named clinic.test: the client takes a page on 127.0.0.1
    // for one served from the PC itself, which needs no permission.
    const cases = [
        // page, its permission, what access() says, the reason
        [refused, 'denied', 'denied', ['denied']],
        // Headless Chromium answers its own question with "Block".
        [refused, 'prompt', 'prompt', ['prompt', 'denied']],
        [insecure, 'prompt', 'denied', ['insecure-context']],
    ];
    for (const [origin, permission, access, reasons] of cases) {
        const what = `${origin} ${permission}`;
        const page = await openPage(origin, permission);
        const before = silent.requests;
        assert.deepEqual(await call(page, at(silent), 'access'), { value: access }, what);
        for (const method of ['connect', 'testPrint']) {
            const { error } = await call(page, { ...at(silent), timeoutMs: 5000 }, method);
            assert.equal(error?.name, 'BrowserBlockedError', `${what} ${method}: ${JSON.stringify(error)}`);
            assert.ok(reasons.includes(error.reason), `${what} ${method}: ${error.reason}`);
            assert.ok(error.isBridgeError);
        }
        assert.equal(silent.requests, before, `${what}: a request reached the bridge`);
        await page.context().close();
    }
});

test('a page of an origin the bridge refuses gets an OriginRefusedError and opens nothing', async () => {
    const page = await openPage(refused, 'granted');
    const before = launched().length;
    for (const [method, ...args] of [['health'], ['testEfd'], ['openUrl', 'https://example.org/']]) {
        const { error } = await call(page, at(bridge.port), method, ...args);
        assert.equal(error?.name, 'OriginRefusedError', `${method}: ${JSON.stringify(error)}`);
        assert.equal(error.origin, refused);
    }
    assert.equal(launched().length, before);
    await page.context().close();
});

test('a bridge that has stopped is a BridgeUnreachableError', async () => {
    const stopped = await startBridge(BRIDGE, bin);
    const pages = [await openPage(allowed, 'granted'), await openPage(refused, 'granted')];
    try {
        assert.equal((await call(pages[0], at(stopped.port), 'health')).value?.status, 'ok');
        await stopped.stop();
        for (const page of pages) {
            const { error } = await call(page, at(stopped.port), 'testBarcode');
            assert.equal(error?.name, 'BridgeUnreachableError', `${page.url()}: ${JSON.stringify(error)}`);
        }
    } finally {
        await stopped.stop();
        for (const page of pages) await page.context().close();
    }
});

test('a bridge that accepts and says nothing runs into the time limit', async () => {
    const page = await openPage(allowed, 'granted');
    const before = silent.requests;
    const { error } = await call(page, { ...at(silent), timeoutMs: 1000 }, 'testFingerprint');
    assert.equal(error?.name, 'BridgeTimeoutError', JSON.stringify(error));
    assert.equal(error.timeoutMs, 1000);
    assert.ok(silent.requests > before, 'the call never reached the silent bridge');
    await page.context().close();
});
