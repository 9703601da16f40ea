// Draws the Kavelin app icon from shapes defined below and writes
//   <out>/kavelin.ico      all sizes, PNG payloads (Vista+ reads these)
//   <out>/kavelin-256.png  the largest size on its own, for Linux desktops
// Usage: node tools/make-icon.mjs [outDir] [--preview dir]
// --preview also writes nearest-neighbour ×8 blow-ups of the small sizes,
// which is the only honest way to judge a 16 px icon.
// Output is a pure function of this file (no timestamps, fixed zlib level),
// so the committed assets can be checked for staleness by regenerating.
import { deflateSync } from 'node:zlib';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const SIZES = [16, 24, 32, 48, 64, 128, 256];

const PANEL = [0x15, 0x17, 0x1a];
const EDGE = [0x2c, 0x2f, 0x35];
const AMBER = [0xf2, 0xb3, 0x3d];
const TEXT = [0xeb, 0xe7, 0xdf];

// ---- signed distance functions (negative inside), unit = one pixel ----

function sdRoundRect(px, py, x0, y0, x1, y1, r) {
  const cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  const qx = Math.abs(px - cx) - ((x1 - x0) / 2 - r);
  const qy = Math.abs(py - cy) - ((y1 - y0) / 2 - r);
  const ox = Math.max(qx, 0), oy = Math.max(qy, 0);
  return Math.hypot(ox, oy) + Math.min(Math.max(qx, qy), 0) - r;
}

// Exact distance to a triangle (a, b, c as [x, y]).
function sdTriangle(px, py, a, b, c) {
  const edges = [[a, b], [b, c], [c, a]];
  let d = Infinity;
  let s = 0;
  for (const [p, q] of edges) {
    const ex = q[0] - p[0], ey = q[1] - p[1];
    const wx = px - p[0], wy = py - p[1];
    const t = Math.min(Math.max((wx * ex + wy * ey) / (ex * ex + ey * ey), 0), 1);
    d = Math.min(d, Math.hypot(wx - ex * t, wy - ey * t));
    // sign of the cross product tells which side of this edge we are on
    const cross = ex * wy - ey * wx;
    s += cross > 0 ? 1 : cross < 0 ? -1 : 0;
  }
  return Math.abs(s) === 3 ? -d : d;
}

// ---- the drawing ----
// A dark panel tile holding an amber play triangle over cream caption bars:
// "a video, with captions". Geometry is in pixels of the target size so the
// small variants can be snapped to the pixel grid by hand.

function layout(n) {
  if (n <= 16) {
    // One caption line; every horizontal edge sits on a pixel boundary.
    return {
      tile: [0, 0, 16, 16, 3.5], edge: 0,
      tri: [[5, 2.5], [5, 10.5], [12, 6.5]], triR: 0.3,
      spoken: [[3, 12, 6, 14]],
      bars: [[7, 12, 13, 14]],
      // full round caps would eat half of a 3 px word
      capR: 0.5,
    };
  }
  // Everything else shares one design in 0..1 units; below 64 px the
  // horizontal edges are rounded to whole pixels so the bars stay crisp.
  const snap = (v) => (n <= 64 ? Math.round(v * n) : v * n);
  const inset = n >= 128 ? 0.035 : n >= 48 ? 1 / 48 : 0;
  const triH = 0.42, triW = triH * 0.9;
  const triTop = 0.12;
  // centre the triangle's centroid, not its box, so it looks centred
  const left = 0.5 - triW / 3 + 0.01;
  const bar = (x0, y0, x1, h) => [x0 * n, snap(y0), x1 * n, snap(y0) + Math.max(2, snap(h))];
  return {
    tile: [inset * n, inset * n, (1 - inset) * n, (1 - inset) * n, 0.22 * n],
    edge: n >= 48 ? Math.max(1, n / 96) : 0,
    tri: [[left * n, snap(triTop)], [left * n, snap(triTop + triH)], [(left + triW) * n, (snap(triTop) + snap(triTop + triH)) / 2]],
    triR: 0.035 * n,
    // the word being spoken is lit in amber, like the app's live captions
    spoken: [bar(0.19, 0.64, 0.42, 0.095)],
    bars: [bar(0.47, 0.64, 0.81, 0.095), bar(0.29, 0.78, 0.71, 0.095)],
    capR: Infinity,
  };
}

// Colour of the drawing at one point, painter's order, as [r, g, b, a].
function shade(L, x, y) {
  const [tx0, ty0, tx1, ty1, tr] = L.tile;
  const dTile = sdRoundRect(x, y, tx0, ty0, tx1, ty1, tr);
  if (dTile > 0) return null;
  let col = L.edge > 0 && dTile > -L.edge ? EDGE : PANEL;
  // rounded triangle: shrink by r, then grow the distance field by r
  const [a, b, c] = L.tri;
  const r = L.triR;
  const shrunk = shrinkTriangle(a, b, c, r);
  if (sdTriangle(x, y, shrunk[0], shrunk[1], shrunk[2]) - r <= 0) col = AMBER;
  const pill = ([x0, y0, x1, y1]) => sdRoundRect(x, y, x0, y0, x1, y1, Math.min(L.capR, (y1 - y0) / 2)) <= 0;
  if (L.spoken.some(pill)) col = AMBER;
  if (L.bars.some(pill)) col = TEXT;
  return col;
}

