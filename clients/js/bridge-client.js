// Client for the Korvex clinic bridge, for the clinic application's pages.
//
// The bridge is an HTTP server on the clinic PC's loopback address. Chromium
// browsers (Chrome 142, Edge 143 and later) let a public page reach it only
// once the user has allowed the site "local network access", and fetch()
// reports a refusal only as a TypeError ("Failed to fetch"), the same as for
// a bridge that is not running. This module tells those cases apart and
// throws a distinct error class for each, whose message can be shown to the
// user as it is.
//
// No dependencies; the types are JSDoc, checked with tsc --checkJs.

export const DEFAULT_BASE_URL = 'http://127.0.0.1:8765';
export const DEFAULT_TIMEOUT_MS = 10000;

// Chromium named the permission "local-network-access" first; later versions
// have "loopback-network" for the loopback addresses the bridge is on.
const PERMISSION_NAMES = ['loopback-network', 'local-network-access'];

/** @typedef {'granted' | 'prompt' | 'denied' | 'unsupported'} Access */

/**
 * @typedef {object} Device
 * @property {string} name
 * @property {string} type
 * @property {boolean} connected
 * @property {string} state
 */

/**
 * The reply of /health and /api/devices.
 * @typedef {object} Health
 * @property {'ok'} status
 * @property {string} version
 * @property {string} edition
 * @property {string} os
 * @property {string} arch
 * @property {number} uptime_sec
 * @property {Device[]} devices
 */

/**
 * The reply of a device test. A failed test is a reply too: `status` is
 * `"error"` and `message` says why.
 * @typedef {object} DeviceTestResult
 * @property {'ok' | 'error'} status
 * @property {string} message
 * @property {Record<string, string>} [details]
 * @property {string} [data] what the device produced (the printers' test output)
 */

/**
 * A print queue as the PC's spooler lists it.
 * @typedef {object} PrintQueue
 * @property {string} name
 * @property {boolean} default
 * @property {string} port
 * @property {string} driver
 * @property {boolean} offline
 * @property {boolean} paused
 * @property {boolean} error
 */

/**
 * A role's printer as the roles file sets it; `exists`: its queue is installed.
 * @typedef {object} PrinterRole
 * @property {string} queue
 * @property {string} address
 * @property {'escpos' | 'zpl' | 'tspl'} language
 * @property {boolean} exists
 */

/**
 * The reply of printers(): a role is null when it has no real printer (it is simulated).
 * @typedef {object} Printers
 * @property {'ok'} status
 * @property {PrintQueue[]} queues
 * @property {{receipt: PrinterRole | null, label: PrinterRole | null}} roles
 */

/** @typedef {'spooled' | 'printing' | 'printed' | 'error' | 'offline' | 'paper-out' | 'deleted' | 'unknown'} PrintJobState */

/**
 * A print job. `spoolerJobId` is null while the job still waits for the
 * bridge to hand it to the spooler; `error` is the spooler's text when it
 * refused the job.
 * @typedef {object} PrintJob
 * @property {string} jobId
 * @property {string} queue
 * @property {PrintJobState} state
 * @property {number | null} spoolerJobId
 * @property {number} bytes
 * @property {string | null} error
 */

/**
 * @typedef {object} PrintRequest
 * @property {string} printer "receipt", "label", or the queue of one of them
 * @property {Uint8Array} data the job's bytes, sent as they are (ESC/POS, ZPL, TSPL)
 * @property {string} [jobId] 1 to 64 of A-Z a-z 0-9 . _ -; the same id again prints nothing. A fresh one when left out
 * @property {string} [name] the document's name in the spooler
 */

/**
 * @typedef {object} PrintResult
 * @property {PrintJob} job
 * @property {boolean} repeated the bridge knew the jobId: this call printed nothing
 */

/** @typedef {'left' | 'center' | 'right'} Align */

/**
 * A line of text; `width` and `height` multiply the characters' size.
 * @typedef {object} ReceiptText
 * @property {string} text UTF-8 without control characters, at most 1,024 bytes
 * @property {Align} [align] 'left' when left out
 * @property {boolean} [bold]
 * @property {1 | 2} [width]
 * @property {1 | 2} [height]
 */
/**
 * A line of dashes across the paper.
 * @typedef {object} ReceiptRule
 * @property {true} rule
 */
/**
 * Left and right text on one line, fitted to the paper; the left one wraps beside the right one when both
 * do not fit, and nothing is cut.
 * @typedef {object} ReceiptColumns
 * @property {[string, string]} columns
 */
