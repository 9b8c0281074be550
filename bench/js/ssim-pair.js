'use strict';
// node ssim-pair.js IMG1 IMG2: decodes both images (PNG with pngjs, JPEG with
// jpeg-js), scales each to 256x256 bilinearly and prints ssim.js's mean SSIM
// with the package's default options. The whole job runs here, so a timing of
// this script covers start-up, module loading, decoding, scaling and scoring.
const fs = require('fs');
const { PNG } = require('pngjs');
const jpeg = require('jpeg-js');
const { ssim } = require('ssim.js');

const SIDE = 256;

function decode(path) {
  const bytes = fs.readFileSync(path);
  if (bytes.length >= 8 && bytes.readUInt32BE(0) === 0x89504e47) {
    const png = PNG.sync.read(bytes);
    return { width: png.width, height: png.height, data: png.data };
  }
  if (bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xd8) {
    const jpg = jpeg.decode(bytes, { useTArray: true, formatAsRGBA: true, maxMemoryUsageInMB: 1024 });
    return { width: jpg.width, height: jpg.height, data: jpg.data };
  }
  throw new Error(`${path}: neither PNG nor JPEG`);
}

// Source sample positions and weights for one axis, with pixel centres
// aligned the way OpenCV's linear interpolation aligns them.
function taps(from, to) {
  const scale = from / to;
  const lo = new Int32Array(to);
  const hi = new Int32Array(to);
  const weight = new Float64Array(to);
  for (let i = 0; i < to; i++) {
    let at = (i + 0.5) * scale - 0.5;
    if (at < 0) at = 0;
    const base = Math.min(Math.floor(at), from - 1);
    lo[i] = base;
    hi[i] = Math.min(base + 1, from - 1);
    weight[i] = at - base;
  }
  return { lo, hi, weight };
}

function scale(image) {
  const cols = taps(image.width, SIDE);
  const rows = taps(image.height, SIDE);
  const out = new Uint8ClampedArray(SIDE * SIDE * 4);
  const src = image.data;
  const stride = image.width * 4;
  for (let y = 0; y < SIDE; y++) {
    const top = rows.lo[y] * stride;
    const bottom = rows.hi[y] * stride;
    const wy = rows.weight[y];
    for (let x = 0; x < SIDE; x++) {
      const left = cols.lo[x] * 4;
      const right = cols.hi[x] * 4;
      const wx = cols.weight[x];
      for (let c = 0; c < 4; c++) {
        const upper = src[top + left + c] * (1 - wx) + src[top + right + c] * wx;
        const lower = src[bottom + left + c] * (1 - wx) + src[bottom + right + c] * wx;
        out[(y * SIDE + x) * 4 + c] = Math.round(upper * (1 - wy) + lower * wy);
      }
    }
  }
  return { width: SIDE, height: SIDE, data: out };
}

function main(argv) {
  if (argv.length !== 2) {
    process.stderr.write('usage: node ssim-pair.js IMG1 IMG2\n');
    process.exit(2);
  }
  const [a, b] = argv.map((path) => scale(decode(path)));
  console.log(String(ssim(a, b).mssim));
}

try {
  main(process.argv.slice(2));
} catch (error) {
  process.stderr.write(`ssim-pair: ${error.message}\n`);
  process.exit(1);
}
