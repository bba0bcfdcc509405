// The bridge as the clinic application meets it: a real Chromium loads a page
// from a development origin (allowed) and from a foreign origin (refused) and
// calls the bridge with fetch(); a person opens the status page.
//
//   BRIDGE=path/to/korvex-bridge ARTIFACTS=dir node --test bridge.test.mjs
//
// The browser talks to the bridge through a small TCP relay that keeps a copy
// of the bytes going each way, so that the tests see what the browser itself
// hides from a page: the CORS preflight, and the 403 of a refused origin.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { chromium, CHROMIUM, CHROMIUM_ARGS, until, fakeLauncher, startBridge } from './harness.mjs';

const BRIDGE = process.env.BRIDGE;
const ARTIFACTS = process.env.ARTIFACTS || path.join(os.tmpdir(), 'korvex-browser-artifacts');
// The development origin the bridge allows fixes the page server's port.
const PAGE_PORT = 5173;
const DEVICES = ['thermal-receipt-printer', 'barcode-label-printer', 'digitalpersona-4500', 'tra-efd-vfd', 'fake-device'];
const TESTS = [
    ['test-print', 'Thermal receipt test print succeeded', true],
    ['test-barcode', 'Barcode label test print succeeded', true],
    ['test-fingerprint', 'Fingerprint sample scanned successfully', false],
    ['test-efd', 'TRA EFD fiscal signing verified', false],
];
// Quotes, ampersands, spaces and a caret: the launcher must get it as one
// argument, unchanged.
const OPEN_URL = 'https://example.org/visit?id=7&name="A B"^x';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvex-browser-'));
const { bin, launched } = fakeLauncher(work);
let bridge, relay, pageServer, context;
let bridgeURL; // through the relay

// A relay on a free loopback port in front of the bridge. wire() is every
// byte seen so far, client side first, per connection.
function startRelay(target) {
    const conns = [];
    const server = net.createServer(client => {
        const c = { up: '', down: '' };
        conns.push(c);
        const upstream = net.connect(target, '127.0.0.1');
        client.on('data', d => { c.up += d.toString('latin1'); upstream.write(d); });
        upstream.on('data', d => { c.down += d.toString('latin1'); client.write(d); });
        client.on('close', () => upstream.destroy());
        upstream.on('close', () => client.destroy());
        client.on('error', () => upstream.destroy());
        upstream.on('error', () => client.destroy());
    });
    server.wire = () => conns.map(c => c.up + '\n<<<\n' + c.down).join('\n=====\n');
    server.reset = () => { conns.length = 0; };
    return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>clinic app</title></head>
<body><h1>clinic application</h1><p id="origin"></p>
<script>document.getElementById('origin').textContent = location.origin;</script></body></html>`;

function startPageServer() {
    const server = http.createServer((req, res) => {
        if (req.url === '/favicon.ico') { res.writeHead(404).end(); return; }
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(PAGE);
    });
    return new Promise((resolve, reject) => {
        server.once('error', err => reject(err.code === 'EADDRINUSE'
            ? new Error(`port ${PAGE_PORT} on 127.0.0.1 is taken; the allowed development origin ` +
                `http://localhost:${PAGE_PORT} needs it: stop what listens there (ss -ltnp 'sport = :${PAGE_PORT}')`)
            : err));
        server.listen(PAGE_PORT, '127.0.0.1', () => resolve(server));
    });
}

before(async () => {
    assert.ok(BRIDGE && fs.existsSync(BRIDGE), `BRIDGE must name the built korvex-bridge (got ${BRIDGE})`);
    fs.mkdirSync(ARTIFACTS, { recursive: true });

    pageServer = await startPageServer();
    bridge = await startBridge(BRIDGE, bin);
    relay = await startRelay(bridge.port);
    bridgeURL = `http://127.0.0.1:${relay.address().port}`;

    context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
        executablePath: CHROMIUM,
        headless: true,
        viewport: { width: 900, height: 700 },
        args: [
            ...CHROMIUM_ARGS,
            '--host-resolver-rules=MAP clinic.invalid 127.0.0.1',
            // The page of the refused origin resolves to loopback, so Local
            // Network Access has nothing to ask today (Chromium 156 asks
            // nothing); should a later browser prompt anyway, the prompt
            // would hide the bridge's own refusal that this test is about.
            '--disable-features=LocalNetworkAccessChecks',
        ],
    });
});

