#!/usr/bin/env bash
# The package as npm packs it, installed into a TypeScript application of its
# own: the declarations come with it, and a call that misuses the client is a
# type error there. Uses no registry (the package has no dependencies).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tsc="$here/node_modules/typescript/bin/tsc"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$here" && npm pack --silent --pack-destination "$work" >/dev/null)
mkdir "$work/app"
cd "$work/app"
printf '{"name":"app","private":true,"type":"module"}\n' >package.json
npm install --silent --offline --no-audit --no-fund "$work"/korvex-bridge-client-*.tgz
test -f node_modules/@korvex/bridge-client/bridge-client.d.ts

cat >app.ts <<'TS'
import { BridgeClient, PrintQueueFullError, type DocumentPrintResult, type Health, type PrintResult }
    from '@korvex/bridge-client';

const bridge = new BridgeClient({ timeoutMs: 5000 });
const stop = new AbortController();
const health: Promise<Health> = bridge.health({ signal: stop.signal });
const printed: Promise<PrintResult> = bridge.print({ printer: 'receipt', data: new Uint8Array([0x1b, 0x40]) });
const waits: number = new PrintQueueFullError('receipt', 5, 503).retryAfterSeconds;
const receipt: Promise<DocumentPrintResult> = bridge.printReceipt({ lines: [
    { text: 'José', align: 'center', bold: true, width: 2 }, { columns: ['Total', '25,000.00'] },
    { qr: 'https://clinic.example/r/1', ecc: 'H' }, { barcode: 'INV-1' }, { drawer: 5 }, { cut: 'partial' }] });
const label: Promise<DocumentPrintResult> = bridge.printLabel({ copies: 2, items: [
    { text: 'José', x: 2, y: 2, size: 3 }, { barcode: 'P-1', x: 2, y: 8 }, { qr: 'P-1', x: 30, y: 2 }] });
// @ts-expect-error a cut is partial or full
bridge.printReceipt({ lines: [{ cut: 'half' }] });
// @ts-expect-error a label item needs its place
bridge.printLabel({ items: [{ text: 'José' }] });
// @ts-expect-error an address is a string
bridge.openUrl(42);
// @ts-expect-error the bytes are a Uint8Array
bridge.print({ printer: 'receipt', data: 'text' });
export { health, label, printed, receipt, waits };
TS
node "$tsc" --noEmit --strict --target es2022 --module nodenext --moduleResolution nodenext --lib es2022,dom app.ts
echo "ok: the packed client's types reach a TypeScript application"
