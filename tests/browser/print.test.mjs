// The JavaScript client prints through the bridge from a page in Chromium:
// bytes from the page reach the capture queue of a private CUPS as they were,
// once per jobId. Run inside a private CUPS with the queue "Korvex_Capture"
// (tests/print/private_cups.py, which gives CUPS_SERVER and the queue's
// capture folder in KORVEX_CAPTURE_FOLDERS):
//
//   private_cups.py --queue Korvex_Capture -- env BRIDGE=... node --test print.test.mjs

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium, CHROMIUM, CHROMIUM_ARGS, freePort, until, fakeLauncher, startBridge } from './harness.mjs';

const BRIDGE = process.env.BRIDGE;
const CLIENT = new URL('../../clients/js/bridge-client.js', import.meta.url);
const QUEUE = 'Korvex_Capture';
const PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>clinic app</title>
<script type="module">import * as bridge from '/bridge-client.js'; window.bridge = bridge;</script>
</head><body></body></html>`;

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvex-print-'));
let bridge, pageServer, browser, page, capture;

before(async () => {
    assert.ok(BRIDGE && fs.existsSync(BRIDGE), `BRIDGE must name the built korvex-bridge (got ${BRIDGE})`);
    capture = JSON.parse(process.env.KORVEX_CAPTURE_FOLDERS ?? '{}')[QUEUE];
    assert.ok(process.env.CUPS_SERVER && capture, 'run inside private_cups.py --queue Korvex_Capture');
    const roles = path.join(work, 'printers.json');
    fs.writeFileSync(roles, JSON.stringify({ roles: { receipt: { queue: QUEUE } } }));
    process.env.KORVEX_PRINTERS_FILE = roles; // handed to the bridge
    bridge = await startBridge(BRIDGE, fakeLauncher(work).bin);

    const port = await freePort();
    pageServer = http.createServer((req, res) => {
        if (req.url === '/bridge-client.js')
            res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(fs.readFileSync(CLIENT));
        else
            res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(PAGE);
    });
    await new Promise(resolve => pageServer.listen(port, '127.0.0.1', resolve));
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
    page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${port}/`); // an origin the bridge allows
    await page.waitForFunction(() => window.bridge);
});

after(async () => {
    await browser?.close();
    await bridge?.stop();
    pageServer?.close();
    fs.rmSync(work, { recursive: true, force: true });
});

// Runs the client's calls in the page; a rejection comes back as { error }.
function inPage(fn, arg) {
    return page.evaluate(async ([source, baseUrl, arg]) => {
        const client = new window.bridge.BridgeClient({ baseUrl });
        try {
            return { value: await (0, eval)(source)(client, arg) };
        } catch (e) {
            return { error: { name: e.name, message: e.message, code: e.code } };
        }
    }, [fn.toString(), `http://127.0.0.1:${bridge.port}`, arg]);
}

test('a page prints every byte value once per jobId to the receipt queue', async () => {
    const printers = await inPage(c => c.printers());
    assert.equal(printers.value.roles.receipt.queue, QUEUE);
    assert.equal(printers.value.roles.receipt.exists, true);

    const first = await inPage(c => c.print({ printer: 'receipt', jobId: 'browser-1',
        data: Uint8Array.from({ length: 256 }, (_, i) => i), name: 'Receipt' }));
    assert.equal(first.value?.repeated, false, JSON.stringify(first));
    const again = await inPage(c => c.print({ printer: 'receipt', jobId: 'browser-1', data: new Uint8Array([1]) }));
    assert.equal(again.value?.repeated, true, JSON.stringify(again));

    const fresh = await inPage(c => c.print({ printer: 'receipt', data: new TextEncoder().encode('\x1b@Grüße\n') }));
    assert.match(fresh.value.job.jobId, /^[A-Za-z0-9._-]{1,64}$/);

    const printed = await until('the jobs to print', async () => {
        const states = await inPage(async (c, ids) => Promise.all(ids.map(id => c.printJob(id))),
            ['browser-1', fresh.value.job.jobId]);
        return states.value?.every(j => j.state === 'printed') && states.value;
    }, 30000);
    assert.equal(printed[0].bytes, 256);

    const unconfigured = await inPage(c => c.print({ printer: 'label', data: new Uint8Array([1]) }));
    assert.equal(unconfigured.error?.name, 'PrinterNotConfiguredError');

    const files = await until('both jobs captured',
        () => { const f = fs.readdirSync(capture).filter(n => n.endsWith('.job')).sort(); return f.length >= 2 && f; });
    assert.equal(files.length, 2);
    const jobs = files.map(f => fs.readFileSync(path.join(capture, f)))
        .sort((a, b) => b.length - a.length); // the 256 bytes first
    assert.deepEqual([...jobs[0]], Array.from({ length: 256 }, (_, i) => i));
    assert.equal(jobs[1].toString('utf8'), '\x1b@Grüße\n');
});
