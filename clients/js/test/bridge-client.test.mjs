// The client's own logic against a fake fetch and a fake page: which request
// each method makes, and how a failed request is explained.
//
//   node --test test/

import { test, mock, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
    BridgeClient, BridgeError, BrowserBlockedError, OriginRefusedError, BridgeUnreachableError,
    BridgeTimeoutError, BridgeReplyError, PrintError, PrinterNotConfiguredError, PrintQueueMissingError,
    PrintJobTooLargeError, PrintQueueFullError, MAX_PRINT_BYTES, FingerprintError, FingerprintNotConfiguredError,
    FingerprintReaderMissingError, FingerprintBusyError, FingerprintTimeoutError, FingerprintRejectedError,
    FingerprintNeedsServiceError,
} from '../bridge-client.js';

const BASE = 'http://127.0.0.1:8765';

// The page the client runs in: its Permissions API (the permission names it
// knows and their state; state null: no such API), whether it is a secure
// context, and its address.
function setPage({ state = 'granted', names = ['loopback-network', 'local-network-access'], secure = true,
    origin = 'https://clinic.example' } = {}) {
    const status = Object.assign(new EventTarget(), { state });
    const permissions = state === null ? undefined : {
        queried: [],
        async query({ name }) {
            this.queried.push(name);
            if (!names.includes(name))
                throw new TypeError(`'${name}' is not a valid enum value of type PermissionName`);
            return status;
        },
    };
    const url = new URL(origin);
    for (const [key, value] of Object.entries({
        navigator: { permissions }, isSecureContext: secure, location: { hostname: url.hostname, origin: url.origin },
    })) {
        Object.defineProperty(globalThis, key, { value, configurable: true, writable: true });
    }
    return { status, permissions };
}

// A fetch that records each call and answers it with reply(url, init): a
// Response, 'fail' (what a browser's refusal or a closed port gives), or
// 'hang' (a bridge that accepts and says nothing, until the call is aborted).
function fakeFetch(reply) {
    const calls = [];
    const fetch = async (url, init = {}) => {
        calls.push({ url, ...init });
        const r = reply(url, init);
        if (r === 'fail')
            throw new TypeError('Failed to fetch');
        if (r === 'hang') {
            return new Promise((_, reject) => init.signal.addEventListener('abort',
                () => reject(new DOMException('The operation was aborted.', 'AbortError'))));
        }
        return r;
    };
    return { fetch, calls };
}

const json = (value, status = 200) => new Response(JSON.stringify(value), { status });

beforeEach(() => setPage());

test('each method asks its own endpoint and hands back the bridge\'s JSON', async () => {
    const { fetch, calls } = fakeFetch(url => json({ asked: new URL(url).pathname }));
    const client = new BridgeClient({ fetch });
    const cases = [
        [c => c.health(), '/health'],
        [c => c.devices(), '/api/devices'],
        [c => c.connect(), '/health'],
        [c => c.testPrint(), '/api/devices/test-print'],
        [c => c.testBarcode(), '/api/devices/test-barcode'],
        [c => c.testFingerprint(), '/api/devices/test-fingerprint'],
        [c => c.testEfd(), '/api/devices/test-efd'],
        [c => c.openUrl('https://example.org/?a=1&b="2"'), '/api/system/open-url', 'POST'],
    ];
    for (const [call, path, method = undefined] of cases) {
        calls.length = 0;
        assert.deepEqual(await call(client), { asked: path });
        assert.equal(calls.length, 1, path);
        assert.equal(calls[0].url, BASE + path);
        assert.equal(calls[0].method, method, path);
    }
    assert.deepEqual(JSON.parse(calls[0].body), { url: 'https://example.org/?a=1&b="2"' });
    assert.equal(calls[0].headers['Content-Type'], 'application/json');

    calls.length = 0;
    assert.equal(new BridgeClient({ fetch, baseUrl: 'http://localhost:9000' }).statusPageUrl(),
        'http://localhost:9000/status');
    assert.equal(calls.length, 0);
});