after(async () => {
    await context?.close();
    await bridge?.stop();
    relay?.close();
    pageServer?.close();
    fs.rmSync(work, { recursive: true, force: true });
});

// fetch() from inside the page, so that the page's origin governs it. A
// network or CORS failure comes back as { error } instead of throwing.
async function fetchFrom(page, url, init) {
    return page.evaluate(async ([url, init]) => {
        try {
            const r = await fetch(url, init);
            return { status: r.status, type: r.headers.get('content-type'), body: await r.text() };
        } catch (e) {
            return { error: String(e) };
        }
    }, [url, init ?? {}]);
}

test('an allowed origin reads health and every device test, and opens an address after a preflight', async () => {
    const page = await context.newPage();
    await page.goto(`http://localhost:${PAGE_PORT}/`);
    assert.equal(await page.textContent('#origin'), `http://localhost:${PAGE_PORT}`);
    relay.reset();

    const health = await fetchFrom(page, `${bridgeURL}/health`);
    assert.equal(health.status, 200, JSON.stringify(health));
    assert.equal(health.type, 'application/json');
    const h = JSON.parse(health.body);
    assert.equal(h.status, 'ok');
    assert.equal(h.version, process.env.KORVEX_VERSION);
    assert.equal(h.edition, 'legacy');
    assert.deepEqual(h.devices.map(d => d.name).sort(), [...DEVICES].sort());
    assert.ok(h.devices.every(d => d.connected === true && d.state === 'ready'));

    for (const [name, message, hasData] of TESTS) {
        const r = await fetchFrom(page, `${bridgeURL}/api/devices/${name}`);
        assert.equal(r.status, 200, name);
        const body = JSON.parse(r.body);
        assert.equal(body.status, 'ok', name);
        assert.equal(body.message, message);
        assert.equal('data' in body, hasData, name);
        assert.equal(typeof body.details, 'object', name);
    }

    const open = await fetchFrom(page, `${bridgeURL}/api/system/open-url`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ url: OPEN_URL }),
    });
    assert.equal(open.status, 200, JSON.stringify(open));
    assert.deepEqual(JSON.parse(open.body), { status: 'ok' });

    const wire = relay.wire();
    assert.match(wire, /OPTIONS \/api\/system\/open-url HTTP\/1\.1\r\n/, 'the browser sent no preflight');
    assert.match(wire, /Access-Control-Request-Method: POST/i);
    assert.match(wire, /HTTP\/1\.1 204 No Content\r\n/, 'the preflight was not answered 204');
    assert.match(wire, /Access-Control-Allow-Origin: http:\/\/localhost:5173\r\n/i);
    assert.match(wire, /POST \/api\/system\/open-url HTTP\/1\.1\r\n/);

    const args = await until('the launcher to run', () => launched().length && launched(), 5000);
    assert.deepEqual(args, [OPEN_URL]);
    await page.close();
});

test('a refused origin reads nothing; the bridge answers it 403 and opens nothing', async () => {
    const before = launched().length;
    const page = await context.newPage();
    const warnings = [];
    page.on('console', m => { if (m.type() === 'error' || m.type() === 'warning') warnings.push(m.text()); });
    await page.goto(`http://clinic.invalid:${PAGE_PORT}/`);
    assert.equal(await page.textContent('#origin'), `http://clinic.invalid:${PAGE_PORT}`);
    relay.reset();

    for (const route of ['/health', '/api/devices/test-print', '/status']) {
        const r = await fetchFrom(page, `${bridgeURL}${route}`);
        assert.ok(r.error, `${route} was readable from a refused origin: ${JSON.stringify(r)}`);
    }
    const open = await fetchFrom(page, `${bridgeURL}/api/system/open-url`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ url: OPEN_URL }),
    });
    assert.ok(open.error, JSON.stringify(open));

    const wire = relay.wire();
    // Simple requests reach the bridge and are refused there...
    assert.match(wire, /GET \/health HTTP\/1\.1\r\n(?:.*\r\n)*?Origin: http:\/\/clinic\.invalid:5173\r\n/i);
    const refusals = wire.match(/HTTP\/1\.1 403 Forbidden\r\n(?:.*\r\n)*\r\nForbidden: unauthorized origin\n/g) ?? [];
    assert.ok(refusals.length >= 4, `expected a 403 for each request, wire:\n${wire}`);
    assert.doesNotMatch(wire, /Access-Control-Allow-Origin/i);
    // ...and the preflight's refusal keeps the POST from ever being sent.
    assert.match(wire, /OPTIONS \/api\/system\/open-url HTTP\/1\.1\r\n/);
    assert.doesNotMatch(wire, /POST \/api\/system\/open-url/);
    assert.equal(launched().length, before, 'a refused origin launched an address');
    // What Chromium said about it, for whoever reads the log (CORS, or a
    // Local Network Access refusal on browsers that apply it to loopback).
    console.log(`chromium console for the refused origin: ${warnings.join(' | ') || '(nothing)'}`);
    await page.close();
});

