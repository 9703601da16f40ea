import { describe, expect, it } from 'vitest';

// The project compiles without Node's type declarations, so Node built-ins
// are loaded untyped and narrowed to the few calls used here.
const nodeModule = (name: string): Promise<any> => import(/* @vite-ignore */ name);
const fs: {
  readFileSync(p: string): Uint8Array;
  mkdtempSync(prefix: string): string;
  rmSync(p: string, o: { recursive: boolean; force: boolean }): void;
} = await nodeModule('node:fs');
const path: { join(...p: string[]): string } = await nodeModule('node:path');
const os: { tmpdir(): string } = await nodeModule('node:os');
const url: { fileURLToPath(u: string | URL): string } = await nodeModule('node:url');
const zlib: { inflateSync(b: Uint8Array): Uint8Array } = await nodeModule('node:zlib');
const proc: { execPath: string } = await nodeModule('node:process');
const child: { execFileSync(cmd: string, args: string[]): unknown } = await nodeModule('node:child_process');

const root = url.fileURLToPath(new URL('../../', (import.meta as unknown as { url: string }).url));
const script = path.join(root, 'tools/make-icon.mjs');
const ico = fs.readFileSync(path.join(root, 'assets/kavelin.ico'));
const SIZES = [16, 24, 32, 48, 64, 128, 256];
const PNG_SIG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

const view = (b: Uint8Array) => new DataView(b.buffer, b.byteOffset, b.byteLength);
const ascii = (b: Uint8Array) => String.fromCharCode(...b);

function crc32(bytes: Uint8Array): number {
  let c = ~0;
  for (const byte of bytes) {
    c ^= byte;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  }
  return ~c >>> 0;
}

interface Entry { width: number; height: number; colours: number; reserved: number; planes: number; bits: number; length: number; offset: number }

function entries(file: Uint8Array): Entry[] {
  const v = view(file);
  return Array.from({ length: v.getUint16(4, true) }, (_, i) => {
    const e = 6 + 16 * i;
    return {
      width: file[e] || 256,
      height: file[e + 1] || 256,
      colours: file[e + 2],
      reserved: file[e + 3],
      planes: v.getUint16(e + 4, true),
      bits: v.getUint16(e + 6, true),
      length: v.getUint32(e + 8, true),
      offset: v.getUint32(e + 12, true),
    };
  });
}

interface Chunk { type: string; data: Uint8Array; crcOk: boolean }

function chunks(png: Uint8Array): Chunk[] {
  const v = view(png);
  const out: Chunk[] = [];
  let p = 8;
  while (p < png.length) {
    const len = v.getUint32(p);
    const typeAndData = png.subarray(p + 4, p + 8 + len);
    out.push({
      type: ascii(png.subarray(p + 4, p + 8)),
      data: png.subarray(p + 8, p + 8 + len),
      crcOk: crc32(typeAndData) === v.getUint32(p + 8 + len),
    });
    p += 12 + len;
  }
  expect(p).toBe(png.length);
  return out;
}

// Reverses PNG scanline filters for 8-bit RGBA.
function unfilter(raw: Uint8Array, w: number, h: number): Uint8Array {
  const stride = w * 4;
  expect(raw.length).toBe((stride + 1) * h);
  const px = new Uint8Array(stride * h);
  for (let y = 0; y < h; y++) {
    const f = raw[y * (stride + 1)];
    expect(f).toBeLessThanOrEqual(4);
    for (let i = 0; i < stride; i++) {
      const a = i >= 4 ? px[y * stride + i - 4] : 0;
      const b = y > 0 ? px[(y - 1) * stride + i] : 0;
      const c = y > 0 && i >= 4 ? px[(y - 1) * stride + i - 4] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const pred = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][f];
      px[y * stride + i] = (raw[y * (stride + 1) + 1 + i] + pred) & 0xff;
    }
  }
  return px;
}

describe('kavelin.ico', () => {
  const list = entries(ico);

  it('is an icon directory whose payloads tile the file exactly', () => {
    const v = view(ico);
    expect([v.getUint16(0, true), v.getUint16(2, true)]).toEqual([0, 1]);
    expect(list.map((e) => [e.width, e.height])).toEqual(SIZES.map((s) => [s, s]));
    let expected = 6 + 16 * list.length;
    for (const e of list) {
      expect(e.offset).toBe(expected);
      expected += e.length;
    }
    expect(expected).toBe(ico.length);
  });

  it.each(SIZES.map((size, i) => ({ size, i })))('$size px entry holds a decodable RGBA PNG of that size', ({ size, i }) => {
    const e = list[i];
    expect([e.colours, e.reserved, e.planes, e.bits]).toEqual([0, 0, 1, 32]);
    const png = ico.subarray(e.offset, e.offset + e.length);
    expect([...png.subarray(0, 8)]).toEqual(PNG_SIG);

    const cs = chunks(png);
    expect(cs.every((c) => c.crcOk)).toBe(true);
    expect(cs[0].type).toBe('IHDR');
    expect(cs.at(-1)!.type).toBe('IEND');
    const ihdr = view(cs[0].data);
    expect(cs[0].data.length).toBe(13);
    expect({ w: ihdr.getUint32(0), h: ihdr.getUint32(4), depth: cs[0].data[8], colourType: cs[0].data[9], interlace: cs[0].data[12] })
      .toEqual({ w: size, h: size, depth: 8, colourType: 6, interlace: 0 });

    const idat = cs.filter((c) => c.type === 'IDAT').map((c) => [...c.data]).flat();
    const px = unfilter(zlib.inflateSync(Uint8Array.from(idat)), size, size);
    const alpha = (x: number, y: number) => px[(y * size + x) * 4 + 3];
    // rounded tile: transparent corner, opaque middle, amber mark present
    expect(alpha(0, 0)).toBe(0);
    expect(alpha(size >> 1, size >> 1)).toBe(255);
    let amber = 0;
    for (let p = 0; p < px.length; p += 4) {
      if (px[p] === 0xf2 && px[p + 1] === 0xb3 && px[p + 2] === 0x3d && px[p + 3] === 255) amber++;
    }
    expect(amber).toBeGreaterThan(size * size * 0.05);
  });

  it('is reproduced byte for byte by the generator, as is the 256 px PNG', () => {
    const png256 = fs.readFileSync(path.join(root, 'assets/kavelin-256.png'));
    const last = list.at(-1)!;
    expect(png256).toEqual(ico.subarray(last.offset, last.offset + last.length));

    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavelin-icon-'));
    try {
      child.execFileSync(proc.execPath, [script, dir]);
      expect(fs.readFileSync(path.join(dir, 'kavelin.ico'))).toEqual(ico);
      expect(fs.readFileSync(path.join(dir, 'kavelin-256.png'))).toEqual(png256);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }, 60_000);
});
