// Renders ZPL files to PNG pictures, one Node start for all of them (loading
// the renderer takes seconds):
//   node render.mjs WIDTH_MM,HEIGHT_MM,DPMM=FILE.zpl...   (writes FILE.png)
import fs from "node:fs";
import { ready } from "zpl-renderer-js";

const { api } = await ready;
for (const arg of process.argv.slice(2)) {
    const at = arg.indexOf("=");
    const [widthMm, heightMm, dpmm] = arg.slice(0, at).split(",").map(Number);
    const file = arg.slice(at + 1);
    const zpl = fs.readFileSync(file, "utf8");
    const png = await api.zplToBase64Async(zpl, widthMm, heightMm, dpmm);
    fs.writeFileSync(file.replace(/\.zpl$/, ".png"), Buffer.from(png, "base64"));
}