test('a failed device test is a result; an HTTP error or a body that is not JSON is a BridgeReplyError', async () => {
    const failed = { status: 'error', message: 'Thermal printer not found' };
    const replies = {
        '/api/devices/test-print': json(failed),
        '/api/system/open-url': new Response('Only HTTP/HTTPS URLs allowed\n', { status: 400 }),
        '/health': new Response('<html>a proxy page</html>', { status: 200 }),
        '/api/devices': json({ status: 'error' }, 503),
    };
    const { fetch } = fakeFetch(url => replies[new URL(url).pathname]);
    const client = new BridgeClient({ fetch });

    assert.deepEqual(await client.testPrint(), failed);
    await assert.rejects(client.openUrl('javascript:alert(1)'), e => e instanceof BridgeReplyError &&
        e.status === 400 && e.message.includes('Only HTTP/HTTPS URLs allowed'));
    await assert.rejects(client.health(), e => e instanceof BridgeReplyError && e.status === 200 &&
        e.cause instanceof SyntaxError);
    await assert.rejects(client.devices(), e => e instanceof BridgeReplyError && e.status === 503);
});

test('a request that fails is explained by the permission, the page and an opaque second try', async () => {
    const cases = [
        // page, what the no-cors try gets, the error, its reason
        [{ secure: false, state: 'denied' }, 'fail', BrowserBlockedError, 'insecure-context'],
        [{ state: 'denied' }, 'fail', BrowserBlockedError, 'denied'],
        [{ state: 'prompt' }, 'fail', BrowserBlockedError, 'prompt'],
        [{ state: 'denied', names: ['local-network-access'] }, 'fail', BrowserBlockedError, 'denied'],
        [{ state: 'granted' }, 'opaque', OriginRefusedError],
        [{ state: 'granted' }, 'fail', BridgeUnreachableError],
        // A page on this computer needs no permission, whatever the browser says.
        [{ state: 'prompt', origin: 'http://localhost:5173' }, 'fail', BridgeUnreachableError],
        [{ state: 'denied', origin: 'http://127.0.0.1:5173' }, 'opaque', OriginRefusedError],
        // A browser without the permission: an insecure page is no reason.
        [{ state: null, secure: false }, 'fail', BridgeUnreachableError],
        [{ state: 'prompt', names: [] }, 'opaque', OriginRefusedError],
    ];
    for (const [page, probe, type, reason] of cases) {
        const what = JSON.stringify(page);
        setPage(page);
        const { fetch, calls } = fakeFetch((url, init) => init.mode !== 'no-cors' ? 'fail'
            : probe === 'fail' ? 'fail' : new Response(null, { status: 200 }));
        const error = await new BridgeClient({ fetch }).testEfd().then(() => null, e => e);

        assert.ok(error instanceof type && error instanceof BridgeError, `${what}: ${error}`);
        assert.equal(error.reason, reason, what);
        assert.equal(error.cause?.message, 'Failed to fetch', what);
        assert.ok(error.message.length > 40, what);
        const probes = calls.filter(c => c.mode === 'no-cors');
        assert.equal(probes.length, type === BrowserBlockedError ? 0 : 1, what);
        if (probes.length)
            assert.equal(probes[0].url, `${BASE}/health`);
        if (type === OriginRefusedError)
            assert.equal(error.origin, new URL(page.origin ?? 'https://clinic.example').origin);
    }
});

test('access() reads the permission under either name, or says unsupported, without a request', async () => {
    const cases = [
        [{ state: 'granted' }, 'granted', ['loopback-network']],
        [{ state: 'prompt', names: ['local-network-access'] }, 'prompt', ['loopback-network', 'local-network-access']],
        [{ state: 'denied' }, 'denied', ['loopback-network']],
        [{ state: 'granted', names: [] }, 'unsupported', ['loopback-network', 'local-network-access']],
        [{ state: null }, 'unsupported', undefined],
    ];
    const { fetch, calls } = fakeFetch(() => 'fail');
    for (const [page, access, queried] of cases) {
        const { permissions } = setPage(page);
        assert.equal(await new BridgeClient({ fetch }).access(), access, JSON.stringify(page));
        assert.deepEqual(permissions?.queried, queried);
    }
    assert.equal(calls.length, 0);
});