/**
 * @typedef {object} ReceiptQr
 * @property {string} qr the payload, at most 2,953 bytes
 * @property {number} [size] 1 to 16 dots a module, 6 when left out
 * @property {'L' | 'M' | 'Q' | 'H'} [ecc] the error correction level, 'M' when left out
 * @property {Align} [align] 'center' when left out
 */
/**
 * A CODE128 barcode.
 * @typedef {object} ReceiptBarcode
 * @property {string} barcode printable ASCII, as many characters as fit the paper
 * @property {Align} [align] 'center' when left out
 */
/**
 * @typedef {object} ReceiptFeed
 * @property {number} feed 1 to 255 lines
 */
/**
 * @typedef {object} ReceiptCut
 * @property {'partial' | 'full'} cut
 */
/**
 * A cash drawer's pulse on the pin it is wired to.
 * @typedef {object} ReceiptDrawer
 * @property {2 | 5} drawer
 */
/**
 * A picture: a PNG file (any kind: grey, colour, palette, 16-bit, interlaced; transparent parts print as
 * white paper), scaled down to the paper's width (never up) and at most 2,000 dots tall once scaled; at most
 * 768 KiB. 'threshold' suits logos, stamps and signatures, 'dither' photos.
 * @typedef {object} ReceiptImage
 * @property {string} image the PNG file in standard base64
 * @property {Align} [align] 'center' when left out
 * @property {'threshold' | 'dither'} [mode] 'threshold' when left out
 */
/**
 * The logo stored in the printer under a number (FS p), sent as a reference only.
 * @typedef {object} ReceiptLogo
 * @property {number} logo 1 to 255
 */
/**
 * One line of a receipt: exactly one of these kinds.
 * @typedef {ReceiptText | ReceiptRule | ReceiptColumns | ReceiptQr | ReceiptBarcode | ReceiptFeed | ReceiptCut
 *     | ReceiptDrawer | ReceiptImage | ReceiptLogo} ReceiptLine
 */

/**
 * A receipt for the bridge to compose in the receipt printer's language and code table.
 * @typedef {object} ReceiptDocument
 * @property {ReceiptLine[]} lines 1 to 1,000 lines
 * @property {string} [printer] "receipt" (when left out) or the receipt role's queue
 * @property {string} [jobId] as for print(): a fresh one when left out
 */

/**
 * A text on a label; places and sizes in millimetres from the label's top left corner.
 * @typedef {object} LabelText
 * @property {string} text at most 256 bytes
 * @property {number} x
 * @property {number} y
 * @property {number} [size] the letters' height, 3 when left out
 */
/**
 * A CODE128 barcode with its text under the bars (3 mm more).
 * @typedef {object} LabelBarcode
 * @property {string} barcode printable ASCII
 * @property {number} x
 * @property {number} y
 * @property {number} [height] the bars, 10 when left out
 */
/**
 * A QR code of 0.5 mm cells.
 * @typedef {object} LabelQr
 * @property {string} qr the payload, at most 1,000 bytes
 * @property {number} x
 * @property {number} y
 */
/**
 * A picture (a PNG file as for receipts), scaled down to `width` millimetres, or one pixel a dot without it;
 * it must fit the label as the other items must.
 * @typedef {object} LabelImage
 * @property {string} image the PNG file in standard base64
 * @property {number} x
 * @property {number} y
 * @property {number} [width] millimetres; the picture's own size in dots when left out
 * @property {'threshold' | 'dither'} [mode] 'threshold' when left out
 */
/** @typedef {LabelText | LabelBarcode | LabelQr | LabelImage} LabelItem */

/**
 * A label for the bridge to compose for the label printer's stock and language; an item that would fall
 * off the label is refused (a PrintError with code 'bad-document').
 * @typedef {object} LabelDocument
 * @property {LabelItem[]} items 1 to 100 items
 * @property {number} [copies] 1 to 1,000, 1 when left out
 * @property {string} [printer] "label" (when left out) or the label role's queue
 * @property {string} [jobId] as for print(): a fresh one when left out
 */

/**
 * @typedef {object} DocumentPrintResult
 * @property {PrintJob} job
 * @property {boolean} repeated the bridge knew the jobId: this call printed nothing
 * @property {number} replaced characters the printer's code table cannot hold, printed as "?"
 */

/**
 * The receipt printer a preview is drawn for, in the roles file's own members; each one left out is the
 * configured receipt printer's, or the roles file's default where none is configured.
 * @typedef {object} ReceiptPaper
 * @property {number} [paperWidthDots] 576 for 80 mm paper, 384 for 58 mm
 * @property {'pc437' | 'pc850' | 'pc858' | 'wpc1252' | 'utf8'} [codeTable]
 * @property {number} [codeTableNumber]
 * @property {'escpos'} [language]
 */

