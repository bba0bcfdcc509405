// The ESC/POS encoder that web pages use today to build receipts in the
// browser, run in node on the same pixels as the bridge (RGBA, from
// korvex-picture-bench): the photo dithered and encoded as a raster picture.
// Prints the median of its runs.
//   node encode.mjs RGBA_FILE WIDTH HEIGHT
import { readFileSync } from 'node:fs';
import ReceiptPrinterEncoder from '@point-of-sale/receipt-printer-encoder';

const [file, width, height] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const data = new Uint8ClampedArray(readFileSync(file));
const runs = [];
for (let i = 0; i < 11; i++) {
  const start = process.hrtime.bigint();
  new ReceiptPrinterEncoder({ language: 'esc-pos', columns: 48, imageMode: 'raster' })
    .initialize()
    .image({ data, width, height }, width, height, 'floydsteinberg')
    .encode();
  runs.push(Number(process.hrtime.bigint() - start) / 1e6);
}
runs.sort((a, b) => a - b);
console.log(`  @point-of-sale/receipt-printer-encoder in node ${process.version}: ` +
            `${width} x ${height} pixels dithered and encoded ${runs[Math.floor(runs.length / 2)].toFixed(2)} ms`);