test('the time limit ends a silent call; connect() starts it only once the user has answered', async t => {
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const settle = () => new Promise(resolve => setImmediate(resolve));
    const outcome = p => {
        const o = { error: undefined };
        p.then(() => { o.error = null; }, e => { o.error = e; });
        return o;
    };

    // A silent bridge, and a silent second try after a failed first one.
    for (const first of ['hang', 'fail']) {
        const { fetch } = fakeFetch((url, init) => init.mode === 'no-cors' ? 'hang' : first);
        const call = outcome(new BridgeClient({ fetch, timeoutMs: 3000 }).testFingerprint());
        await settle();
        t.mock.timers.tick(2999);
        await settle();
        assert.equal(call.error, undefined, first);
        t.mock.timers.tick(1);
        await settle();
        assert.ok(call.error instanceof BridgeTimeoutError, String(call.error));
        assert.equal(call.error.timeoutMs, 3000);
    }

    const { status } = setPage({ state: 'prompt' });
    const { fetch } = fakeFetch(() => 'hang');
    const call = outcome(new BridgeClient({ fetch, timeoutMs: 3000 }).connect());
    await settle();
    t.mock.timers.tick(60000); // the browser's question is still open
    await settle();
    assert.equal(call.error, undefined);
    status.state = 'granted';
    status.dispatchEvent(new Event('change'));
    t.mock.timers.tick(3000);
    await settle();
    assert.ok(call.error instanceof BridgeTimeoutError, String(call.error));
});

test('a caller\'s AbortSignal ends a call with its own reason, before or during the request', async () => {
    const reason = new DOMException('The page was left.', 'AbortError');
    const { fetch, calls } = fakeFetch(() => 'hang');
    const client = new BridgeClient({ fetch });

    const during = new AbortController();
    const call = client.printers({ signal: during.signal });
    during.abort(reason);
    await assert.rejects(call, e => e === reason);
    assert.equal(calls.length, 1, 'no second try to explain an abort the caller made');

    await assert.rejects(client.health({ signal: AbortSignal.abort(reason) }), e => e === reason);
    await assert.rejects(client.print({ printer: 'receipt', data: new Uint8Array([1]) },
        { signal: AbortSignal.abort(reason) }), e => e === reason);
});

test('print() sends the bytes as base64 under a job id; printers() and printJob() read the bridge', async () => {
    const job = { jobId: 'x', queue: 'Q', state: 'spooled', spoolerJobId: null, bytes: 3, error: null };
    const { fetch, calls } = fakeFetch(url => new URL(url).pathname === '/api/printers'
        ? json({ status: 'ok', queues: [], roles: { receipt: null, label: null } })
        : json({ status: 'ok', job, repeated: false }, 202));
    const client = new BridgeClient({ fetch });

    const all = Uint8Array.from({ length: 256 * 3 }, (_, i) => i % 256);
    const result = await client.print({ printer: 'receipt', jobId: 'visit-1', data: all, name: 'Receipt' });
    assert.deepEqual(result.job, job);
    const sent = JSON.parse(calls[0].body);
    assert.equal(calls[0].url, `${BASE}/api/print`);
    assert.equal(calls[0].method, 'POST');
    assert.equal(calls[0].headers['Content-Type'], 'application/json');
    assert.deepEqual(sent, { printer: 'receipt', jobId: 'visit-1', data: Buffer.from(all).toString('base64'),
        name: 'Receipt' });

    // A fresh id for each call that gives none, in the bridge's alphabet.
    await client.print({ printer: 'label', data: new Uint8Array([1]) });
    await client.print({ printer: 'label', data: new Uint8Array([1]) });
    const [a, b] = calls.slice(1).map(c => JSON.parse(c.body).jobId);
    assert.match(a, /^[A-Za-z0-9._-]{1,64}$/);
    assert.notEqual(a, b);

    calls.length = 0;
    assert.deepEqual(await client.printJob('visit/1'), job);
    assert.equal(calls[0].url, `${BASE}/api/print/jobs/visit%2F1`);
    assert.deepEqual((await client.printers()).roles, { receipt: null, label: null });

    // Too large or not bytes: refused before any request.
    calls.length = 0;
    await assert.rejects(client.print({ printer: 'receipt', data: new Uint8Array(MAX_PRINT_BYTES + 1) }),
        e => e instanceof PrintJobTooLargeError && e.bytes === MAX_PRINT_BYTES + 1);
    await assert.rejects(client.print({ printer: 'receipt', data: 'text' }), TypeError);
    assert.equal(calls.length, 0);
});