/**
 * The label stock and printer a preview is drawn for, in the roles file's own members; each one left out
 * is the configured label printer's, or the roles file's default where none is configured.
 * @typedef {object} LabelStock
 * @property {number} [widthMm] 50 when nothing says otherwise
 * @property {number} [heightMm] 30 when nothing says otherwise
 * @property {number} [dpmm] dots per millimetre: 8 (203 dpi) or 12 (300 dpi)
 * @property {'zpl' | 'tspl'} [language]
 */

/** The largest job the bridge takes, in bytes. */
export const MAX_PRINT_BYTES = 512 * 1024;

/** How long captureFingerprint() waits for a finger when not told, and at most. */
export const DEFAULT_CAPTURE_TIMEOUT_MS = 15000;
export const MAX_CAPTURE_TIMEOUT_MS = 60000;

/**
 * One fingerprint sample from the PC's reader. It identifies a person: show
 * it or send it on, but keep it nowhere.
 * @typedef {object} FingerprintCapture
 * @property {'ok'} status
 * @property {string} image the sample as a PNG file (8-bit grey), in base64
 * @property {number} width in pixels
 * @property {number} height in pixels
 * @property {number} dpi the image's resolution
 * @property {Record<string, number | string>} quality what the reader itself says of the sample
 *     (libfprint: `minutiae`, the ridge features it found; Windows: `imageQuality`, the image record's)
 * @property {string} [sensor] the reader's name as the system gives it
 */

/**
 * @typedef {object} CaptureOptions
 * @property {number} [timeoutMs] how long to wait for a finger, 1 to MAX_CAPTURE_TIMEOUT_MS
 *     (DEFAULT_CAPTURE_TIMEOUT_MS when left out)
 * @property {AbortSignal} [signal] ends the capture early: the request is aborted and the bridge frees
 *     the reader at once; the call fails with the signal's reason, as fetch does
 */

/**
 * @typedef {object} ClientOptions
 * @property {string} [baseUrl] the bridge's address, DEFAULT_BASE_URL when left out
 * @property {number} [timeoutMs] the time limit of each call, DEFAULT_TIMEOUT_MS when left out
 * @property {typeof fetch} [fetch] the fetch to call, the page's own when left out
 */

/**
 * @typedef {object} CallOptions
 * @property {AbortSignal} [signal] ends the call early (a page left, a dialog closed): the call then
 *     fails with the signal's reason, as fetch does, and not with a BridgeError
 */

// Each class names itself rather than taking its name from the class, which
// a bundler's minifier may rename: test with instanceof, or by name.

/** Every failure of a call is one of the subclasses below. */
export class BridgeError extends Error {
    name = 'BridgeError';

    /**
     * @param {string} message
     * @param {unknown} [cause]
     */
    constructor(message, cause) {
        super(message, cause === undefined ? undefined : { cause });
    }
}

/**
 * The browser kept the page from reaching the bridge: the user has not
 * allowed the site local network access (`reason` "prompt": not asked or not
 * answered yet; "denied": blocked), or the page is not a secure context
 * (`reason` "insecure-context": opened over plain http).
 */
export class BrowserBlockedError extends BridgeError {
    name = 'BrowserBlockedError';

    /**
     * @param {'prompt' | 'denied' | 'insecure-context'} reason
     * @param {unknown} [cause]
     */
    constructor(reason, cause) {
        super(BLOCKED_MESSAGES[reason], cause);
        this.reason = reason;
    }
}

const BLOCKED_MESSAGES = {
    prompt: 'The browser has not yet allowed this site to reach the Korvex bridge on this computer. ' +
        'Try again and choose "Allow" when the browser asks about access to devices on your local network.',
    denied: 'The browser is blocking this site from reaching the Korvex bridge on this computer. ' +
        'Allow "Local network access" for this site (the icon left of the web address, Site settings), ' +
        'then reload the page.',
    'insecure-context': 'The browser does not let this page reach the Korvex bridge because the page was ' +
        'not opened over https. Open the clinic application from its https address.',
};

/** The bridge answered, but it does not serve pages of this site's origin. */
export class OriginRefusedError extends BridgeError {
    name = 'OriginRefusedError';

    /**
     * @param {string} origin
     * @param {unknown} [cause]
     */
    constructor(origin, cause) {
        super(`The Korvex bridge on this computer is running but does not accept requests from ${origin}. ` +
            'Ask IT to install the bridge made for this web address.', cause);
        this.origin = origin;
    }
}

/** Nothing answers at the bridge's address: not installed, not running, or on another port. */
export class BridgeUnreachableError extends BridgeError {
    name = 'BridgeUnreachableError';