test('the status page shows version, edition, platform, uptime and the five devices', async () => {
    const page = await context.newPage();
    const health = JSON.parse(await (await fetch(`${bridgeURL}/health`)).text());
    const res = await page.goto(`${bridgeURL}/status`);
    assert.equal(res.status(), 200);
    assert.equal(res.headers()['content-type'], 'text/html; charset=utf-8');
    assert.equal(await page.title(), 'Korvex Health System - Status');

    const text = await page.innerText('body');
    assert.match(text, /Korvex Health System Service/);
    assert.match(text, /Version: 0\.1\.1 \(legacy edition\)/);
    assert.ok(text.includes(`Platform: ${health.os} / ${health.arch}`), text);
    assert.match(text, /Uptime: \d+s/);
    const rows = await page.$$eval('tbody tr', trs => trs.map(tr => [...tr.cells].map(td => td.innerText.trim())));
    assert.deepEqual(rows.map(r => r[0]).sort(), [...DEVICES].sort());
    for (const r of rows) assert.equal(r[2], 'ready');
    // A badge is drawn, not just named: the style sheet reached the page.
    const badge = await page.$eval('.badge-ok', el => getComputedStyle(el).backgroundColor);
    assert.equal(badge, 'rgb(230, 244, 234)');

    const shot = path.join(ARTIFACTS, 'status-page.png');
    await page.screenshot({ path: shot, fullPage: true });
    const png = fs.readFileSync(shot);
    assert.ok(png.length > 8 * 1024, `screenshot is only ${png.length} bytes`);
    const colours = distinctColours(png);
    assert.ok(colours >= 8, `screenshot looks blank: ${colours} colours`);
    console.log(`screenshot ${shot}: ${png.length} bytes, ${colours} colours`);
    await page.close();
});

// Counts the colours of an 8-bit RGB or RGBA, non-interlaced PNG (what
// Chromium writes), up to a small cap: enough to tell a page from a blank.
function distinctColours(png) {
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    let off = 8, width, height, channels;
    const idat = [];
    while (off < png.length) {
        const len = png.readUInt32BE(off);
        const type = png.subarray(off + 4, off + 8).toString();
        const data = png.subarray(off + 8, off + 8 + len);
        if (type === 'IHDR') {
            width = data.readUInt32BE(0);
            height = data.readUInt32BE(4);
            assert.equal(data[8], 8, 'bit depth');
            assert.equal(data[12], 0, 'interlace');
            channels = { 2: 3, 6: 4 }[data[9]];
            assert.ok(channels, `colour type ${data[9]}`);
        } else if (type === 'IDAT') {
            idat.push(data);
        }
        off += 12 + len;
    }
    const raw = zlib.inflateSync(Buffer.concat(idat));
    const stride = width * channels;
    let prev = Buffer.alloc(stride), cur = Buffer.alloc(stride);
    const seen = new Set();
    for (let y = 0; y < height; y++) {
        const filter = raw[y * (stride + 1)];
        const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
        for (let i = 0; i < stride; i++) {
            const a = i >= channels ? cur[i - channels] : 0, b = prev[i], c = i >= channels ? prev[i - channels] : 0;
            let p = 0;
            if (filter === 1) p = a;
            else if (filter === 2) p = b;
            else if (filter === 3) p = (a + b) >> 1;
            else if (filter === 4) {
                const q = a + b - c, pa = Math.abs(q - a), pb = Math.abs(q - b), pc = Math.abs(q - c);
                p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            cur[i] = (line[i] + p) & 0xff;
        }
        for (let x = 0; x < stride && seen.size < 64; x += channels) {
            seen.add((cur[x] << 16) | (cur[x + 1] << 8) | cur[x + 2]);
        }
        [prev, cur] = [cur, prev];
    }
    return seen.size;
}