test('printReceipt() and printLabel() send the document under a job id to their endpoints', async () => {
    const job = { jobId: 'r', queue: 'Q', state: 'spooled', spoolerJobId: null, bytes: 30, error: null };
    const { fetch, calls } = fakeFetch(() => json({ status: 'ok', job, repeated: false, replaced: 1 }, 202));
    const client = new BridgeClient({ fetch });

    const receipt = { jobId: 'visit-2', lines: [{ text: 'José', bold: true }, { columns: ['A', '1.00'] },
        { cut: 'full' }] };
    assert.equal((await client.printReceipt(receipt)).replaced, 1);
    const label = { printer: 'Etiketten', copies: 2, items: [{ qr: 'P-1', x: 1, y: 1 }] };
    await client.printLabel(label);
    assert.deepEqual(calls.map(c => [new URL(c.url).pathname, c.method, c.headers['Content-Type']]), [
        ['/api/print/receipt', 'POST', 'application/json'], ['/api/print/label', 'POST', 'application/json']]);
    assert.deepEqual(JSON.parse(calls[0].body), receipt);
    const sent = JSON.parse(calls[1].body);
    assert.match(sent.jobId, /^[A-Za-z0-9._-]{1,64}$/);
    assert.deepEqual(sent, { ...label, jobId: sent.jobId });

    // A refusal names the role's printer, or the queue the document named.
    const refused = fakeFetch(() => new Response(JSON.stringify(
        { status: 'error', code: 'not-configured', message: 'no label printer' }), { status: 409 }));
    await assert.rejects(new BridgeClient({ fetch: refused.fetch }).printLabel({ items: label.items }),
        e => e instanceof PrinterNotConfiguredError && e.printer === 'label');
    const bad = fakeFetch(() => new Response(JSON.stringify(
        { status: 'error', code: 'bad-document', message: 'lines[0]: unknown key "colour"' }), { status: 400 }));
    await assert.rejects(new BridgeClient({ fetch: bad.fetch }).printReceipt({ lines: [] }),
        e => e instanceof PrintError && e.code === 'bad-document' && e.message.includes('unknown key "colour"'));
});

test('previewReceipt() and previewLabel() send the document and the printer\'s settings, and give a PNG Blob', async () => {
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);
    const { fetch, calls } = fakeFetch(() => new Response(png, { headers: { 'Content-Type': 'image/png' } }));
    const client = new BridgeClient({ fetch });
    const receipt = { lines: [{ text: 'José' }, { qr: 'https://clinic.example' }] };
    const picture = await client.previewReceipt(receipt, { paper: { paperWidthDots: 384, codeTable: 'pc850' } });
    assert.ok(picture instanceof Blob);
    assert.equal(picture.type, 'image/png');
    assert.deepEqual(new Uint8Array(await picture.arrayBuffer()), png);
    const label = { items: [{ qr: 'P-1', x: 1, y: 1 }] };
    await client.previewLabel(label);
    assert.deepEqual(calls.map(c => [new URL(c.url).pathname, c.method]), [
        ['/api/print/receipt/preview', 'POST'], ['/api/print/label/preview', 'POST']]);
    // A preview is no job: no job id is made up for it.
    assert.deepEqual(JSON.parse(calls[0].body), { ...receipt, paper: { paperWidthDots: 384, codeTable: 'pc850' } });
    assert.deepEqual(JSON.parse(calls[1].body), label);

    const bad = fakeFetch(() => new Response(JSON.stringify(
        { status: 'error', code: 'bad-settings', message: 'paper: unknown member "width"' }), { status: 400 }));
    await assert.rejects(new BridgeClient({ fetch: bad.fetch }).previewReceipt(receipt, { paper: { width: 1 } }),
        e => e instanceof PrintError && e.code === 'bad-settings' && e.message.includes('unknown member'));
});

test('each printing refusal is its own error with a message for the user', async () => {
    const refusal = (status, code, headers = {}) => new Response(
        JSON.stringify({ status: 'error', code, message: `bridge says ${code}` }), { status, headers });
    const cases = [
        [refusal(409, 'not-configured'), PrinterNotConfiguredError, 'No label printer is set up'],
        [refusal(424, 'queue-missing'), PrintQueueMissingError, 'not installed'],
        [refusal(413, 'too-large'), PrintJobTooLargeError, 'too large'],
        [refusal(503, 'queue-full', { 'Retry-After': '7' }), PrintQueueFullError, 'too many jobs'],
        [refusal(403, 'no-origin'), PrintError, 'bridge says no-origin'],
        [new Response('Forbidden: unauthorized origin\n', { status: 403 }), BridgeReplyError, 'unauthorized origin'],
    ];
    for (const [response, type, says] of cases) {
        const { fetch } = fakeFetch(() => response.clone());
        const error = await new BridgeClient({ fetch }).print({ printer: 'label', data: new Uint8Array([1]) })
            .then(() => null, e => e);
        assert.ok(error instanceof type && error instanceof BridgeError, `${type.name}: ${error}`);
        assert.ok(error.message.includes(says), error.message);
        if (type === PrintQueueFullError)
            assert.equal(error.retryAfterSeconds, 7);
        if (error instanceof PrintError)
            assert.equal(error.status, response.status);
    }
});