    /**
     * @param {string} baseUrl
     * @param {unknown} [cause]
     */
    constructor(baseUrl, cause) {
        super('The Korvex bridge is not answering on this computer. Check that it is installed and running ' +
            '(its icon in the notification area, or the Korvex Clinic Bridge Service), then try again.', cause);
        this.baseUrl = baseUrl;
    }
}

/** The call took longer than the client's time limit. */
export class BridgeTimeoutError extends BridgeError {
    name = 'BridgeTimeoutError';

    /** @param {number} timeoutMs */
    constructor(timeoutMs) {
        super(`The Korvex bridge did not answer within ${timeoutMs / 1000} seconds. Try again; ` +
            'if it keeps happening, restart the bridge or the computer.');
        this.timeoutMs = timeoutMs;
    }
}

/**
 * The bridge answered with an HTTP error or with something that is not its
 * JSON, for example 400 to an address that is not http or https.
 */
export class BridgeReplyError extends BridgeError {
    name = 'BridgeReplyError';

    /**
     * @param {number} status
     * @param {string} body
     * @param {unknown} [cause]
     */
    constructor(status, body, cause) {
        const said = body.trim().split('\n')[0].slice(0, 200) || `HTTP ${status}`;
        super(status >= 200 && status < 300
            ? 'The answer at the Korvex bridge\'s address could not be read: another program may be using its port.'
            : `The Korvex bridge did not do this: ${said}.`, cause);
        this.status = status;
        this.body = body;
    }
}

/**
 * The bridge refused a print request or a job's lookup. `code` is the
 * bridge's reason ("bad-job-id", "unknown-job", ...), `message` its text;
 * the subclasses below are the refusals a user can act on.
 */
export class PrintError extends BridgeError {
    name = 'PrintError';

    /**
     * @param {string} code
     * @param {string} message
     * @param {number} status
     */
    constructor(code, message, status) {
        super(message);
        this.code = code;
        this.status = status;
    }
}

/** The role has no real printer on this PC, or the queue named is no role's. */
export class PrinterNotConfiguredError extends PrintError {
    name = 'PrinterNotConfiguredError';

    /**
     * @param {string} printer
     * @param {string} detail the bridge's own text
     * @param {number} status
     */
    constructor(printer, detail, status) {
        super('not-configured', `No ${printer} printer is set up for the Korvex bridge on this computer. ` +
            'Ask IT to set it in the bridge\'s printers file.', status);
        this.printer = printer;
        this.detail = detail;
    }
}

/** The roles file names a queue that the PC does not have (the printer was removed or renamed). */
export class PrintQueueMissingError extends PrintError {
    name = 'PrintQueueMissingError';

    /**
     * @param {string} printer
     * @param {string} detail
     * @param {number} status
     */
    constructor(printer, detail, status) {
        super('queue-missing', `The ${printer} printer set up for the Korvex bridge is not installed on this ` +
            'computer. Check that it is plugged in and installed, or ask IT.', status);
        this.printer = printer;
        this.detail = detail;
    }
}

/** The job is larger than the bridge takes (MAX_PRINT_BYTES). */
export class PrintJobTooLargeError extends PrintError {
    name = 'PrintJobTooLargeError';

    /**
     * @param {number} bytes the job's size, or -1 where the bridge measured it
     * @param {number} status
     */
    constructor(bytes, status) {
        super('too-large', `This print job is too large for the Korvex bridge (at most ${MAX_PRINT_BYTES / 1024} ` +
            'KiB). Print it in smaller parts.', status);
        this.bytes = bytes;
    }
}

/** Too many jobs wait for the printer already; `retryAfterSeconds` says when to try again. */
export class PrintQueueFullError extends PrintError {
    name = 'PrintQueueFullError';

    /**
     * @param {string} printer
     * @param {number} retryAfterSeconds
     * @param {number} status
     */
    constructor(printer, retryAfterSeconds, status) {
        super('queue-full', `The ${printer} printer has too many jobs waiting. Check that it is on and has ` +
            `paper, then try again in a few seconds.`, status);
        this.printer = printer;
        this.retryAfterSeconds = retryAfterSeconds;
    }
}

/**
 * The bridge could not capture a fingerprint. `code` is the bridge's reason,
 * `message` a sentence for the person at the reader; the subclasses below
 * are the refusals a page can act on.
 */
export class FingerprintError extends BridgeError {
    name = 'FingerprintError';

    /**
     * @param {string} code
     * @param {string} message
     * @param {number} status
     */
    constructor(code, message, status) {
        super(message);
        this.code = code;
        this.status = status;
    }
}