// Move each vertex toward the incentre so that re-growing by r restores the
// original edge lines; this keeps the rounded triangle's size honest.
function shrinkTriangle(a, b, c, r) {
  const la = Math.hypot(b[0] - c[0], b[1] - c[1]);
  const lb = Math.hypot(a[0] - c[0], a[1] - c[1]);
  const lc = Math.hypot(a[0] - b[0], a[1] - b[1]);
  const p = la + lb + lc;
  const ix = (la * a[0] + lb * b[0] + lc * c[0]) / p;
  const iy = (la * a[1] + lb * b[1] + lc * c[1]) / p;
  const s = p / 2;
  const inr = Math.sqrt(((s - la) * (s - lb) * (s - lc)) / s);
  const f = (inr - r) / inr;
  return [a, b, c].map(([vx, vy]) => [ix + (vx - ix) * f, iy + (vy - iy) * f]);
}

// Box-filtered supersampling; averages premultiplied colour so that the
// tile's anti-aliased rim fades to transparent instead of to black.
export function render(n) {
  const L = layout(n);
  const ss = n <= 64 ? 16 : 8;
  const out = new Uint8Array(n * n * 4);
  for (let py = 0; py < n; py++) {
    for (let px = 0; px < n; px++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const col = shade(L, px + (sx + 0.5) / ss, py + (sy + 0.5) / ss);
          if (!col) continue;
          r += col[0]; g += col[1]; b += col[2]; a += 1;
        }
      }
      const i = (py * n + px) * 4;
      if (a > 0) {
        out[i] = Math.round(r / a);
        out[i + 1] = Math.round(g / a);
        out[i + 2] = Math.round(b / a);
        out[i + 3] = Math.round((a / (ss * ss)) * 255);
      }
    }
  }
  return out;
}

// ---- PNG ----

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

export function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const buf = Buffer.alloc(12 + data.length);
  buf.writeUInt32BE(data.length, 0);
  buf.write(type, 4, 'latin1');
  Buffer.from(data).copy(buf, 8);
  buf.writeUInt32BE(crc32(buf.subarray(4, 8 + data.length)), 8 + data.length);
  return buf;
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Per-row filter choice by the usual minimum-sum-of-absolute-values
// heuristic; it roughly halves the payload of the flat-coloured tile.
function filterRows(rgba, w, h) {
  const stride = w * 4;
  const out = Buffer.alloc((stride + 1) * h);
  const cand = Array.from({ length: 5 }, () => Buffer.alloc(stride));
  for (let y = 0; y < h; y++) {
    const row = rgba.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? rgba.subarray((y - 1) * stride, y * stride) : null;
    let best = 0, bestScore = Infinity;
    for (let f = 0; f < 5; f++) {
      const d = cand[f];
      let score = 0;
      for (let i = 0; i < stride; i++) {
        const a = i >= 4 ? row[i - 4] : 0;
        const b = up ? up[i] : 0;
        const c = up && i >= 4 ? up[i - 4] : 0;
        const pred = f === 0 ? 0 : f === 1 ? a : f === 2 ? b : f === 3 ? (a + b) >> 1 : paeth(a, b, c);
        const v = (row[i] - pred) & 0xff;
        d[i] = v;
        score += v < 128 ? v : 256 - v;
      }
      if (score < bestScore) { bestScore = score; best = f; }
    }
    out[y * (stride + 1)] = best;
    cand[best].copy(out, y * (stride + 1) + 1);
  }
  return out;
}

export function encodePng(rgba, w, h) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  // compression, filter method, interlace all 0
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(filterRows(rgba, w, h), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- ICO ----

export function encodeIco(images) {
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2); // 1 = icon, 2 = cursor
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach(({ size, png }, i) => {
    const e = 6 + 16 * i;
    head[e] = size >= 256 ? 0 : size; // a byte; 0 stands for 256
    head[e + 1] = size >= 256 ? 0 : size;
    head[e + 2] = 0; // no palette
    head[e + 3] = 0;
    head.writeUInt16LE(1, e + 4); // planes
    head.writeUInt16LE(32, e + 6); // bits per pixel
    head.writeUInt32LE(png.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += png.length;
  });
  return Buffer.concat([head, ...images.map((im) => im.png)]);
}

function upscale(rgba, n, k) {
  const m = n * k;
  const out = new Uint8Array(m * m * 4);
  for (let y = 0; y < m; y++) {
    for (let x = 0; x < m; x++) {
      const s = (((y / k) | 0) * n + ((x / k) | 0)) * 4;
      out.set(rgba.subarray(s, s + 4), (y * m + x) * 4);
    }
  }
  return out;
}

function main(argv) {
  const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
  let outDir = join(root, 'assets');
  let preview = null;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--preview') preview = resolve(argv[++i] ?? '/tmp');
    else outDir = resolve(argv[i]);
  }
  const images = SIZES.map((size) => {
    const rgba = render(size);
    return { size, rgba, png: encodePng(rgba, size, size) };
  });
  mkdirSync(outDir, { recursive: true });
  const ico = encodeIco(images);
  writeFileSync(join(outDir, 'kavelin.ico'), ico);
  writeFileSync(join(outDir, 'kavelin-256.png'), images.at(-1).png);
  if (preview) {
    mkdirSync(preview, { recursive: true });
    for (const { size, rgba } of images) {
      if (size > 64) continue;
      const k = size <= 32 ? 8 : 4;
      writeFileSync(join(preview, `kavelin-${size}-x${k}.png`), encodePng(upscale(rgba, size, k), size * k, size * k));
    }
  }
  console.log(`make-icon: ${join(outDir, 'kavelin.ico')} (${ico.length} bytes)`);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2));
}