test('captureFingerprint() asks with its time-out, waits that long beyond the client\'s, and types each refusal', async t => {
    const sample = { status: 'ok', image: 'iVBORw0KGgo=', width: 2, height: 1, dpi: 512, quality: { minutiae: 31 } };
    const { fetch, calls } = fakeFetch(() => json(sample));
    const client = new BridgeClient({ fetch, timeoutMs: 1000 });
    assert.deepEqual(await client.captureFingerprint(), sample);
    assert.equal(calls[0].url, BASE + '/api/fingerprint/capture');
    assert.equal(calls[0].method, 'POST');
    assert.equal(calls[0].headers['Content-Type'], 'application/json');
    assert.deepEqual(JSON.parse(calls[0].body), { timeoutMs: 15000 });
    await client.captureFingerprint({ timeoutMs: 30000 });
    assert.deepEqual(JSON.parse(calls[1].body), { timeoutMs: 30000 });
    for (const bad of [0, 60001, 1.5, NaN])
        assert.throws(() => client.captureFingerprint({ timeoutMs: bad }), RangeError, String(bad));

    // The capture's own time-out is not the client's: a silent bridge ends
    // the call only after both.
    t.mock.timers.enable({ apis: ['setTimeout'] });
    const silent = new BridgeClient({ fetch: fakeFetch(() => 'hang').fetch, timeoutMs: 1000 });
    let ended = null;
    const pending = silent.captureFingerprint({ timeoutMs: 5000 }).catch(e => { ended = e; });
    t.mock.timers.tick(5999);
    await new Promise(setImmediate);
    assert.equal(ended, null);
    t.mock.timers.tick(1);
    await pending;
    assert.ok(ended instanceof BridgeTimeoutError && ended.timeoutMs === 6000, String(ended));
    t.mock.timers.reset();

    const refusal = (code, status, message = 'the bridge says so', headers = {}) =>
        new Response(JSON.stringify({ code, message, status: 'error' }), { status, headers });
    const cases = [
        [refusal('not-configured', 409), FingerprintNotConfiguredError, /No fingerprint reader is set up/],
        [refusal('no-reader', 424), FingerprintReaderMissingError, /not attached/],
        [refusal('busy', 409, 'busy', { 'Retry-After': '2' }), FingerprintBusyError, /busy/],
        [refusal('no-finger', 504), FingerprintTimeoutError, /No finger/],
        [refusal('rejected', 422, 'the finger moved too fast: place it again and hold it still'),
            FingerprintRejectedError, /^The finger moved too fast: place it again and hold it still\.$/],
        [refusal('needs-service', 403), FingerprintNeedsServiceError, /installed as a service/],
        [refusal('reader-error', 502, 'the fingerprint reader failed: PROTO'), FingerprintError, /PROTO/],
        [new Response('no', { status: 500 }), BridgeReplyError, /did not do this/],
    ];
    for (const [response, type, message] of cases) {
        const failing = new BridgeClient({ fetch: fakeFetch(() => response.clone()).fetch });
        await assert.rejects(failing.captureFingerprint(), e => {
            assert.ok(e instanceof type && e instanceof BridgeError, `${type.name}: ${e}`);
            assert.match(e.message, message);
            return true;
        });
    }
    const busy = new BridgeClient({ fetch: fakeFetch(() => refusal('busy', 409, 'b', { 'Retry-After': '2' })).fetch });
    await assert.rejects(busy.captureFingerprint(), e => e.retryAfterSeconds === 2 && e.code === 'busy');
});

test('aborting captureFingerprint()\'s signal aborts its request with the caller\'s reason', async () => {
    const { fetch, calls } = fakeFetch(() => 'hang');
    const client = new BridgeClient({ fetch });
    const controller = new AbortController();
    const pending = client.captureFingerprint({ signal: controller.signal });
    await new Promise(setImmediate);
    controller.abort(new Error('the dialog was closed'));
    await assert.rejects(pending, /the dialog was closed/);
    assert.ok(calls[0].signal.aborted, 'the request itself was not aborted');
});