/** No real fingerprint reader is set up for the bridge on this PC. */
export class FingerprintNotConfiguredError extends FingerprintError {
    name = 'FingerprintNotConfiguredError';

    /** @param {number} status */
    constructor(status) {
        super('not-configured', 'No fingerprint reader is set up for the Korvex bridge on this computer. ' +
            'Ask IT to turn it on in the bridge\'s printers file.', status);
    }
}

/** The reader is not plugged in (or was unplugged). */
export class FingerprintReaderMissingError extends FingerprintError {
    name = 'FingerprintReaderMissingError';

    /**
     * @param {string} detail the bridge's own text
     * @param {number} status
     */
    constructor(detail, status) {
        super('no-reader', 'The fingerprint reader is not attached to this computer. Check its USB cable.', status);
        this.detail = detail;
    }
}

/** Another page or tab is capturing; `retryAfterSeconds` says when to try again. */
export class FingerprintBusyError extends FingerprintError {
    name = 'FingerprintBusyError';

    /**
     * @param {number} retryAfterSeconds
     * @param {number} status
     */
    constructor(retryAfterSeconds, status) {
        super('busy', 'The fingerprint reader is busy with another capture. Try again in a moment.', status);
        this.retryAfterSeconds = retryAfterSeconds;
    }
}

/** No finger was placed on the reader within the time-out. */
export class FingerprintTimeoutError extends FingerprintError {
    name = 'FingerprintTimeoutError';

    /** @param {number} status */
    constructor(status) {
        super('no-finger', 'No finger was placed on the reader in time. Try again.', status);
    }
}

/** The reader took the finger but refused the sample; the message says what to do (too fast, off-centre...). */
export class FingerprintRejectedError extends FingerprintError {
    name = 'FingerprintRejectedError';

    /**
     * @param {string} message the bridge's words for the person at the reader
     * @param {number} status
     */
    constructor(message, status) {
        super('rejected', message.charAt(0).toUpperCase() + message.slice(1) + '.', status);
    }
}

/** On Windows, raw captures need the bridge installed as a service: IT must install it so. */
export class FingerprintNeedsServiceError extends FingerprintError {
    name = 'FingerprintNeedsServiceError';

    /** @param {number} status */
    constructor(status) {
        super('needs-service', 'The fingerprint reader needs the Korvex bridge installed as a service. Ask IT.',
            status);
    }
}

/**
 * The error for a capture refusal, from the bridge's JSON reply.
 * @param {Response} response
 * @param {string} body
 * @returns {BridgeError}
 */
function fingerprintRefusal(response, body) {
    /** @type {{code?: unknown, message?: unknown}} */
    let said;
    try {
        said = JSON.parse(body);
    } catch {
        return new BridgeReplyError(response.status, body);
    }
    const code = typeof said?.code === 'string' ? said.code : '';
    const message = typeof said?.message === 'string' ? said.message : '';
    switch (code) {
    case '': return new BridgeReplyError(response.status, body);
    case 'not-configured': return new FingerprintNotConfiguredError(response.status);
    case 'no-reader': return new FingerprintReaderMissingError(message, response.status);
    case 'busy': return new FingerprintBusyError(Number(response.headers.get('Retry-After')) || 1, response.status);
    case 'no-finger': return new FingerprintTimeoutError(response.status);
    case 'rejected': return new FingerprintRejectedError(message || 'the reader could not read the finger',
        response.status);
    case 'needs-service': return new FingerprintNeedsServiceError(response.status);
    default: return new FingerprintError(code, `The fingerprint reader failed: ${message || code}.`, response.status);
    }
}

/**
 * The error for a printing refusal, from the bridge's JSON reply.
 * @param {Response} response
 * @param {string} body
 * @param {string} printer
 * @returns {BridgeError}
 */
function printRefusal(response, body, printer) {
    /** @type {{code?: unknown, message?: unknown}} */
    let said;
    try {
        said = JSON.parse(body);
    } catch {
        return new BridgeReplyError(response.status, body);
    }
    const code = typeof said?.code === 'string' ? said.code : '';
    const message = typeof said?.message === 'string' ? said.message : '';
    if (!code)
        return new BridgeReplyError(response.status, body);
    switch (code) {
    case 'not-configured': return new PrinterNotConfiguredError(printer, message, response.status);
    case 'queue-missing': return new PrintQueueMissingError(printer, message, response.status);
    case 'too-large': return new PrintJobTooLargeError(-1, response.status);
    case 'queue-full':
        return new PrintQueueFullError(printer, Number(response.headers.get('Retry-After')) || 5, response.status);
    default: return new PrintError(code, `The Korvex bridge refused this: ${message || code}.`, response.status);
    }
}

/**
 * A POST of the value as JSON, which makes the browser ask with a preflight first.
 * @param {unknown} value
 * @returns {RequestInit}
 */
function postJSON(value) {
    return { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(value) };
}

/**
 * Standard base64 of the bytes, in pieces so that a large job does not
 * overflow the call stack.
 * @param {Uint8Array} bytes
 * @returns {string}
 */
export function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
        text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
}

/** @returns {string} a fresh job id (a random UUID) */
export function newJobId() {
    if (typeof globalThis.crypto?.randomUUID === 'function')
        return globalThis.crypto.randomUUID();
    const bytes = globalThis.crypto.getRandomValues(new Uint8Array(16));
    return Array.from(bytes, b => b.toString(16).padStart(2, '0')).join('');
}

// A page served from this computer itself (a developer's
// http://localhost:5173) needs no permission to reach the bridge, although
// Chromium reports "prompt" for it as for any site.
function pageOnLoopback() {
    const host = globalThis.location?.hostname ?? '';
    return host === 'localhost' || host.endsWith('.localhost') || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

/** @returns {Promise<PermissionStatus | null>} */
async function loopbackPermission() {
    const permissions = globalThis.navigator?.permissions;
    if (!permissions)
        return null;
    for (const name of PERMISSION_NAMES) {
        try {
            return await permissions.query({ name: /** @type {PermissionName} */ (name) });
        } catch {
            // This browser does not know the name (a TypeError): try the next.
        }
    }
    return null;
}

/**
 * A time limit over one call, started at once or when `startOn` first
 * changes: while the browser asks the user, the user's time does not count.
 */
class Deadline {
    /**
     * @param {number} ms
     * @param {PermissionStatus | null} startOn
     * @param {AbortSignal} [callerSignal] the caller's own, which ends the call too
     */
    constructor(ms, startOn, callerSignal = undefined) {
        this.expired = false;
        this.controller = new AbortController();
        this.callerSignal = callerSignal;
        this.onCallerAbort = () => this.controller.abort(callerSignal?.reason);
        if (callerSignal?.aborted)
            this.onCallerAbort();
        else
            callerSignal?.addEventListener('abort', this.onCallerAbort, { once: true });
        /** @type {ReturnType<typeof setTimeout> | undefined} */
        this.timer = undefined;
        this.startOn = startOn;
        this.start = () => {
            this.timer = setTimeout(() => {
                this.expired = true;
                this.controller.abort();
            }, ms);
        };
        if (startOn)
            startOn.addEventListener('change', this.start, { once: true });
        else
            this.start();
    }

    get signal() { return this.controller.signal; }

    end() {
        clearTimeout(this.timer);
        this.startOn?.removeEventListener('change', this.start);
        this.callerSignal?.removeEventListener('abort', this.onCallerAbort);
    }
}

export class BridgeClient {
    /** @param {ClientOptions} [options] */
    constructor(options = {}) {
        this.baseUrl = options.baseUrl ?? DEFAULT_BASE_URL;
        this.timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
        /** @type {typeof fetch} */
        this.fetchFn = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
    }

    /**
     * Whether the browser lets this page reach the bridge, read from the
     * Permissions API without a request to the bridge. While it is "prompt",
     * make no call on page load: call connect() from a user's click, so that
     * the browser asks.
     * @returns {Promise<Access>}
     */
    async access() {
        const status = await loopbackPermission();
        return status ? /** @type {Access} */ (status.state) : 'unsupported';
    }

    /**
     * The first call, meant to run from a user's click: the browser may ask
     * the user for permission now. The time limit starts once the user has
     * answered.
     * @param {CallOptions} [options]
     * @returns {Promise<Health>}
     */
    async connect(options = {}) {
        const status = await loopbackPermission();
        const asks = status?.state === 'prompt' && !pageOnLoopback();
        return this.#call('/health', { ...options, startOn: asks ? status : null });
    }

    /**
     * @param {CallOptions} [options]
     * @returns {Promise<Health>}
     */
    health(options = {}) { return this.#call('/health', options); }

    /**
     * @param {CallOptions} [options]
     * @returns {Promise<Health>}
     */
    devices(options = {}) { return this.#call('/api/devices', options); }

    /**
     * @param {CallOptions} [options]
     * @returns {Promise<DeviceTestResult>}
     */
    testPrint(options = {}) { return this.#deviceTest('test-print', options); }

    /**
     * @param {CallOptions} [options]
     * @returns {Promise<DeviceTestResult>}
     */
    testBarcode(options = {}) { return this.#deviceTest('test-barcode', options); }

    /**
     * @param {CallOptions} [options]
     * @returns {Promise<DeviceTestResult>}
     */
    testFingerprint(options = {}) { return this.#deviceTest('test-fingerprint', options); }

    /**
     * @param {CallOptions} [options]
     * @returns {Promise<DeviceTestResult>}
     */
    testEfd(options = {}) { return this.#deviceTest('test-efd', options); }

    /**
     * Opens an http or https address in the PC's default browser.
     * @param {string} url
     * @param {CallOptions} [options]
     * @returns {Promise<{status: 'ok'}>}
     */
    openUrl(url, options = {}) {
        return this.#call('/api/system/open-url', { ...options, init: postJSON({ url }) });
    }

    /**
     * The PC's print queues (listed afresh) and the printer of each role.
     * @param {CallOptions} [options]
     * @returns {Promise<Printers>}
     */
    printers(options = {}) { return this.#call('/api/printers', options); }

    /**
     * Sends raw bytes to a role's printer. The same jobId again prints
     * nothing and gives the first job: keep the id of a click to retry it.
     * @param {PrintRequest} request
     * @param {CallOptions} [options]
     * @returns {Promise<PrintResult>}
     */
    async print({ printer, data, jobId = newJobId(), name = undefined }, options = {}) {
        if (!(data instanceof Uint8Array))
            throw new TypeError('print: data must be a Uint8Array');
        if (data.length > MAX_PRINT_BYTES)
            throw new PrintJobTooLargeError(data.length, 0);
        const body = { printer, jobId, data: toBase64(data), ...(name === undefined ? {} : { name }) };
        return this.#call('/api/print', {
            ...options,
            init: postJSON(body),
            refusal: (response, text) => printRefusal(response, text, printer),
        });
    }

    /**
     * Prints a receipt that the bridge composes for the receipt printer, in
     * its language and code table. The same jobId again prints nothing.
     * @param {ReceiptDocument} document
     * @param {CallOptions} [options]
     * @returns {Promise<DocumentPrintResult>}
     */
    printReceipt(document, options = {}) { return this.#printDocument('receipt', document, options); }

    /**
     * Prints a label that the bridge composes for the label printer's
     * stock, resolution and language. The same jobId again prints nothing.
     * @param {LabelDocument} document
     * @param {CallOptions} [options]
     * @returns {Promise<DocumentPrintResult>}
     */
    printLabel(document, options = {}) { return this.#printDocument('label', document, options); }

    /**
     * The receipt drawn as the receipt printer would print it, one bit a dot, as a PNG; nothing is
     * printed. Refused as printReceipt() would be. Without a receipt printer, on options.paper.
     * @param {ReceiptDocument} document
     * @param {CallOptions & {paper?: ReceiptPaper}} [options]
     * @returns {Promise<Blob>}
     */
    previewReceipt(document, options = {}) {
        const { paper, ...call } = options;
        return this.#previewDocument('receipt', document, paper === undefined ? {} : { paper }, call);
    }

    /**
     * The label drawn as the label printer would print it, as a PNG; nothing is printed. Refused as
     * printLabel() would be. Without a label printer, on options.label.
     * @param {LabelDocument} document
     * @param {CallOptions & {label?: LabelStock}} [options]
     * @returns {Promise<Blob>}
     */
    previewLabel(document, options = {}) {
        const { label, ...call } = options;
        return this.#previewDocument('label', document, label === undefined ? {} : { label }, call);
    }

    /**
     * The state of one of the bridge's last 100 jobs.
     * @param {string} jobId
     * @param {CallOptions} [options]
     * @returns {Promise<PrintJob>}
     */
    async printJob(jobId, options = {}) {
        /** @type {{job: PrintJob}} */
        const reply = await this.#call(`/api/print/jobs/${encodeURIComponent(jobId)}`, {
            ...options,
            refusal: (response, text) => printRefusal(response, text, 'this'),
        });
        return reply.job;
    }

    /**
     * Waits for a finger on the PC's fingerprint reader and gives the
     * sample. The call's own time limit is the capture's time-out plus the
     * client's: the bridge answers "no finger" first. Aborting the signal
     * aborts the request, which frees the reader.
     * @param {CaptureOptions} [options]
     * @returns {Promise<FingerprintCapture>}
     */
    captureFingerprint({ timeoutMs = DEFAULT_CAPTURE_TIMEOUT_MS, signal = undefined } = {}) {
        if (!Number.isInteger(timeoutMs) || timeoutMs < 1 || timeoutMs > MAX_CAPTURE_TIMEOUT_MS)
            throw new RangeError(`captureFingerprint: timeoutMs must be a whole number from 1 to ${MAX_CAPTURE_TIMEOUT_MS}`);
        return this.#call('/api/fingerprint/capture', {
            signal,
            init: postJSON({ timeoutMs }),
            limitMs: timeoutMs + this.timeoutMs,
            refusal: fingerprintRefusal,
        });
    }

    /**
     * The address of the bridge's status page, for a link: no request.
     * @returns {string}
     */
    statusPageUrl() { return new URL('/status', this.baseUrl).href; }

    /**
     * @param {string} name
     * @param {CallOptions} options
     * @returns {Promise<DeviceTestResult>}
     */
    #deviceTest(name, options) { return this.#call(`/api/devices/${name}`, options); }

    /**
     * @param {'receipt' | 'label'} kind
     * @param {ReceiptDocument | LabelDocument} document
     * @param {CallOptions} options
     * @returns {Promise<DocumentPrintResult>}
     */
    #printDocument(kind, document, options) {
        return this.#call(`/api/print/${kind}`, {
            ...options,
            init: postJSON({ ...document, jobId: document.jobId ?? newJobId() }),
            refusal: (response, text) => printRefusal(response, text, document.printer ?? kind),
        });
    }

    /**
     * @param {'receipt' | 'label'} kind
     * @param {ReceiptDocument | LabelDocument} document
     * @param {object} printer the printer's settings, under their member's name
     * @param {CallOptions} options
     * @returns {Promise<Blob>}
     */
    #previewDocument(kind, document, printer, options) {
        return this.#call(`/api/print/${kind}/preview`, {
            ...options,
            init: postJSON({ ...document, ...printer }),
            refusal: (response, text) => printRefusal(response, text, document.printer ?? kind),
            picture: true,
        });
    }

    /**
     * @template T the reply's JSON, as the caller's own return type says
     * @param {string} path
     * @param {CallOptions & {init?: RequestInit, startOn?: PermissionStatus | null,
     *     refusal?: (response: Response, body: string) => BridgeError, picture?: boolean, limitMs?: number}} [call]
     *     refusal: the error for an HTTP error reply; picture: the reply is a picture, resolved as a Blob;
     *     limitMs: the call's time limit, when not the client's
     * @returns {Promise<T>}
     */
    async #call(path, { init = {}, startOn = null, refusal = undefined, signal = undefined, picture = false, limitMs = undefined } = {}) {
        signal?.throwIfAborted();
        const url = new URL(path, this.baseUrl).href;
        const limit = limitMs ?? this.timeoutMs;
        const deadline = new Deadline(limit, startOn, signal);
        try {
            /** @type {Response} */
            let response;
            let body;
            try {
                response = await this.fetchFn(url, { ...init, cache: 'no-store', signal: deadline.signal });
                if (picture && response.ok)
                    return /** @type {T} */ (await response.blob());
                body = await response.text();
            } catch (e) {
                if (deadline.expired)
                    throw new BridgeTimeoutError(limit);
                // The caller's own abort is theirs to handle, as fetch gives it.
                if (signal?.aborted)
                    throw signal.reason ?? e;
                throw await this.#explain(e, deadline);
            }
            if (!response.ok)
                throw refusal ? refusal(response, body) : new BridgeReplyError(response.status, body);
            try {
                return /** @type {T} */ (JSON.parse(body));
            } catch (e) {
                throw new BridgeReplyError(response.status, body, e);
            }
        } finally {
            deadline.end();
        }
    }

    /**
     * Why a request failed, where the browser says only "Failed to fetch".
     * @param {unknown} cause
     * @param {Deadline} deadline
     * @returns {Promise<BridgeError>}
     */
    async #explain(cause, deadline) {
        if (!pageOnLoopback()) {
            const access = await this.access();
            if (access !== 'unsupported') {
                if (globalThis.isSecureContext === false)
                    return new BrowserBlockedError('insecure-context', cause);
                if (access === 'denied' || access === 'prompt')
                    return new BrowserBlockedError(access, cause);
            }
        }
        // The browser let the request go. An opaque request succeeds whenever
        // anything answers, a refusal by the bridge's origin check included;
        // it fails when nothing does.
        try {
            await this.fetchFn(new URL('/health', this.baseUrl).href,
                { mode: 'no-cors', cache: 'no-store', signal: deadline.signal });
        } catch (e) {
            if (deadline.expired)
                return new BridgeTimeoutError(this.timeoutMs);
            return new BridgeUnreachableError(this.baseUrl, e);
        }
        return new OriginRefusedError(globalThis.location?.origin ?? 'this site', cause);
    }
}
